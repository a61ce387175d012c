-- The numbered versions of the app database (vaxo-trel.db), oldest first.
--
-- The backend applies them at start (src/core/app_schema.cpp), each version in
-- one transaction together with its row in `_migrations`; the tests of both
-- languages build their databases from this file. A version starts at a line
-- "-- @version N"; its statements end with ";". "-- @rename-if-present A B"
-- renames table A to B when there is one (a table of an older release).
--
-- A new version goes at the end with the next number; a version once released
-- is never changed. To give a table a new definition, rename it to "<name>_old",
-- create it anew, copy the rows and drop "<name>_old" (as versions 6, 7, 15 and
-- 19 do): the runner keeps the other tables' rows and foreign keys meanwhile.

-- @version 1
CREATE TABLE IF NOT EXISTS conversations (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT 'New Conversation',
  workspace_path TEXT,
  provider_id TEXT,
  model TEXT,
  system_prompt TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  role TEXT NOT NULL CHECK (role IN ('user','assistant','tool')),
  content TEXT NOT NULL DEFAULT '',
  tool_calls TEXT,
  metadata TEXT,
  sequence INTEGER NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_messages_conv ON messages(conversation_id, sequence);
CREATE TABLE IF NOT EXISTS providers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  type TEXT NOT NULL CHECK (type IN ('anthropic','openai','openrouter','ollama')),
  api_key TEXT,
  base_url TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS permissions (
  id TEXT PRIMARY KEY,
  conversation_id TEXT REFERENCES conversations(id) ON DELETE CASCADE,
  tool_name TEXT NOT NULL,
  path_pattern TEXT,
  action TEXT NOT NULL CHECK (action IN ('allow','deny','always_allow')),
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_perms_conv ON permissions(conversation_id, tool_name);

-- @version 2
ALTER TABLE providers ADD COLUMN default_model TEXT;

-- @version 3
CREATE TABLE IF NOT EXISTS bots (
  id TEXT PRIMARY KEY,
  status TEXT NOT NULL DEFAULT 'ready',
  workspace_path TEXT,
  provider_id TEXT,
  model TEXT,
  runtime_id TEXT NOT NULL DEFAULT 'host',
  channel_platform TEXT,
  channel_chat_id TEXT,
  channel_trigger_word TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- @version 4
ALTER TABLE bots ADD COLUMN name TEXT;

-- @version 5
CREATE TABLE IF NOT EXISTS channels (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  platform TEXT NOT NULL CHECK (platform IN ('discord', 'telegram', 'whatsapp')),
  token TEXT,
  trigger_word TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- @version 6
ALTER TABLE channels RENAME TO channels_old;
CREATE TABLE channels (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  platform TEXT NOT NULL,
  token TEXT,
  trigger_word TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT INTO channels (id, name, platform, token, trigger_word, created_at)
  SELECT id, name, platform, token, trigger_word, created_at FROM channels_old;
DROP TABLE channels_old;

-- @version 7
ALTER TABLE providers RENAME TO providers_old;
CREATE TABLE providers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  type TEXT NOT NULL CHECK (type IN ('anthropic','openai','openrouter','ollama')),
  api_key TEXT,
  base_url TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT INTO providers (id, name, type, api_key, base_url, created_at)
  SELECT id, name, type, api_key, base_url, created_at FROM providers_old;
DROP TABLE providers_old;

-- @version 8
CREATE TABLE IF NOT EXISTS sender_groups (
  id TEXT PRIMARY KEY,
  name TEXT,
  is_builtin INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS sender_group_members (
  group_id TEXT NOT NULL REFERENCES sender_groups(id) ON DELETE CASCADE,
  sender_id TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (group_id, sender_id)
);
INSERT INTO sender_groups (id, name, is_builtin) VALUES ('anyone', 'Anyone', 1)
  ON CONFLICT(id) DO UPDATE SET name = excluded.name, is_builtin = 1, updated_at = datetime('now');
ALTER TABLE bots ADD COLUMN channel_sender_group_ids TEXT;
UPDATE bots SET channel_sender_group_ids = '["anyone"]'
  WHERE channel_platform IS NOT NULL AND (channel_sender_group_ids IS NULL OR channel_sender_group_ids = '');

-- @version 9
ALTER TABLE sender_group_members ADD COLUMN label TEXT;

-- @version 10
ALTER TABLE bots ADD COLUMN container_network_enabled INTEGER NOT NULL DEFAULT 0;

-- @version 11
ALTER TABLE conversations ADD COLUMN bot_id TEXT;

-- @version 12
ALTER TABLE bots ADD COLUMN shell_access_enabled INTEGER NOT NULL DEFAULT 0;
UPDATE bots SET shell_access_enabled = CASE WHEN runtime_id = 'container' THEN 1 ELSE 0 END;

-- @version 13
-- @rename-if-present trel_bots bots

-- @version 14
ALTER TABLE bots ADD COLUMN custom_instructions TEXT;

-- @version 15
ALTER TABLE providers RENAME TO providers_old;
CREATE TABLE providers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  type TEXT NOT NULL CHECK (type IN ('anthropic','openai','openrouter','ollama')),
  api_key TEXT,
  base_url TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT INTO providers (id, name, type, api_key, base_url, created_at)
  SELECT id, name, type, api_key, base_url, created_at FROM providers_old;
DROP TABLE providers_old;

-- @version 16
CREATE TABLE IF NOT EXISTS provider_custom_models (
  id TEXT PRIMARY KEY,
  provider_id TEXT NOT NULL REFERENCES providers(id) ON DELETE CASCADE,
  model_id TEXT NOT NULL,
  display_name TEXT,
  capabilities_json TEXT,
  metadata_json TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE(provider_id, model_id)
);

-- @version 17
ALTER TABLE bots ADD COLUMN web_access_enabled INTEGER NOT NULL DEFAULT 0;
UPDATE bots SET web_access_enabled = CASE WHEN runtime_id = 'container' AND container_network_enabled = 1 THEN 1 ELSE 0 END;

-- @version 18
-- The legacy group list may name groups that no longer exist; those ids are
-- skipped so that their foreign key cannot stop the whole version.
CREATE TABLE IF NOT EXISTS bot_bindings (
  id TEXT PRIMARY KEY,
  bot_id TEXT NOT NULL REFERENCES bots(id) ON DELETE CASCADE,
  channel_id TEXT NOT NULL,
  platform TEXT NOT NULL,
  external_chat_id TEXT NOT NULL,
  trigger_word TEXT,
  is_primary INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_bot_bindings_bot_id ON bot_bindings(bot_id);
CREATE INDEX IF NOT EXISTS idx_bot_bindings_channel_route ON bot_bindings(channel_id, platform, external_chat_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_bot_bindings_one_primary ON bot_bindings(bot_id) WHERE is_primary = 1;
CREATE TABLE IF NOT EXISTS bot_binding_sender_groups (
  binding_id TEXT NOT NULL REFERENCES bot_bindings(id) ON DELETE CASCADE,
  sender_group_id TEXT NOT NULL REFERENCES sender_groups(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (binding_id, sender_group_id)
);
INSERT INTO bot_bindings (
  id, bot_id, channel_id, platform, external_chat_id, trigger_word, is_primary, created_at, updated_at
)
SELECT
  lower(hex(randomblob(16))),
  bots.id,
  channels.id,
  bots.channel_platform,
  bots.channel_chat_id,
  bots.channel_trigger_word,
  1,
  COALESCE(bots.updated_at, datetime('now')),
  COALESCE(bots.updated_at, datetime('now'))
FROM bots
JOIN channels ON channels.id = (
  SELECT c.id FROM channels c
  WHERE c.platform = bots.channel_platform
  ORDER BY c.created_at ASC, c.id ASC
  LIMIT 1
)
WHERE bots.channel_platform IS NOT NULL
  AND bots.channel_chat_id IS NOT NULL
  AND NOT EXISTS (
    SELECT 1 FROM bot_bindings existing_bindings WHERE existing_bindings.bot_id = bots.id
  );
INSERT INTO bot_binding_sender_groups (binding_id, sender_group_id)
SELECT bot_bindings.id, json_each.value
FROM bot_bindings
JOIN bots ON bots.id = bot_bindings.bot_id
JOIN json_each(
  COALESCE(NULLIF(bots.channel_sender_group_ids, ''), '["anyone"]')
)
WHERE bot_bindings.is_primary = 1
  AND EXISTS (SELECT 1 FROM sender_groups known_groups WHERE known_groups.id = json_each.value)
  AND NOT EXISTS (
    SELECT 1 FROM bot_binding_sender_groups existing_groups
    WHERE existing_groups.binding_id = bot_bindings.id
      AND existing_groups.sender_group_id = json_each.value
  );

-- @version 19
ALTER TABLE sender_group_members RENAME TO sender_group_members_old;
CREATE TABLE sender_group_members (
  group_id TEXT NOT NULL REFERENCES sender_groups(id) ON DELETE CASCADE,
  sender_identity TEXT NOT NULL,
  label TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (group_id, sender_identity)
);
INSERT INTO sender_group_members (group_id, sender_identity, label, created_at)
SELECT DISTINCT
  legacy_members.group_id,
  CASE
    WHEN instr(legacy_members.sender_id, ':') > 0 THEN legacy_members.sender_id
    WHEN bot_bindings.channel_id IS NOT NULL AND bot_bindings.platform IS NOT NULL
      THEN lower(bot_bindings.platform) || ':' || bot_bindings.channel_id || ':' || legacy_members.sender_id
    ELSE legacy_members.sender_id
  END,
  legacy_members.label,
  legacy_members.created_at
FROM sender_group_members_old AS legacy_members
LEFT JOIN bot_binding_sender_groups ON bot_binding_sender_groups.sender_group_id = legacy_members.group_id
LEFT JOIN bot_bindings ON bot_bindings.id = bot_binding_sender_groups.binding_id;
DROP TABLE sender_group_members_old;

-- @version 20
-- The groups a binding was saved with, as a JSON list: its link rows go with
-- a deleted group, and a binding limited to groups must not read as open to
-- everybody once they are gone. NULL for bindings saved before.
ALTER TABLE bot_bindings ADD COLUMN sender_group_ids TEXT;

-- @version 21
-- A bot's exchanges in one chat: the conversation that records them and what
-- the model is given of them (a JSON list of {role, content}), kept across runs.
CREATE TABLE IF NOT EXISTS bot_chats (
  bot_id TEXT NOT NULL,
  channel_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  conversation_id TEXT,
  history TEXT NOT NULL DEFAULT '[]',
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (bot_id, channel_id, chat_id)
);

-- @version 22
-- The sidebar reads the newest conversations a page at a time.
CREATE INDEX IF NOT EXISTS idx_conversations_updated ON conversations(updated_at, id);

-- @version 23
-- A reply is saved while it streams a piece at a time: each save adds the text
-- that came since the one before, numbered in order. A message's text is its
-- content followed by its pieces. Writing the content whole (its turn's end, or
-- a load that folds the pieces of a reply the app left unfinished) replaces them
-- in the same statement, so the text is never held twice. A rebuild of
-- `messages` takes this trigger with its old copy and must make it anew.
CREATE TABLE IF NOT EXISTS message_parts (
  message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  text TEXT NOT NULL,
  PRIMARY KEY (message_id, seq)
);
CREATE TRIGGER IF NOT EXISTS message_parts_replaced AFTER UPDATE OF content ON messages
BEGIN
  DELETE FROM message_parts WHERE message_id = NEW.id;
END;
