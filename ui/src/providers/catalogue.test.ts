// @vitest-environment node
// A provider family is added in the catalogue; the database's CHECK list and the shared name table
// must follow it, or these fail before a user meets a row the database refuses.
import BetterSqlite3 from "better-sqlite3";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { buildDatabaseAt } from "../test/fixtures";
import { latestVersion } from "../test/schemaFile";
import names from "../test/names/providers.json";
import { providerTypes } from "./catalogue";

const folder = mkdtempSync(join(tmpdir(), "vt-catalogue-"));
afterAll(() => rmSync(folder, { recursive: true, force: true }));

// The providers table as the newest schema version leaves it.
const newestDatabase = async (): Promise<BetterSqlite3.Database> => {
  const file = join(folder, "newest.db");
  await buildDatabaseAt(file, latestVersion);
  return new BetterSqlite3(file);
};

describe("provider families", () => {
  it("are the ones the shared name table lists, with their labels", () => {
    expect(providerTypes.map(({ type, label }) => ({ type, label }))).toEqual(names);
  });

  it("are exactly the types the newest schema's CHECK list lets into the providers table", async () => {
    const db = await newestDatabase();
    try {
      const { sql } = db.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'providers'").get() as {
        sql: string;
      };
      const list = /CHECK \(type IN \(([^)]*)\)\)/.exec(sql)?.[1] ?? "";
      const checked = [...list.matchAll(/'([^']*)'/g)].map((m) => m[1]);
      expect([...checked].sort()).toEqual(providerTypes.map((t) => t.type).sort());

      const insert = db.prepare("INSERT INTO providers (id, name, type) VALUES (?, ?, ?)");
      for (const { type } of providerTypes) expect(() => insert.run(type, type, type), type).not.toThrow();
      expect(() => insert.run("x", "x", "unknown")).toThrow(/CHECK constraint failed/);
    } finally {
      db.close();
    }
  });
});
