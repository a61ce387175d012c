import { platformLabel } from "./platformCatalogue";
import { ANYONE_GROUP_ID, normalizeBindingGroupIds, senderGroupDisplayName, type SenderGroup } from "./senderGroups";
import type { BotInfo } from "./botStore";

export interface BotSummary {
  model?: string;
  runtime: string;
  web: string;
  workspace: string;
  workspaceDetail?: string;
  channel: string;
  access?: string;
}

const lastFolder = (path: string): string => {
  const parts = path
    .replace(/\\/g, "/")
    .split("/")
    .filter((p) => p);
  return parts.length > 0 ? parts[parts.length - 1] : path;
};

export const NO_GROUPS_LEFT = "Nobody: its sender groups were deleted";

export const botSummary = (
  bot: BotInfo,
  providers: { id: string; name: string }[],
  groups: SenderGroup[],
): BotSummary => {
  let model: string | undefined;
  if (bot.model) {
    const short = bot.model.slice(bot.model.lastIndexOf("/") + 1);
    const provider = providers.find((p) => p.id === bot.provider_id);
    model = provider ? `${provider.name} · ${short}` : short;
  }
  const runtime =
    bot.runtime_id === "container"
      ? bot.container_network_enabled
        ? "Container · Online"
        : "Container · Offline"
      : "Host";
  const path = bot.workspace_path || "";
  const workspace = !path
    ? "No workspace"
    : path.replace(/\\/g, "/").endsWith(`/workspaces/${bot.id}`)
      ? "Managed"
      : lastFolder(path);
  const binding = bot.channel_binding;
  let access: string | undefined;
  if (binding) {
    const ids = normalizeBindingGroupIds(binding.sender_group_ids);
    if (ids.length === 1 && ids[0] === ANYONE_GROUP_ID) {
      access = "Anyone";
    } else if (!ids.some((id) => id === ANYONE_GROUP_ID || groups.some((g) => g.id === id))) {
      // The backend admits nobody through groups it does not know.
      access = NO_GROUPS_LEFT;
    } else {
      const names = ids.map((id) => {
        const group = groups.find((g) => g.id === id);
        return group ? senderGroupDisplayName(group) : id;
      });
      access = names.length <= 2 ? names.join(", ") : `${names[0]}, ${names[1]} +${names.length - 2}`;
    }
  }
  return {
    model,
    runtime,
    web: bot.web_access_enabled ? "On" : "Off",
    workspace,
    workspaceDetail: path || undefined,
    channel: binding ? platformLabel(binding.platform) : "Not connected",
    access,
  };
};

export const botDisplayName = (bot: BotInfo, botNames: Record<string, string>): string =>
  botNames[bot.id] || (bot.workspace_path ? lastFolder(bot.workspace_path) : "") || "Untitled";

export const isBotActive = (status: string): boolean =>
  status === "starting" || status === "processing" || status === "ready";

// Why a bot cannot answer yet, as its row says; null when it can.
export const botSetupProblem = (
  bot: { provider_id?: string | null; model?: string | null },
  providers: { id: string }[],
): "Needs a provider" | "Needs a model" | null => {
  if (bot.provider_id && !providers.some((p) => p.id === bot.provider_id)) return "Needs a provider";
  if (!bot.provider_id || !bot.model) return "Needs a model";
  return null;
};

// Whether the channel a bot is bound to is still there (saved, or connected by the bot tool server).
export const botChannelGone = (bot: BotInfo, channelIds: Iterable<string>): boolean => {
  const id = bot.channel_binding?.channel_id;
  return Boolean(id) && ![...channelIds].includes(id!);
};
