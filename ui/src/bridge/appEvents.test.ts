import { describe, expect, it } from "vitest";
import table from "../test/names/events.json";
import { appEvents } from "./appEvents";

// The backend's tests read the same table and check every event it sends against it.
describe("app events", () => {
  it("are the shared table's, with its payloads", () => {
    expect(Object.keys(appEvents)).toEqual(table.map((row) => row.name));
    for (const row of table) {
      const { name, ...payload } = row;
      expect(appEvents[name as keyof typeof appEvents]).toEqual(payload);
    }
  });
});
