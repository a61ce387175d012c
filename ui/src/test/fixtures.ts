// Database files stopped at a schema version, made from the app's schema versions
// file stopped there, on a connection of the test's own.
import BetterSqlite3 from "better-sqlite3";
import { applySchema } from "./schemaFile";

export const buildDatabaseAt = (
  file: string,
  upTo: number,
  after?: (db: BetterSqlite3.Database) => void,
): Promise<void> => {
  const conn = new BetterSqlite3(file);
  try {
    applySchema(conn, upTo);
    after?.(conn);
  } finally {
    conn.close();
  }
  return Promise.resolve();
};

export const migrationVersions = (db: BetterSqlite3.Database): number[] =>
  (db.prepare("SELECT version FROM _migrations ORDER BY version").all() as { version: number }[]).map((r) => r.version);
