// Database files stopped at an older schema version, made by the app's own schema upgrade
// stopped there, on a connection of the test's own.
import BetterSqlite3 from "better-sqlite3";
import { runMigrations, type Database, type ExecuteResult } from "../db/database";
import { runStatement } from "./fakeBackend";

export const buildDatabaseAt = async (
  file: string,
  upTo: number,
  after?: (db: BetterSqlite3.Database) => void,
): Promise<void> => {
  const conn = new BetterSqlite3(file);
  const db: Database = {
    execute: (query, values = []) => Promise.resolve(runStatement(conn, query, values, false) as ExecuteResult),
    select: <T>(query: string, values: unknown[] = []) =>
      Promise.resolve(runStatement(conn, query, values, true) as T[]),
  };
  try {
    await runMigrations(db, upTo);
    after?.(conn);
  } finally {
    conn.close();
  }
};

export const migrationVersions = (db: BetterSqlite3.Database): number[] =>
  (db.prepare("SELECT version FROM _migrations ORDER BY version").all() as { version: number }[]).map((r) => r.version);

export const columnNames = (db: BetterSqlite3.Database, table: string): string[] =>
  (db.prepare(`PRAGMA table_info(${table})`).all() as { name: string }[]).map((c) => c.name);
