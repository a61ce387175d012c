import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBackend, type FakeBackend } from "@/test/fakeBackend";
import { mountRoot, unmountRoot, type Root } from "@/test/render";

let backend: FakeBackend;
let host: HTMLDivElement;
let root: Root;

beforeEach(() => {
  vi.resetModules();
  backend = installFakeBackend();
  backend.handlers.set("mcp_list_servers", () => []);
  ({ host, root } = mountRoot());
});

afterEach(async () => {
  await unmountRoot({ host, root });
  backend.close();
  vi.restoreAllMocks();
});

const SPAWN_FAILED = "Failed to spawn MCP server 'no-such-server': No such file or directory";
const alertText = () => document.querySelector('[role="alert"]')?.textContent ?? null;
const buttonNamed = (text: string) =>
  [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text);

describe("tools tab server failures", { timeout: 20_000 }, () => {
  it("shows a server that fails to start in the backend's words, and clears the line on the next try", async () => {
    const { setSetting } = await import("@/db/settings");
    await setSetting("mcp_servers", [{ id: "s1", name: "Files", command: "no-such-server", args: [], env: {} }]);
    const { ToolsTab } = await import("./ToolsTab");
    await act(() => root.render(<ToolsTab />));
    const connect = await vi.waitFor(
      () => {
        const found = buttonNamed("Connect");
        expect(found).toBeDefined();
        return found!;
      },
      { timeout: 20_000 },
    );

    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    backend.failNext("mcp_connect", SPAWN_FAILED);
    act(() => connect.click());
    await vi.waitFor(() => expect(alertText()).toBe(SPAWN_FAILED), { timeout: 20_000 });
    expect(document.querySelector('[data-testid="mcp-status"]')?.textContent).toBe("Disconnected");
    expect(logged).toHaveBeenCalledWith("Failed to connect MCP server Files:", SPAWN_FAILED);

    backend.handlers.set("mcp_connect", () => [{ name: "read_file" }]);
    act(() => buttonNamed("Connect")!.click());
    await vi.waitFor(
      () => expect(document.querySelector('[data-testid="mcp-status"]')?.textContent).toBe("Connected"),
      { timeout: 20_000 },
    );
    expect(alertText()).toBeNull();
  });

  it("shows and logs a removal that fails", async () => {
    const { setSetting } = await import("@/db/settings");
    await setSetting("mcp_servers", [
      { id: "s1", name: "Files", command: "files-server", args: [], env: {}, install_path: "/nowhere/files" },
    ]);
    const { ToolsTab } = await import("./ToolsTab");
    await act(() => root.render(<ToolsTab />));
    const remove = await vi.waitFor(
      () => {
        const found = document.querySelector<HTMLButtonElement>('button[aria-label="Remove Files"]');
        expect(found).not.toBeNull();
        return found!;
      },
      { timeout: 20_000 },
    );

    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const REFUSED = "Refusing to remove external path outside managed MCP root: /nowhere/files";
    backend.failNext("tool_uninstall_mcp_server", REFUSED);
    act(() => remove.click());
    await vi.waitFor(() => expect(alertText()).toBe(REFUSED), { timeout: 20_000 });
    expect(logged).toHaveBeenCalledWith("Failed to remove MCP server Files:", REFUSED);
  });
});
