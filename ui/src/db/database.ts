import { invoke } from "../bridge";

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

// The backend opens the database and brings its schema up to date at start
// (src/core/app_schema.cpp); the page only names it.
const open = async (): Promise<Database> => {
  const name = await invoke<string>("plugin:sql|load", { db: DATABASE_PATH });
  return handleFor(typeof name === "string" && name ? name : DATABASE_PATH);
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
