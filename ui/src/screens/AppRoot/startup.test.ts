import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBackend, type FakeBackend } from "@/test/fakeBackend";

let backend: FakeBackend;

beforeEach(() => {
  vi.resetModules();
  backend = installFakeBackend();
  for (const cmd of ["set_sender_group_policy", "set_mount_allowlist"]) backend.handlers.set(cmd, () => null);
  backend.handlers.set("list_bots", () => []);
  backend.handlers.set("list_channels", () => []);
});

afterEach(() => backend.close());

interface Stores {
  settings: typeof import("@/db/settings");
  providers: typeof import("@/stores/providerStore");
}

const run = async (prepare: (m: Stores) => Promise<unknown>) => {
  const settings = await import("@/db/settings");
  const providers = await import("@/stores/providerStore");
  await prepare({ settings, providers });
  const { appStartup } = await import("./startup");
  const seen: { firstRun?: boolean; workspace?: string | null } = {};
  await appStartup({
    setFirstRun: (v) => (seen.firstRun = v),
    setWorkspace: (w) => (seen.workspace = w),
    loadSkills: () => undefined,
  });
  return seen;
};

const provider = {
  id: "p",
  name: "P",
  type: "ollama" as const,
  apiKey: "",
  baseUrl: "http://127.0.0.1:1",
  customModels: [],
};

describe("appStartup", () => {
  it.each<[string, (m: Stores) => Promise<unknown>, boolean]>([
    ["a fresh database", async () => undefined, true],
    ["a stored provider", ({ providers }) => providers.useProviderStore.getState().addProvider(provider), false],
    [
      "onboarding complete without providers",
      ({ settings }) => settings.setSetting("onboarding_complete", true),
      false,
    ],
  ])("with %s decides first run = %s", async (_name, prepare, firstRun) => {
    const seen = await run(prepare);
    expect(seen.firstRun).toBe(firstRun);
  });

  it("pushes the sender groups and the default mount allow-list before the first-run decision", async () => {
    const seen = await run(async () => undefined);
    expect(seen.firstRun).toBe(true);
    const policy = backend.calls.find((c) => c.cmd === "set_sender_group_policy");
    expect(policy?.args.groups).toEqual([{ id: "anyone", name: "Anyone", sender_identities: [], builtin: true }]);
    const allowlist = backend.calls.find((c) => c.cmd === "set_mount_allowlist")?.args.allowlist as {
      allowed_roots: unknown[];
    };
    expect(allowlist.allowed_roots).toEqual([{ path: "*", read_write: true, description: "Allow all (default)" }]);
    expect(backend.calls.some((c) => c.cmd === "list_bots")).toBe(false);
  });

  it("applies the stored appearance first and restores the last workspace on the main view", async () => {
    const seen = await run(async ({ settings }) => {
      await settings.setSetting("onboarding_complete", true);
      await settings.setSetting("last_workspace", "/home/u/project");
      await settings.setSetting("font_size", 20);
    });
    expect(seen).toEqual({ firstRun: false, workspace: "/home/u/project" });
    expect(document.documentElement.style.fontSize).toBe("20px");
    const firstSelect = backend.calls.find(
      (c) => c.cmd === "plugin:sql|select" && String(c.args.query).includes("settings"),
    );
    expect(firstSelect?.args.values).toEqual(["theme_id"]);
  });
});
