import { readFileSync, existsSync } from "node:fs";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBackend, type FakeBackend } from "../test/fakeBackend";
import { buildDatabaseAt } from "../test/fixtures";
import type { SettingKey, SettingValue } from "./settings";

let backend: FakeBackend;
let settings: typeof import("./settings");
let events: { key: string; value: unknown }[];
const record = (e: Event) => events.push((e as CustomEvent).detail);

beforeEach(async () => {
  vi.resetModules();
  backend = installFakeBackend();
  settings = await import("./settings");
  events = [];
  window.addEventListener("vaxotrel:setting-changed", record);
});

afterEach(() => {
  window.removeEventListener("vaxotrel:setting-changed", record);
  backend.close();
});

const fileBytes = (file: string) =>
  [file, `${file}-wal`]
    .filter(existsSync)
    .map((f) => readFileSync(f).toString("latin1"))
    .join("");

describe("getSetting and setSetting", () => {
  it("reads the default for a key never written and keeps one row per key, announcing each write", async () => {
    expect(await settings.getSetting("theme_id")).toBe("vaxotrel");
    await settings.setSetting("theme_id", "zen");
    await settings.setSetting("theme_id", "moss");
    expect(await settings.getSetting("theme_id")).toBe("moss");
    expect(backend.raw().prepare("SELECT key, value FROM settings").all()).toEqual([
      { key: "theme_id", value: '"moss"' },
    ]);
    expect(events).toEqual([
      { key: "theme_id", value: "zen" },
      { key: "theme_id", value: "moss" },
    ]);
  });

  it.each<[SettingKey, SettingValue<SettingKey>, string]>([
    ["onboarding_complete", true, "true"],
    ["font_size", 0, "0"],
    ["last_workspace", "", '""'],
    [
      "mcp_servers",
      [{ id: "fs", name: "Files", command: "npx", args: ["-y"], env: {} }],
      '[{"id":"fs","name":"Files","command":"npx","args":["-y"],"env":{}}]',
    ],
  ])("stores %s as JSON text and reads the same value back", async (key, value, text) => {
    await settings.setSetting(key, value as never);
    expect(backend.raw().prepare("SELECT value FROM settings WHERE key = ?").get(key)).toEqual({ value: text });
    expect(await settings.getSetting(key)).toEqual(value);
  });

  it("rejects without an event when the value has no JSON form or the write fails", async () => {
    await expect(settings.setSetting("theme", undefined as never)).rejects.toMatch(
      /NOT NULL constraint failed: settings.value/,
    );
    backend.failNext("plugin:sql|execute", "error returned from database: database is locked", (a) =>
      String(a.query).startsWith("INSERT INTO settings"),
    );
    await expect(settings.setSetting("theme", "dark")).rejects.toBe("error returned from database: database is locked");
    expect(events).toEqual([]);
    expect(await settings.getSetting("theme")).toBe("light");
  });

  it("rejects a stored value that is not JSON", async () => {
    await settings.getSetting("theme_id");
    backend.raw().prepare("INSERT INTO settings (key, value) VALUES ('theme', 'dark')").run();
    await expect(settings.getSetting("theme")).rejects.toThrow(SyntaxError);
  });
});

describe("the settings catalogue", () => {
  it("decides where each value lives: a secret in the credential store, any other in the table", async () => {
    const kinds = Object.entries(settings.SETTINGS).map(([key, { secret }]) => ({ key, secret }));
    expect(kinds.filter((kind) => kind.secret).map((kind) => kind.key)).toEqual(["jina_api_key"]);
    for (const { key, secret } of kinds) {
      await settings.setSetting(key as SettingKey, "value" as never);
      const inTable = backend.raw().prepare("SELECT value FROM settings WHERE key = ?").get(key) !== undefined;
      expect({ key, inTable, inStore: backend.credentials.has(key) }).toEqual({
        key,
        inTable: !secret,
        inStore: secret,
      });
    }
  });

  it("names every key the app reads, so a misspelt one does not compile", () => {
    // @ts-expect-error the key is misspelt
    const misspelt: SettingKey = "jina_api_kye";
    expect(Object.keys(settings.SETTINGS)).not.toContain(misspelt);
    expect(settings.settingDefault("theme")).toBe("light");
  });

  it("takes only a value of the key's type, so a wrong one does not compile", async () => {
    const write = settings.setSetting;
    // Each line is only type-checked: the function is never called.
    const typeChecks = () => [
      // @ts-expect-error the font size is a number
      write("font_size", "18"),
      // @ts-expect-error the mode is light or dark
      write("theme", "blue"),
      // @ts-expect-error the saved servers are a list
      write("mcp_servers", { id: "fs" }),
      // @ts-expect-error the key is text
      write("jina_api_key", null),
    ];
    expect(typeChecks).toBeTypeOf("function");
    const size: number = await settings.getSetting("font_size");
    // @ts-expect-error a read answers the key's type, here a flag
    const flag: string = await settings.getSetting("onboarding_complete");
    expect([size, flag]).toEqual([18, false]);
  });

  it("reads the default while nothing is stored, whatever the key", async () => {
    for (const key of Object.keys(settings.SETTINGS) as SettingKey[])
      expect({ key, value: await settings.getSetting(key) }).toEqual({ key, value: settings.SETTINGS[key].default });
  });

  it.each<[SettingKey, string]>([
    ["theme", '"blue"'],
    ["theme_id", "7"],
    ["font_size", '"18"'],
    ["onboarding_complete", '"yes"'],
    ["last_workspace", "[]"],
    ["bot_setup_mode", '"expert"'],
    ["mcp_servers", '{"id":"fs"}'],
    ["mcp_servers", '[{"id":"fs","name":"Files"}]'],
    ["mount_allowlist", '{"allowedRoots":"*","blockedPatterns":[]}'],
    ["mount_allowlist", '{"allowedRoots":[{"path":"/w"}],"blockedPatterns":[]}'],
  ])("reads the default for %s when its stored value %s is of another type", async (key, text) => {
    await settings.getSetting("theme_id");
    backend.raw().prepare("INSERT INTO settings (key, value) VALUES (?, ?)").run(key, text);
    expect(await settings.getSetting(key)).toEqual(settings.SETTINGS[key].default);
  });

  it("hands out a copy of a default, so a caller's change stays out of the catalogue", async () => {
    const servers = await settings.getSetting("mcp_servers");
    servers.push({ id: "fs", name: "Files", command: "npx", args: [], env: {} });
    const allowlist = settings.settingDefault("mount_allowlist");
    allowlist.blockedPatterns.length = 0;
    expect(await settings.getSetting("mcp_servers")).toEqual([]);
    expect(settings.settingDefault("mount_allowlist").blockedPatterns).toContain(".ssh");
  });
});

describe("the web-search key", () => {
  it("lives in the credential store, and an empty text removes it", async () => {
    await settings.setSetting("jina_api_key", "jina-secret-1");
    expect(backend.credentials.get("jina_api_key")).toBe("jina-secret-1");
    expect(backend.raw().prepare("SELECT * FROM settings").all()).toEqual([]);
    expect(await settings.getSetting("jina_api_key")).toBe("jina-secret-1");
    await settings.setSetting("jina_api_key", "");
    expect(backend.credentials.has("jina_api_key")).toBe(false);
    expect(await settings.getSetting("jina_api_key")).toBe("");
    expect(events.map((e) => e.value)).toEqual(["jina-secret-1", ""]);
  });

  it("moves a key that an older release stored in clear, leaving no trace in the file", async () => {
    const secret = "jina_LEGACYSECRET_0123456789";
    await buildDatabaseAt(backend.file, 19, (db) => {
      db.pragma("journal_mode = WAL");
      db.prepare("INSERT INTO settings (key, value) VALUES ('theme', '\"dark\"'), ('jina_api_key', ?)").run(
        JSON.stringify(secret),
      );
    });
    expect(fileBytes(backend.file)).toContain(secret);
    expect(await settings.getSetting("jina_api_key")).toBe(secret);
    expect(backend.credentials.get("jina_api_key")).toBe(secret);
    expect(backend.raw().prepare("SELECT key FROM settings").all()).toEqual([{ key: "theme" }]);
    expect(fileBytes(backend.file)).not.toContain(secret);
  });
});
