// The app database's schema versions for the page's tests, read from the one
// file the backend builds in (src/core/schema/versions.sql), and a stand-in for
// the backend's runner that applies them to a test's own SQLite file: each
// version in one transaction with its row in `_migrations`. (Finishing a database
// an earlier release left inside a version is the backend's alone; its tests cover it.)
import type BetterSqlite3 from "better-sqlite3";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";

export interface SchemaVersion {
  version: number;
  sql: string;
  renameIfPresent: [string, string] | null;
}

const MIGRATIONS_TABLE =
  "CREATE TABLE IF NOT EXISTS _migrations ( version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT (datetime('now')) )";

const readVersions = (): SchemaVersion[] => {
  const text = readFileSync(resolve(__dirname, "../../../src/core/schema/versions.sql"), "utf8");
  const versions: SchemaVersion[] = [];
  for (const line of text.split("\n")) {
    const version = /^-- @version (\d+)\s*$/.exec(line);
    const rename = /^-- @rename-if-present (\w+) (\w+)\s*$/.exec(line);
    if (version) versions.push({ version: Number(version[1]), sql: "", renameIfPresent: null });
    else if (rename) versions[versions.length - 1].renameIfPresent = [rename[1], rename[2]];
    else if (line.startsWith("-- @")) throw new Error(`unknown line in the schema versions: ${line}`);
    else if (versions.length > 0) versions[versions.length - 1].sql += `${line}\n`;
  }
  return versions;
};

export const schemaVersions: SchemaVersion[] = readVersions();
export const latestVersion: number = schemaVersions[schemaVersions.length - 1].version;

// Applies the versions the file has not recorded yet, up to `upTo` (all by default).
export const applySchema = (conn: BetterSqlite3.Database, upTo = Number.POSITIVE_INFINITY): void => {
  conn.exec(MIGRATIONS_TABLE);
  const current = Number(
    (conn.prepare("SELECT COALESCE(MAX(version), 0) AS v FROM _migrations").get() as { v: number }).v,
  );
  const pending = schemaVersions.filter((v) => v.version > current && v.version <= upTo);
  if (pending.length === 0) return;
  const keys = conn.pragma("foreign_keys", { simple: true });
  conn.pragma("foreign_keys = OFF");
  conn.pragma("legacy_alter_table = ON");
  try {
    for (const { version, sql, renameIfPresent } of pending) {
      conn.transaction(() => {
        if (renameIfPresent) {
          const [from, to] = renameIfPresent;
          if (conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?").get(from)) {
            conn.exec(`ALTER TABLE ${from} RENAME TO ${to}`);
          }
        }
        conn.exec(sql);
        conn.prepare("INSERT INTO _migrations (version) VALUES (?)").run(version);
      })();
    }
  } finally {
    conn.pragma("legacy_alter_table = OFF");
    conn.pragma(`foreign_keys = ${keys ? "ON" : "OFF"}`);
  }
};
