import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBackend, type FakeBackend } from "../test/fakeBackend";
import { buildDatabaseAt, columnNames, migrationVersions } from "../test/fixtures";
import { schemaVersions } from "./schema";

type DbModule = typeof import("./index");

let backend: FakeBackend;
let mod: DbModule;

// Every schema version, oldest first; the last is the one the app opens with.
const all = schemaVersions.map((v) => v.version);
const last = all[all.length - 1];

beforeEach(async () => {
  vi.resetModules();
  backend = installFakeBackend();
  mod = await import("./index");
});

afterEach(() => backend.close());

describe("getDatabase", () => {
  it("keeps the schema versions rising, so a database upgraded before never skips a later one", () => {
    expect(all.length).toBeGreaterThan(0);
    all.slice(1).forEach((version, i) => expect(version).toBeGreaterThan(all[i]));
  });

  it("creates a new file with every schema version and the connection settings", async () => {
    const db = await mod.getDatabase();
    const raw = backend.raw();
    expect(migrationVersions(raw)).toEqual(all);
    expect(raw.prepare("SELECT id, name, is_builtin FROM sender_groups").all()).toEqual([
      { id: "anyone", name: "Anyone", is_builtin: 1 },
    ]);
    expect(raw.pragma("journal_mode", { simple: true })).toBe("wal");
    expect(await db.select("PRAGMA foreign_keys")).toEqual([{ foreign_keys: 1 }]);
    expect(await db.select("PRAGMA secure_delete")).toEqual([{ secure_delete: 1 }]);
    expect(columnNames(raw, "providers")).toEqual(["id", "name", "type", "api_key", "base_url", "created_at"]);
    expect(columnNames(raw, "bots")).toEqual([
      "id",
      "status",
      "workspace_path",
      "provider_id",
      "model",
      "runtime_id",
      "channel_platform",
      "channel_chat_id",
      "channel_trigger_word",
      "created_at",
      "updated_at",
      "name",
      "channel_sender_group_ids",
      "container_network_enabled",
      "shell_access_enabled",
      "custom_instructions",
      "web_access_enabled",
    ]);
    expect(columnNames(raw, "sender_group_members")).toEqual(["group_id", "sender_identity", "label", "created_at"]);
    expect(columnNames(raw, "conversations").at(-1)).toBe("bot_id");
  });

  it("opens once for callers that arrive together and keeps the handle", async () => {
    const [a, b] = await Promise.all([mod.getDatabase(), mod.getDatabase()]);
    expect(a).toBe(b);
    expect(await mod.getDatabase()).toBe(a);
    expect(backend.calls.filter((c) => c.cmd === "plugin:sql|load")).toHaveLength(1);
    const recorded = backend.calls.filter((c) => String(c.args.query).startsWith("INSERT INTO _migrations"));
    expect(recorded.map((c) => (c.args.values as number[])[0])).toEqual(all);
  });

  it("passes a failed load on and starts a new opening on the next call", async () => {
    backend.failNext("plugin:sql|load", "error returned from database: (code: 14) unable to open database file");
    await expect(mod.getDatabase()).rejects.toBe(
      "error returned from database: (code: 14) unable to open database file",
    );
    await mod.getDatabase();
    expect(migrationVersions(backend.raw())).toEqual(all);
  });

  it("leaves a failing version unrecorded and applies it on the next opening", async () => {
    const failing = "ALTER TABLE bots ADD COLUMN web_access_enabled";
    const version = schemaVersions.find((v) => v.sql?.includes(failing))!.version;
    backend.failNext("plugin:sql|execute", "error returned from database: disk I/O error", (args) =>
      String(args.query).startsWith(failing),
    );
    await expect(mod.getDatabase()).rejects.toBe("error returned from database: disk I/O error");
    expect(migrationVersions(backend.raw())).toEqual(all.filter((v) => v < version));
    await mod.getDatabase();
    expect(migrationVersions(backend.raw())).toEqual(all);
    expect(columnNames(backend.raw(), "bots")).toContain("web_access_enabled");
  });

  it("uses a database recorded above the last version as it is", async () => {
    await buildDatabaseAt(backend.file, last, (db) =>
      db.prepare("INSERT INTO _migrations (version) VALUES (?)").run(last + 1),
    );
    await mod.getDatabase();
    expect(backend.calls.filter((c) => String(c.args.query).startsWith("INSERT INTO _migrations"))).toHaveLength(0);
  });
});

describe("schema versions on older databases", () => {
  it.each([
    ["holds trel_bots", true],
    ["has no trel_bots", false],
  ])("version 13 on a database at version 12 that %s", async (_name, legacy) => {
    await buildDatabaseAt(backend.file, 12, (db) => {
      db.exec("INSERT INTO bots (id, name, runtime_id) VALUES ('b1', 'Helper', 'container')");
      if (legacy) db.exec("ALTER TABLE bots RENAME TO trel_bots");
    });
    await mod.getDatabase();
    const raw = backend.raw();
    expect(migrationVersions(raw)).toEqual(all);
    const tables = (raw.prepare("SELECT name FROM sqlite_master WHERE type = 'table'").all() as { name: string }[]).map(
      (t) => t.name,
    );
    expect(tables).toContain("bots");
    expect(tables).not.toContain("trel_bots");
    expect(raw.prepare("SELECT id, custom_instructions, web_access_enabled FROM bots").all()).toEqual([
      { id: "b1", custom_instructions: null, web_access_enabled: 0 },
    ]);
  });

  it("turns legacy bot channels into bindings and scopes legacy members (versions 18 and 19)", async () => {
    await buildDatabaseAt(backend.file, 17, (db) => {
      db.exec(`INSERT INTO channels (id, name, platform, created_at) VALUES
        ('c2', 'Later', 'telegram', '2024-02-01 00:00:00'),
        ('c1', 'First', 'telegram', '2024-01-01 00:00:00'),
        ('d1', 'Disc', 'discord', '2024-01-01 00:00:00')`);
      db.exec(`INSERT INTO sender_groups (id, name) VALUES ('team', 'Team'), ('unused', 'Unused')`);
      db.exec(`INSERT INTO bots (id, channel_platform, channel_chat_id, channel_trigger_word, channel_sender_group_ids, updated_at) VALUES
        ('plain', 'telegram', 'tg:42', 'hey', NULL, '2024-03-01 10:00:00'),
        ('grouped', 'telegram', 'tg:7', NULL, '["team","ghost"]', '2024-03-02 10:00:00'),
        ('nochannel', 'whatsapp', 'wa:1', NULL, NULL, '2024-03-03 10:00:00')`);
      db.exec(`INSERT INTO sender_group_members (group_id, sender_id, label) VALUES
        ('team', '123', 'Ann'), ('team', 'discord:x:9', NULL), ('unused', '55', NULL)`);
    });
    await mod.getDatabase();
    const raw = backend.raw();
    expect(
      raw
        .prepare(
          "SELECT bot_id, channel_id, platform, external_chat_id, trigger_word, is_primary, created_at FROM bot_bindings ORDER BY bot_id",
        )
        .all(),
    ).toEqual([
      {
        bot_id: "grouped",
        channel_id: "c1",
        platform: "telegram",
        external_chat_id: "tg:7",
        trigger_word: null,
        is_primary: 1,
        created_at: "2024-03-02 10:00:00",
      },
      {
        bot_id: "plain",
        channel_id: "c1",
        platform: "telegram",
        external_chat_id: "tg:42",
        trigger_word: "hey",
        is_primary: 1,
        created_at: "2024-03-01 10:00:00",
      },
    ]);
    const ids = raw.prepare("SELECT id FROM bot_bindings").all() as { id: string }[];
    for (const { id } of ids) expect(id).toMatch(/^[0-9a-f]{32}$/);
    expect(
      raw
        .prepare(
          "SELECT b.bot_id, g.sender_group_id FROM bot_binding_sender_groups g JOIN bot_bindings b ON b.id = g.binding_id ORDER BY b.bot_id",
        )
        .all(),
    ).toEqual([
      { bot_id: "grouped", sender_group_id: "team" },
      { bot_id: "plain", sender_group_id: "anyone" },
    ]);
    expect(
      raw.prepare("SELECT group_id, sender_identity, label FROM sender_group_members ORDER BY sender_identity").all(),
    ).toEqual([
      { group_id: "unused", sender_identity: "55", label: null },
      { group_id: "team", sender_identity: "discord:x:9", label: null },
      { group_id: "team", sender_identity: "telegram:c1:123", label: "Ann" },
    ]);
  });

  it("deletes dependent rows through the foreign keys", async () => {
    const db = await mod.getDatabase();
    await db.execute("INSERT INTO conversations (id) VALUES ('c')");
    await db.execute("INSERT INTO messages (id, conversation_id, role, sequence) VALUES ('m', 'c', 'user', 1)");
    await db.execute(
      "INSERT INTO permissions (id, conversation_id, tool_name, action) VALUES ('p', 'c', 'bash', 'allow')",
    );
    await db.execute("INSERT INTO providers (id, name, type) VALUES ('p1', 'P', 'openai')");
    await db.execute("INSERT INTO provider_custom_models (id, provider_id, model_id) VALUES ('cm', 'p1', 'gpt')");
    await db.execute("INSERT INTO bots (id) VALUES ('b')");
    await db.execute(
      "INSERT INTO bot_bindings (id, bot_id, channel_id, platform, external_chat_id) VALUES ('bb', 'b', 'ch', 'telegram', 'tg:1')",
    );
    await db.execute("INSERT INTO bot_binding_sender_groups (binding_id, sender_group_id) VALUES ('bb', 'anyone')");
    await db.execute("DELETE FROM conversations WHERE id = 'c'");
    await db.execute("DELETE FROM providers WHERE id = 'p1'");
    await db.execute("DELETE FROM bots WHERE id = 'b'");
    for (const table of [
      "messages",
      "permissions",
      "provider_custom_models",
      "bot_bindings",
      "bot_binding_sender_groups",
    ]) {
      expect(await db.select(`SELECT * FROM ${table}`), table).toEqual([]);
    }
  });
});

describe("newId", () => {
  it("makes 21 characters of the URL-safe alphabet, different each time", () => {
    const ids = new Set(Array.from({ length: 2000 }, () => mod.newId()));
    expect(ids.size).toBe(2000);
    for (const id of ids) expect(id).toMatch(/^[A-Za-z0-9_-]{21}$/);
  });
});
