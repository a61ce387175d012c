import {
  ANYONE_GROUP_ID,
  normalizeBindingGroupIds,
  normalizeSenderLabel,
  scopedSenderIdentity,
  senderDisplayName,
  senderGroupDisplayName,
  uniqueSenderGroupId,
  type SenderGroup,
  type SenderGroupMember,
} from "@/bots/senderGroups";
import { NO_GROUPS_LEFT } from "@/bots/botSummary";
import { platformLabel } from "@/bots/platformCatalogue";

export interface MemberRow {
  key: string;
  channelId: string;
  senderId: string;
  label: string;
}

export const rowKey = (): string =>
  typeof crypto !== "undefined" && typeof crypto.randomUUID === "function"
    ? crypto.randomUUID()
    : `sender-${Date.now()}-${Math.random()}`;

// Identities are platform:channel:sender; the sender part may itself hold ":".
export const memberToRow = (member: SenderGroupMember, key: string = rowKey()): MemberRow => {
  const parts = member.id.split(":");
  if (parts.length >= 3)
    return { key, channelId: parts[1], senderId: parts.slice(2).join(":"), label: member.label ?? "" };
  return { key, channelId: "", senderId: member.id, label: member.label ?? "" };
};

export const membersFromRows = (
  rows: MemberRow[],
  channels: { id: string; platform: string }[],
): SenderGroupMember[] => {
  const order: string[] = [];
  const labels = new Map<string, string | null>();
  for (const row of rows) {
    const channel = channels.find((c) => c.id === row.channelId);
    if (!channel) continue;
    const identity = scopedSenderIdentity({
      platform: channel.platform,
      channelId: channel.id,
      senderId: row.senderId,
    });
    if (!identity) continue;
    if (!labels.has(identity)) order.push(identity);
    labels.set(identity, normalizeSenderLabel(row.label));
  }
  return order.map((id) => ({ id, label: labels.get(id) ?? null }));
};

export interface EditorForm {
  id: string;
  name: string;
  senders: MemberRow[];
}

export const editorGroupId = (mode: "add" | "edit", form: EditorForm, existingGroupIds: string[]): string =>
  mode === "edit" ? form.id : uniqueSenderGroupId({ name: form.name, existingGroupIds });

export const editorValid = (id: string, form: EditorForm, channels: { id: string; platform: string }[]): boolean =>
  id !== "" &&
  membersFromRows(form.senders, channels).length > 0 &&
  form.senders.every((row) => row.channelId !== "" && row.senderId.trim() !== "");

export const editorResult = (
  id: string,
  form: EditorForm,
  channels: { id: string; platform: string }[],
): SenderGroup => ({
  id,
  name: form.name.trim() || null,
  senders: membersFromRows(form.senders, channels),
  builtin: false,
});

export const groupUsageCount = (
  groupId: string,
  bots: { channel_binding?: { sender_group_ids?: string[] } | null }[],
): number =>
  bots.filter(
    (bot) => bot.channel_binding && normalizeBindingGroupIds(bot.channel_binding.sender_group_ids).includes(groupId),
  ).length;

export const toggleGroup = (selected: string[], groupId: string): string[] => {
  if (groupId === ANYONE_GROUP_ID) return [ANYONE_GROUP_ID];
  const current = normalizeBindingGroupIds(selected).filter((id) => id !== ANYONE_GROUP_ID);
  const next = current.includes(groupId) ? current.filter((id) => id !== groupId) : [...current, groupId];
  return next.length > 0 ? next : [ANYONE_GROUP_ID];
};

// The selected ids that name no group the store knows: deleted since, or never made here.
export const unknownGroupIds = (selected: string[], groups: SenderGroup[]): string[] => {
  const ids = normalizeBindingGroupIds(selected);
  if (ids.includes(ANYONE_GROUP_ID)) return [];
  return ids.filter((id) => !groups.some((g) => g.id === id));
};

// A selection without "anyone" admits only members of known groups, so unknown ones never read as "Anyone".
export const pickerLabel = (selected: string[], groups: SenderGroup[]): string => {
  const ids = normalizeBindingGroupIds(selected);
  if (ids.includes(ANYONE_GROUP_ID)) return "Anyone";
  const known = ids.map((id) => groups.find((g) => g.id === id)).filter((g): g is SenderGroup => Boolean(g));
  if (known.length === 0) return NO_GROUPS_LEFT;
  const label = known.length === 1 ? senderGroupDisplayName(known[0]) : `${known.length} groups`;
  const unknown = ids.length - known.length;
  return unknown > 0 ? `${label} + ${unknown} unknown` : label;
};

// A member without a label reads as its sender id and where it writes from, not as the stored
// identity with the channel's id in it.
export const memberName = (member: SenderGroupMember, channels: { id: string; name: string }[] = []): string => {
  if (member.label?.trim()) return senderDisplayName(member);
  const row = memberToRow(member, "");
  if (!row.channelId) return senderDisplayName(member);
  const platform = member.id.split(":")[0];
  const channel = channels.find((c) => c.id === row.channelId);
  return `${row.senderId} on ${channel?.name ?? platformLabel(platform)}`;
};

export const groupMembersLine = (group: SenderGroup, channels: { id: string; name: string }[] = []): string => {
  if (group.builtin) return "Anyone in the bound chat can message the bot.";
  if (group.senders.length === 0) return "No senders";
  const names = group.senders
    .slice(0, 3)
    .map((m) => memberName(m, channels))
    .join(", ");
  const more = group.senders.length - 3;
  return more > 0 ? `${names} +${more} more` : names;
};
