import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBackend, type FakeBackend } from "../test/fakeBackend";
import { migrationVersions } from "../test/fixtures";
import { schemaVersions } from "../test/schemaFile";

type DbModule = typeof import("./index");

let backend: FakeBackend;
let mod: DbModule;

const all = schemaVersions.map((v) => v.version);

beforeEach(async () => {
  vi.resetModules();
  backend = installFakeBackend();
  mod = await import("./index");
});

afterEach(() => backend.close());

// The backend makes and upgrades the schema (its own tests cover the versions);
// the page only opens what it made.
describe("getDatabase", () => {
  it("opens the backend's database without a statement of its own", async () => {
    const db = await mod.getDatabase();
    expect(backend.calls.map((c) => c.cmd)).toEqual(["plugin:sql|load"]);
    expect(migrationVersions(backend.raw())).toEqual(all);
    expect(await db.select("PRAGMA foreign_keys")).toEqual([{ foreign_keys: 1 }]);
  });

  it("opens once for callers that arrive together and keeps the handle", async () => {
    const [a, b] = await Promise.all([mod.getDatabase(), mod.getDatabase()]);
    expect(a).toBe(b);
    expect(await mod.getDatabase()).toBe(a);
    expect(backend.calls.filter((c) => c.cmd === "plugin:sql|load")).toHaveLength(1);
  });

  it("passes a failed load on and starts a new opening on the next call", async () => {
    backend.failNext("plugin:sql|load", "error returned from database: (code: 14) unable to open database file");
    await expect(mod.getDatabase()).rejects.toBe(
      "error returned from database: (code: 14) unable to open database file",
    );
    const db = await mod.getDatabase();
    expect(await db.select("SELECT id FROM sender_groups")).toEqual([{ id: "anyone" }]);
  });
});

describe("newId", () => {
  it("makes 21 characters of the URL-safe alphabet, different each time", () => {
    const ids = new Set(Array.from({ length: 2000 }, () => mod.newId()));
    expect(ids.size).toBe(2000);
    for (const id of ids) expect(id).toMatch(/^[A-Za-z0-9_-]{21}$/);
  });
});
