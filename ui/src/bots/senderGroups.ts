import { create } from "zustand";
import { invoke } from "../bridge";
import { getDatabase } from "../db";
import { settingDefault, type MountAllowlistSetting } from "../db/settings";

export interface SenderGroupMember {
  id: string;
  label: string | null;
}

export interface SenderGroup {
  id: string;
  name: string | null;
  senders: SenderGroupMember[];
  builtin: boolean;
}

export interface SenderGroupPolicy {
  id: string;
  name: string | null;
  sender_identities: string[];
  builtin: boolean;
}

export type { MountAllowlistSetting, MountRoot } from "@/db/settings";

export interface MountAllowlistPayload {
  allowed_roots: { path: string; read_write: boolean; description?: string }[];
  blocked_patterns: string[];
}

export const ANYONE_GROUP_ID = "anyone";

export const DEFAULT_MOUNT_ALLOWLIST = settingDefault("mount_allowlist");

const builtinGroup = (): SenderGroup => ({ id: ANYONE_GROUP_ID, name: "Anyone", senders: [], builtin: true });

// The one id rule the backend shares: Unicode lower case (no locale); letters, marks and numbers of any
// script and "_" kept; every run of other characters (blanks, punctuation, symbols, "-") one "-", none at
// either end. Lower case comes first, on the whole text, as a final sigma depends on what follows it.
export const normalizeSenderGroupId = (text: string): string =>
  text
    .toLowerCase()
    .replace(/[^\p{L}\p{M}\p{N}_]+/gu, "-")
    .replace(/^-/, "")
    .replace(/-$/, "");

export const scopedSenderIdentity = (input: { platform: string; channelId: string; senderId: string }): string => {
  const platform = (input.platform ?? "").trim();
  const channelId = (input.channelId ?? "").trim();
  const senderId = (input.senderId ?? "").trim();
  if (!platform || !channelId || !senderId) return "";
  return `${platform.toLowerCase()}:${channelId}:${senderId}`;
};

export const normalizeSenderLabel = (text: string | null | undefined): string | null => {
  const trimmed = (text ?? "").trim();
  return trimmed ? trimmed : null;
};

export const senderDisplayName = (member: SenderGroupMember): string => normalizeSenderLabel(member.label) ?? member.id;

export const senderGroupDisplayName = (group: SenderGroup): string => {
  const name = (group.name ?? "").trim();
  if (name) return name;
  if (group.senders.length === 1) return senderDisplayName(group.senders[0]);
  return "Untitled Group";
};

export const normalizeSenderGroup = (group: SenderGroup): SenderGroup => {
  const id = group.id === ANYONE_GROUP_ID ? ANYONE_GROUP_ID : normalizeSenderGroupId(group.id ?? "");
  const builtin = Boolean(group.builtin) || id === ANYONE_GROUP_ID;
  if (builtin) return { id, name: "Anyone", senders: [], builtin: true };
  const order: string[] = [];
  const labels = new Map<string, string | null>();
  for (const member of group.senders ?? []) {
    const memberId = (member.id ?? "").trim();
    if (!memberId) continue;
    if (!labels.has(memberId)) order.push(memberId);
    labels.set(memberId, normalizeSenderLabel(member.label));
  }
  const name = (group.name ?? "").trim();
  return {
    id,
    name: name ? name : null,
    senders: order.map((memberId) => ({ id: memberId, label: labels.get(memberId) ?? null })),
    builtin,
  };
};

const collator = new Intl.Collator(undefined, { sensitivity: "base" });

export const normalizeSenderGroups = (groups?: SenderGroup[] | null): SenderGroup[] => {
  const byId = new Map<string, SenderGroup>();
  const order: string[] = [];
  for (const group of groups ?? []) {
    const normal = normalizeSenderGroup(group);
    if (!normal.id || normal.id === ANYONE_GROUP_ID) continue;
    if (!byId.has(normal.id)) order.push(normal.id);
    byId.set(normal.id, normal);
  }
  const list = order.map((id) => byId.get(id)!);
  // Array.prototype.sort is stable, so equal names keep their order.
  list.sort((a, b) => collator.compare(senderGroupDisplayName(a), senderGroupDisplayName(b)));
  return [builtinGroup(), ...list];
};

// Only a list given empty means anyone. A list whose ids all vanish stays as given, so that it keeps
// naming no group and admits nobody, as the backend judges it.
export const normalizeBindingGroupIds = (ids?: string[] | null): string[] => {
  const given = ids ?? [];
  if (given.length === 0) return [ANYONE_GROUP_ID];
  const out: string[] = [];
  for (const id of given) {
    const normal = id === ANYONE_GROUP_ID ? id : normalizeSenderGroupId(id ?? "");
    if (normal && !out.includes(normal)) out.push(normal);
  }
  if (out.length > 0) return out;
  return given.filter((id, index) => given.indexOf(id) === index).map((id) => id ?? "");
};

export const uniqueSenderGroupId = (input: { name: string; existingGroupIds: string[] }): string => {
  const base = normalizeSenderGroupId(input.name ?? "") || "group";
  const taken = new Set(input.existingGroupIds.map(normalizeSenderGroupId).filter((id) => id));
  if (!taken.has(base)) return base;
  for (let n = 2; ; n++) if (!taken.has(`${base}-${n}`)) return `${base}-${n}`;
};

export const toSenderGroupPolicy = (group: SenderGroup): SenderGroupPolicy => ({
  id: group.id,
  name: group.name,
  sender_identities: group.senders.map((member) => member.id),
  builtin: group.builtin,
});

export const toMountAllowlistPayload = (setting: MountAllowlistSetting): MountAllowlistPayload => {
  const patterns: string[] = [];
  for (const pattern of setting.blockedPatterns ?? []) {
    const trimmed = pattern.trim();
    if (trimmed && !patterns.includes(trimmed)) patterns.push(trimmed);
  }
  return {
    allowed_roots: (setting.allowedRoots ?? []).map((root) => {
      const description = (root.description ?? "").trim();
      return description
        ? { path: root.path, read_write: root.readWrite, description }
        : { path: root.path, read_write: root.readWrite };
    }),
    blocked_patterns: patterns,
  };
};

export const pushMountAllowlist = (setting: MountAllowlistSetting): Promise<void> =>
  invoke<void>("set_mount_allowlist", { allowlist: toMountAllowlistPayload(setting) });

// Persistence

export const loadSavedSenderGroups = async (): Promise<SenderGroup[]> => {
  const db = await getDatabase();
  const [groups, members] = await Promise.all([
    db.select<{ id: string; name: string | null; is_builtin: number }>(
      "SELECT id, name, is_builtin FROM sender_groups ORDER BY is_builtin DESC, COALESCE(name, id) COLLATE NOCASE ASC",
    ),
    db.select<{ group_id: string; sender_identity: string; label: string | null }>(
      "SELECT group_id, sender_identity, label FROM sender_group_members ORDER BY COALESCE(label, sender_identity) COLLATE NOCASE ASC, sender_identity COLLATE NOCASE ASC",
    ),
  ]);
  const byGroup = new Map<string, SenderGroupMember[]>();
  for (const row of members) {
    const list = byGroup.get(row.group_id) ?? [];
    list.push({ id: row.sender_identity, label: row.label });
    byGroup.set(row.group_id, list);
  }
  return normalizeSenderGroups(
    groups.map((row) => ({
      id: row.id,
      name: row.name,
      senders: byGroup.get(row.id) ?? [],
      builtin: Number(row.is_builtin) === 1,
    })),
  );
};

export const saveSenderGroup = async (group: SenderGroup): Promise<void> => {
  const normal = normalizeSenderGroup(group);
  const db = await getDatabase();
  await db.execute(
    "INSERT INTO sender_groups (id, name, is_builtin) VALUES ($1, $2, $3) ON CONFLICT(id) DO UPDATE SET name = excluded.name, is_builtin = excluded.is_builtin, updated_at = datetime('now')",
    [normal.id, normal.name, normal.builtin ? 1 : 0],
  );
  await db.execute("DELETE FROM sender_group_members WHERE group_id = $1", [normal.id]);
  for (const member of normal.senders) {
    await db.execute("INSERT INTO sender_group_members (group_id, sender_identity, label) VALUES ($1, $2, $3)", [
      normal.id,
      member.id,
      member.label,
    ]);
  }
};

export const deleteSenderGroup = async (id: string): Promise<void> => {
  if (id === ANYONE_GROUP_ID) return;
  const db = await getDatabase();
  await db.execute("DELETE FROM sender_groups WHERE id = $1", [id]);
};

export const ensureBuiltinSenderGroup = async (): Promise<void> => {
  const db = await getDatabase();
  await db.execute(
    "INSERT INTO sender_groups (id, name, is_builtin) VALUES ('anyone', 'Anyone', 1) ON CONFLICT(id) DO UPDATE SET name = 'Anyone', is_builtin = 1, updated_at = datetime('now')",
  );
};

interface SenderGroupState {
  senderGroups: SenderGroup[];
  isLoaded: boolean;
  loadSenderGroups(): Promise<void>;
  // `initial`: the page's push at its start, which the backend takes only when nothing has
  // set its groups in this run (what it holds then is as new as the saved list, or newer).
  syncSenderGroupPolicy(options?: { initial?: boolean }): Promise<void>;
  addSenderGroup(group: SenderGroup): Promise<void>;
  updateSenderGroup(group: SenderGroup): Promise<void>;
  removeSenderGroup(id: string): Promise<void>;
  replaceSenderGroups(groups: SenderGroup[]): Promise<void>;
}

export const useSenderGroupStore = create<SenderGroupState>()((set, get) => ({
  senderGroups: [],
  isLoaded: false,
  async loadSenderGroups() {
    await ensureBuiltinSenderGroup();
    const groups = await loadSavedSenderGroups();
    set({ senderGroups: groups, isLoaded: true });
  },
  async syncSenderGroupPolicy(options) {
    await invoke<boolean | null>("set_sender_group_policy", {
      groups: normalizeSenderGroups(get().senderGroups).map(toSenderGroupPolicy),
      ...(options?.initial ? { initial: true } : {}),
    });
  },
  async addSenderGroup(group) {
    await saveSenderGroup(group);
    await get().loadSenderGroups();
    await get().syncSenderGroupPolicy();
  },
  async updateSenderGroup(group) {
    await get().addSenderGroup(group);
  },
  async removeSenderGroup(id) {
    await deleteSenderGroup(id);
    await get().loadSenderGroups();
    await get().syncSenderGroupPolicy();
  },
  async replaceSenderGroups(groups) {
    const next = normalizeSenderGroups(groups);
    const keep = new Set(next.map((group) => group.id));
    for (const saved of await loadSavedSenderGroups()) {
      if (!saved.builtin && !keep.has(saved.id)) await deleteSenderGroup(saved.id);
    }
    for (const group of next) await saveSenderGroup(group);
    await get().loadSenderGroups();
    await get().syncSenderGroupPolicy();
  },
}));
