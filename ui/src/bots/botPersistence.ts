import { deleteCredential, getCredential, getDatabase, isKeyringLocked, newId, storeCredential } from "../db";
import type { ChannelPlatform, CreateBotParams } from "./botWire";

// Saved bots, their bindings and channels in the database; channel tokens in the credential store.

export interface SavedBotRow {
  id: string;
  name: string | null;
  status: string;
  workspace_path: string | null;
  custom_instructions: string | null;
  provider_id: string | null;
  model: string | null;
  runtime_id: string | null;
  shell_access_enabled: number;
  container_network_enabled: number;
  web_access_enabled: number;
  created_at: string;
  updated_at: string;
  channel_id: string | null;
  channel_platform: string | null;
  channel_chat_id: string | null;
  channel_trigger_word: string | null;
  channel_sender_group_ids: string | null;
}

// A bot as saved: what the backend is asked to make, with the bot's id, status and name.
export type BotRecord = CreateBotParams & { id: string; status: string; name?: string };

// Channel tokens live in the credential store under a key of their own.
const tokenKey = (channelId: string): string => `channel-token:${channelId}`;

const flag = (value: boolean | undefined): number | null => (value === undefined ? null : value ? 1 : 0);

export const loadSavedBots = async (): Promise<SavedBotRow[]> => {
  const db = await getDatabase();
  const [bots, bindings, links] = await Promise.all([
    db.select<
      Omit<
        SavedBotRow,
        "channel_id" | "channel_platform" | "channel_chat_id" | "channel_trigger_word" | "channel_sender_group_ids"
      >
    >(
      "SELECT id, name, status, workspace_path, custom_instructions, provider_id, model, runtime_id, shell_access_enabled, container_network_enabled, web_access_enabled, created_at, updated_at FROM bots ORDER BY created_at DESC",
    ),
    db.select<{
      id: string;
      bot_id: string;
      channel_id: string;
      platform: string;
      external_chat_id: string;
      trigger_word: string | null;
      is_primary: number;
      sender_group_ids: string | null;
    }>(
      "SELECT id, bot_id, channel_id, platform, external_chat_id, trigger_word, is_primary, sender_group_ids FROM bot_bindings ORDER BY is_primary DESC, created_at ASC, id ASC",
    ),
    db.select<{ binding_id: string; sender_group_id: string }>(
      "SELECT binding_id, sender_group_id FROM bot_binding_sender_groups ORDER BY sender_group_id COLLATE NOCASE ASC",
    ),
  ]);
  const groupsOf = new Map<string, string[]>();
  for (const link of links)
    groupsOf.set(link.binding_id, [...(groupsOf.get(link.binding_id) ?? []), link.sender_group_id]);
  const bindingOf = new Map<string, (typeof bindings)[number]>();
  for (const binding of bindings) {
    if (
      !bindingOf.has(binding.bot_id) ||
      (Number(binding.is_primary) === 1 && Number(bindingOf.get(binding.bot_id)!.is_primary) !== 1)
    ) {
      bindingOf.set(binding.bot_id, binding);
    }
  }
  return bots.map((bot) => {
    const binding = bindingOf.get(bot.id);
    return {
      ...bot,
      channel_id: binding ? binding.channel_id : null,
      channel_platform: binding ? binding.platform : null,
      channel_chat_id: binding ? binding.external_chat_id : null,
      channel_trigger_word: binding ? binding.trigger_word : null,
      // The list as saved names groups deleted since; the link rows do not.
      channel_sender_group_ids: binding
        ? (binding.sender_group_ids ?? JSON.stringify(groupsOf.get(binding.id) ?? []))
        : null,
    };
  });
};

export const saveBotRecord = async (record: BotRecord): Promise<void> => {
  const db = await getDatabase();
  await db.execute(
    `INSERT INTO bots (id, name, status, workspace_path, custom_instructions, provider_id, model, runtime_id, shell_access_enabled, container_network_enabled, web_access_enabled)
     VALUES ($1, $2, $3, $4, $5, $6, $7, $8, COALESCE($9, 0), COALESCE($10, 0), COALESCE($11, 0))
     ON CONFLICT(id) DO UPDATE SET
       name = COALESCE($2, bots.name), status = excluded.status, workspace_path = excluded.workspace_path,
       custom_instructions = excluded.custom_instructions, provider_id = excluded.provider_id, model = excluded.model,
       runtime_id = excluded.runtime_id,
       shell_access_enabled = COALESCE($9, bots.shell_access_enabled),
       container_network_enabled = COALESCE($10, bots.container_network_enabled),
       web_access_enabled = COALESCE($11, bots.web_access_enabled),
       updated_at = datetime('now')`,
    [
      record.id,
      record.name ?? null,
      record.status,
      record.workspace_path ?? null,
      record.custom_instructions ?? null,
      record.provider_id ?? null,
      record.model ?? null,
      record.runtime_id ?? "host",
      flag(record.shell_access_enabled),
      flag(record.container_network_enabled),
      flag(record.web_access_enabled),
    ],
  );
  if (record.channel_binding === undefined) return;
  await db.execute("DELETE FROM bot_bindings WHERE bot_id = $1", [record.id]);
  const binding = record.channel_binding;
  if (binding === null) return;
  const bindingId = newId();
  const groupIds = binding.sender_group_ids ?? [];
  await db.execute(
    "INSERT INTO bot_bindings (id, bot_id, channel_id, platform, external_chat_id, trigger_word, is_primary, sender_group_ids) VALUES ($1, $2, $3, $4, $5, $6, 1, $7)",
    [
      bindingId,
      record.id,
      binding.channel_id,
      binding.platform,
      binding.chat_id,
      binding.trigger_word ?? null,
      JSON.stringify(groupIds),
    ],
  );
  // A group deleted meanwhile gets no link row; the saved list still names it.
  for (const groupId of groupIds) {
    await db.execute(
      "INSERT INTO bot_binding_sender_groups (binding_id, sender_group_id) SELECT $1, $2 WHERE EXISTS (SELECT 1 FROM sender_groups WHERE id = $2)",
      [bindingId, groupId],
    );
  }
};

export const deleteSavedBot = async (id: string): Promise<void> => {
  const db = await getDatabase();
  await db.execute("DELETE FROM bot_bindings WHERE bot_id = $1", [id]);
  await db.execute("DELETE FROM bot_chats WHERE bot_id = $1", [id]);
  await db.execute("DELETE FROM bots WHERE id = $1", [id]);
};

// A saved bot brought back under another id keeps its chats' history.
export const moveSavedChats = async (from: string, to: string): Promise<void> => {
  const db = await getDatabase();
  await db.execute("UPDATE bot_chats SET bot_id = $2 WHERE bot_id = $1", [from, to]);
  await db.execute("UPDATE conversations SET bot_id = $2 WHERE bot_id = $1", [from, to]);
};

export interface SavedChannel {
  id: string;
  name: string;
  platform: ChannelPlatform;
  token: string | null;
  trigger_word: string | null;
}

export const loadSavedChannels = async (): Promise<SavedChannel[]> => {
  const db = await getDatabase();
  const rows = await db.select<SavedChannel>(
    "SELECT id, name, platform, token, trigger_word FROM channels ORDER BY created_at ASC",
  );
  const out: SavedChannel[] = [];
  for (const row of rows) {
    if (row.token) {
      // A clear token left by an older version moves into the credential store.
      await storeCredential(tokenKey(row.id), row.token);
      await db.execute("UPDATE channels SET token = NULL WHERE id = $1", [row.id]);
      out.push(row);
    } else {
      out.push({ ...row, token: await channelToken(row.id) });
    }
  }
  return out;
};

// A token that a locked keyring holds back is left out, so the channel still lists; any other failure fails the load.
const channelToken = async (id: string): Promise<string | null> => {
  try {
    return await getCredential(tokenKey(id));
  } catch (failure) {
    if (isKeyringLocked(failure)) return null;
    throw failure;
  }
};

export const saveChannelRecord = async (record: {
  id: string;
  name: string;
  platform: string;
  token?: string;
  trigger_word?: string;
}): Promise<void> => {
  await storeCredential(tokenKey(record.id), record.token ?? "");
  const db = await getDatabase();
  await db.execute(
    "INSERT INTO channels (id, name, platform, token, trigger_word) VALUES ($1, $2, $3, NULL, $4) ON CONFLICT(id) DO UPDATE SET name = excluded.name, token = NULL, trigger_word = excluded.trigger_word",
    [record.id, record.name, record.platform, record.trigger_word ?? null],
  );
};

// The token goes first: a credential store that refuses leaves the channel whole, to be removed again.
export const deleteSavedChannel = async (id: string): Promise<void> => {
  await deleteCredential(tokenKey(id));
  const db = await getDatabase();
  await db.execute("DELETE FROM channels WHERE id = $1", [id]);
};
