// Database files stopped at an older schema version, made by applying the first versions.
import BetterSqlite3 from "better-sqlite3";
import { schemaVersions } from "../db/schema";

export const buildDatabaseAt = (file: string, upTo: number, after?: (db: BetterSqlite3.Database) => void): void => {
  const db = new BetterSqlite3(file);
  db.exec(
    "CREATE TABLE IF NOT EXISTS _migrations ( version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT (datetime('now')) )",
  );
  for (const { version, sql } of schemaVersions) {
    if (version > upTo) break;
    if (sql)
      for (const piece of sql
        .split(";")
        .map((s) => s.trim())
        .filter(Boolean))
        db.exec(piece);
    db.prepare("INSERT INTO _migrations (version) VALUES (?)").run(version);
  }
  after?.(db);
  db.close();
};

export const migrationVersions = (db: BetterSqlite3.Database): number[] =>
  (db.prepare("SELECT version FROM _migrations ORDER BY version").all() as { version: number }[]).map((r) => r.version);

export const columnNames = (db: BetterSqlite3.Database, table: string): string[] =>
  (db.prepare(`PRAGMA table_info(${table})`).all() as { name: string }[]).map((c) => c.name);
