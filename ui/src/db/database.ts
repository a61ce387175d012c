import { invoke } from "../bridge";
import { schemaVersions } from "./schema";

// The application's one database file, resolved by the SQL plugin against the configuration folder.
export const DATABASE_PATH = "sqlite:vaxo-trel.db";

export type SqlValue = string | number | boolean | null | unknown[] | Record<string, unknown>;

export interface ExecuteResult {
  rowsAffected: number;
  lastInsertId: number;
}

export interface Database {
  execute(query: string, values?: SqlValue[]): Promise<ExecuteResult>;
  select<T = Record<string, unknown>>(query: string, values?: SqlValue[]): Promise<T[]>;
}

const handleFor = (db: string): Database => ({
  execute: (query, values = []) => invoke<ExecuteResult>("plugin:sql|execute", { db, query, values }),
  select: <T>(query: string, values: SqlValue[] = []) => invoke<T[]>("plugin:sql|select", { db, query, values }),
});

let opened: Database | null = null;
let opening: Promise<Database> | null = null;

const splitStatements = (sql: string): string[] =>
  sql
    .split(";")
    .map((piece) => piece.trim())
    .filter((piece) => piece.length > 0);

// Renames the table of an older release so that later versions find it under its current name.
const renameLegacyBotsTable = async (db: Database): Promise<void> => {
  const rows = await db.select("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'trel_bots'");
  if (rows.length > 0) await db.execute("ALTER TABLE trel_bots RENAME TO bots");
};

// Applies the versions the database has not recorded yet, in order, up to `upTo` (all by default).
export const runMigrations = async (db: Database, upTo = Number.POSITIVE_INFINITY): Promise<void> => {
  await db.execute(
    "CREATE TABLE IF NOT EXISTS _migrations ( version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT (datetime('now')) )",
  );
  const rows = await db.select<{ version: number }>("SELECT version FROM _migrations ORDER BY version DESC LIMIT 1");
  const current = rows.length > 0 ? Number(rows[0].version) : 0;
  for (const { version, sql } of schemaVersions) {
    if (version <= current) continue;
    if (version > upTo) break;
    if (sql === null) {
      await renameLegacyBotsTable(db);
    } else {
      for (const statement of splitStatements(sql)) await db.execute(statement);
    }
    await db.execute("INSERT INTO _migrations (version) VALUES ($1)", [version]);
  }
};

const open = async (): Promise<Database> => {
  const name = await invoke<string>("plugin:sql|load", { db: DATABASE_PATH });
  const db = handleFor(typeof name === "string" && name ? name : DATABASE_PATH);
  await db.execute("PRAGMA journal_mode=WAL");
  await db.execute("PRAGMA foreign_keys=ON");
  // Freed pages are zeroed, so secrets that older releases kept in clear do not linger
  // after they are moved out (also through the table rebuilds of the schema versions).
  await db.execute("PRAGMA secure_delete=ON");
  await runMigrations(db);
  return db;
};

// The shared database handle: opened once per run; a failed opening is retried by the next call.
export const getDatabase = (): Promise<Database> => {
  if (opened) return Promise.resolve(opened);
  if (!opening) {
    opening = open().then(
      (db) => {
        opened = db;
        opening = null;
        return db;
      },
      (error: unknown) => {
        opening = null;
        throw error;
      },
    );
  }
  return opening;
};

// Runs the statement that clears a secret column and then folds the write-ahead log
// into the file and empties it, so the old page holding the secret is gone from both.
export const eraseSecret = async (db: Database, query: string, values: SqlValue[]): Promise<void> => {
  await db.execute(query, values);
  await db.execute("PRAGMA wal_checkpoint(TRUNCATE)");
};

const ID_ALPHABET = "useandom-26T198340PX75pxJACKVERYMINDBUSHWOLF_GQZbfghjklqvwyzrict";

// A fresh 21-character identifier from cryptographically random bytes.
export const newId = (): string => {
  const bytes = crypto.getRandomValues(new Uint8Array(21));
  let id = "";
  for (const byte of bytes) id += ID_ALPHABET[byte & 63];
  return id;
};
