import { invoke } from "./index";

// Answer of a statement that changes rows.
export interface QueryResult {
  rowsAffected: number;
  lastInsertId: number;
}

export type SqlValue = string | number | boolean | null | Uint8Array | unknown[] | Record<string, unknown>;

// The app's database through the SQL plugin. Statements use "$1", "$2"...
// placeholders, bound in order from `values`.
export class Database {
  constructor(readonly path: string) {}

  // Opens the database; "sqlite:vaxo-trel.db" is the app's file in its configuration folder.
  static async load(path: string): Promise<Database> {
    const handle = await invoke<string>("plugin:sql|load", { db: path });
    return new Database(handle);
  }

  execute(query: string, values: SqlValue[] = []): Promise<QueryResult> {
    return invoke<QueryResult>("plugin:sql|execute", { db: this.path, query, values: values.map(toJson) });
  }

  select<T = Record<string, unknown>[]>(query: string, values: SqlValue[] = []): Promise<T> {
    return invoke<T>("plugin:sql|select", { db: this.path, query, values: values.map(toJson) });
  }

  close(): Promise<void> {
    return invoke<void>("plugin:sql|close", { db: this.path });
  }
}

// Bytes travel as a list of numbers; everything else as JSON.
const toJson = (value: SqlValue): unknown => (value instanceof Uint8Array ? Array.from(value) : value);
