import { describe, expect, it } from "vitest";
import type { HttpFetch } from "@/providers/types";
import { scanLocalServices } from "./LocalProviders";

describe("scanLocalServices", () => {
  it("lists the services that answer, and says which port another account holds", async () => {
    const fetchFn: HttpFetch = (url) =>
      url.includes(":11434")
        ? Promise.reject(new Error("error sending request: Port 11434 is held by another account on this computer"))
        : Promise.resolve(new Response(JSON.stringify({ models: [{ name: "b" }, { name: "a" }] })));
    const refused: string[] = [];
    const found = await scanLocalServices(fetchFn, refused);
    expect(found.map((s) => s.models)).toEqual([["a", "b"]]);
    expect(found.some((s) => s.baseUrl.includes(":11434"))).toBe(false);
    expect(refused).toEqual(["Port 11434 is held by another account on this computer"]);
  });
});
