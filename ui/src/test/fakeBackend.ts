// A stand-in for the shell's SQL and credential plugins in unit tests: a real
// SQLite file through better-sqlite3, its schema made from the app's versions file, reached through the page's real bridge
// (the window-mode message handler), with the plugin's argument and error forms.
import BetterSqlite3 from "better-sqlite3";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { applySchema } from "./schemaFile";

// `stopped` settles when the page stops the call (a "cancel" message), as the shell's commands watch it.
type Handler = (args: Record<string, unknown>, stopped?: Promise<void>) => unknown;

interface Host {
  webkit?: { messageHandlers?: { vaxotrel?: { postMessage(body: string): void } } };
  __vaxotrelReceive?: (message: unknown) => void;
}

export interface FakeBackend {
  dir: string;
  file: string;
  credentials: Map<string, string>;
  // Where each stored key went, as the shell records it; every key goes to the keyring here.
  credentialPlaces: Map<string, "keyring" | "file">;
  calls: { cmd: string; args: Record<string, unknown> }[];
  // The calls the page stopped, in order.
  stopped: { cmd: string; args: Record<string, unknown> }[];
  handlers: Map<string, Handler>;
  // Makes the next call of this operation fail with the text.
  failNext(cmd: string, text: string, match?: (args: Record<string, unknown>) => boolean): void;
  emit(event: string, payload: unknown): void;
  // The calls made so far whose answer is not yet delivered.
  pending(): { cmd: string; args: Record<string, unknown> }[];
  // Opens a second connection to the same file, as a test's own view of the data.
  raw(): BetterSqlite3.Database;
  // Ends this run; `keepFiles` leaves the folder for a following run (a restart).
  close(keepFiles?: boolean): void;
}

const DB_NAME = "sqlite:vaxo-trel.db";

// "$N" placeholders become positional ones, with the values laid out per occurrence.
const positional = (query: string, values: unknown[]): { sql: string; params: unknown[] } => {
  const params: unknown[] = [];
  let sql = "";
  let quote: string | null = null;
  for (let i = 0; i < query.length; i++) {
    const ch = query[i];
    if (quote) {
      sql += ch;
      if (ch === quote) quote = null;
      continue;
    }
    if (ch === "'" || ch === '"') {
      quote = ch;
      sql += ch;
      continue;
    }
    const m = ch === "$" ? /^\$(\d+)/.exec(query.slice(i)) : null;
    if (m) {
      const index = Number(m[1]);
      params.push(index >= 1 && index <= values.length ? values[index - 1] : null);
      sql += "?";
      i += m[0].length - 1;
      continue;
    }
    sql += ch;
  }
  return { sql, params };
};

const bindable = (value: unknown): unknown => {
  if (value === null || value === undefined) return null;
  if (typeof value === "boolean") return value ? 1 : 0;
  if (typeof value === "object") return JSON.stringify(value);
  return value;
};

// Runs one statement as the SQL plugin does: rows for a select, the change count for an execute,
// and a failure in the plugin's words.
export const runStatement = (
  conn: BetterSqlite3.Database,
  query: string,
  values: unknown[],
  wantRows: boolean,
): unknown => {
  const { sql, params } = positional(query, values);
  try {
    const statement = conn.prepare(sql);
    const bound = params.map(bindable);
    if (wantRows) return statement.reader ? statement.all(...bound) : (statement.run(...bound), []);
    if (statement.reader) {
      statement.all(...bound);
      return { rowsAffected: 0, lastInsertId: 0 };
    }
    const info = statement.run(...bound);
    return { rowsAffected: info.changes, lastInsertId: Number(info.lastInsertRowid) };
  } catch (error) {
    throw `error returned from database: ${(error as Error).message}`;
  }
};

export const installFakeBackend = (existingDir?: string): FakeBackend => {
  const dir = existingDir ?? mkdtempSync(join(tmpdir(), "vt-ui-"));
  const file = join(dir, "vaxo-trel.db");
  let db: BetterSqlite3.Database | null = null;
  const extra: BetterSqlite3.Database[] = [];
  const failures: { cmd: string; text: string; match?: (args: Record<string, unknown>) => boolean }[] = [];
  const credentials = new Map<string, string>();
  const credentialPlaces = new Map<string, "keyring" | "file">();
  const calls: FakeBackend["calls"] = [];
  const stopped: FakeBackend["stopped"] = [];
  const stops = new Map<number, () => void>();
  const handlers = new Map<string, Handler>();
  const listeners = new Set<string>();

  const needDb = (args: Record<string, unknown>): BetterSqlite3.Database => {
    if (args.db !== DB_NAME || !db) throw `database ${String(args.db)} not loaded`;
    return db;
  };
  const run = (args: Record<string, unknown>, wantRows: boolean): unknown =>
    runStatement(needDb(args), String(args.query), (args.values as unknown[] | undefined) ?? [], wantRows);

  // As the backend: the connection's settings, and the schema brought up to date on opening.
  handlers.set("plugin:sql|load", (args) => {
    if (args.db !== DB_NAME) throw `Only the app database ${DB_NAME} can be loaded`;
    if (!db) {
      const conn = new BetterSqlite3(file);
      try {
        conn.pragma("journal_mode = WAL");
        conn.pragma("secure_delete = ON");
        applySchema(conn);
        conn.pragma("foreign_keys = ON");
      } catch (error) {
        conn.close();
        throw `error returned from database: ${(error as Error).message}`;
      }
      db = conn;
    }
    return DB_NAME;
  });
  handlers.set("plugin:sql|execute", (args) => run(args, false));
  handlers.set("plugin:sql|select", (args) => run(args, true));
  handlers.set("plugin:credentials|get", (args) => credentials.get(String(args.key)) ?? null);
  handlers.set("plugin:credentials|set", (args) => {
    credentials.set(String(args.key), String(args.value));
    credentialPlaces.set(String(args.key), "keyring");
    return null;
  });
  handlers.set("plugin:credentials|delete", (args) => {
    credentials.delete(String(args.key));
    credentialPlaces.delete(String(args.key));
    return null;
  });
  handlers.set("plugin:credentials|kept_in", (args) => ({
    keptIn: credentialPlaces.get(String(args.key)) ?? null,
    serving: "keyring",
  }));

  // This page is page 1; a test emits "trel:page-claimed" for another page to take over.
  let claims = 0;
  handlers.set("claim_page", () => ({ page: 1, generation: ++claims }));

  const host = window as unknown as Host;
  const unanswered = new Map<number, FakeBackend["calls"][number]>();
  const deliver = (message: unknown) => {
    const { kind, id } = message as { kind: string; id: number };
    if (kind !== "event") {
      unanswered.delete(id);
      stops.delete(id);
    }
    host.__vaxotrelReceive?.(message);
  };
  host.webkit = {
    messageHandlers: {
      vaxotrel: {
        postMessage(body: string) {
          const message = JSON.parse(body) as {
            kind: string;
            id: number;
            cmd: string;
            args: Record<string, unknown>;
            event: string;
          };
          if (message.kind === "listen") return void listeners.add(message.event);
          if (message.kind === "unlisten") return void listeners.delete(message.event);
          if (message.kind === "cancel") {
            const call = unanswered.get(message.id);
            if (call) stopped.push(call);
            return void stops.get(message.id)?.();
          }
          const args = message.args ?? {};
          calls.push({ cmd: message.cmd, args });
          unanswered.set(message.id, calls[calls.length - 1]);
          const stop = new Promise<void>((resolve) => stops.set(message.id, resolve));
          // Answer on a later turn, as the real shell does.
          setTimeout(() => {
            const failure = failures.findIndex((f) => f.cmd === message.cmd && (!f.match || f.match(args)));
            if (failure >= 0) {
              const [f] = failures.splice(failure, 1);
              return deliver({ kind: "reject", id: message.id, error: f.text });
            }
            const handler = handlers.get(message.cmd);
            if (!handler) return deliver({ kind: "reject", id: message.id, error: `Command ${message.cmd} not found` });
            try {
              const value = handler(args, stop);
              Promise.resolve(value).then(
                (v) => deliver({ kind: "resolve", id: message.id, value: v === undefined ? null : v }),
                (e) => deliver({ kind: "reject", id: message.id, error: e }),
              );
            } catch (error) {
              deliver({ kind: "reject", id: message.id, error });
            }
          }, 0);
        },
      },
    },
  };

  return {
    dir,
    file,
    credentials,
    credentialPlaces,
    calls,
    stopped,
    handlers,
    failNext: (cmd, text, match) => void failures.push({ cmd, text, match }),
    pending: () => [...unanswered.values()],
    emit: (event, payload) => {
      if (listeners.has(event)) deliver({ kind: "event", event, payload });
    },
    raw: () => {
      const conn = new BetterSqlite3(file);
      extra.push(conn);
      return conn;
    },
    close: (keepFiles = false) => {
      for (const conn of extra) conn.close();
      db?.close();
      delete host.webkit;
      if (!keepFiles) rmSync(dir, { recursive: true, force: true });
    },
  };
};
