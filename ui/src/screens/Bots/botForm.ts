import { isPlatform, pairsByCode } from "@/bridge/chatPlatforms";
import { platformLabel, withChatIdPrefix, withoutChatIdPrefix } from "@/bots/platformCatalogue";
import { ANYONE_GROUP_ID, normalizeBindingGroupIds } from "@/bots/senderGroups";
import type { BotInfo, ChannelItem, CreateBotParams, InboundMessage } from "@/bots/botStore";

export type WorkspaceMode = "managed" | "custom";
export type Runtime = "host" | "container";
export type WizardStep = "channel" | "model" | "workspace" | "access" | "review";

export const WIZARD_STEPS: { step: WizardStep; label: string; title: string; description: string }[] = [
  {
    step: "channel",
    label: "Channel",
    title: "Connect a channel",
    description: "Pick the channel this bot listens to.",
  },
  { step: "model", label: "Model", title: "Choose a model", description: "Pick the provider and model." },
  {
    step: "workspace",
    label: "Workspace",
    title: "Set up its workspace",
    description: "Choose where it works and how it runs.",
  },
  { step: "access", label: "Access", title: "Choose who can reach it", description: "Pick who can message this bot." },
  { step: "review", label: "Review", title: "Review", description: "Check the setup before you create it." },
];

export interface BotForm {
  name: string;
  instructions: string;
  workspaceMode: WorkspaceMode;
  folderPath: string;
  runtime: Runtime;
  shell: boolean;
  shellTouched: boolean;
  network: boolean;
  web: boolean;
  webTouched: boolean;
  providerId: string;
  model: string;
  channelId: string;
  platform: string;
  chatId: string;
  triggerWord: string;
  senderGroupIds: string[];
}

export interface BotFormValues {
  name?: string;
  workspacePath?: string;
  customInstructions: string | null;
  channelId: string;
  runtimeId: Runtime;
  shellAccessEnabled: boolean;
  containerNetworkEnabled: boolean;
  webAccessEnabled: boolean;
  providerId: string;
  model: string;
  channelPlatform: string;
  channelChatId: string;
  triggerWord: string | null;
  senderGroupIds: string[];
}

// A managed workspace is the folder the backend made for this bot id.
export const isManagedWorkspace = (path: string | null | undefined, botId: string): boolean =>
  Boolean(path) && path!.replace(/\\/g, "/").endsWith(`/workspaces/${botId}`);

export const newBotForm = (channels: ChannelItem[]): BotForm => {
  const only = channels.length === 1 ? channels[0] : null;
  return {
    name: "",
    instructions: "",
    workspaceMode: "managed",
    folderPath: "",
    runtime: "host",
    shell: false,
    shellTouched: false,
    network: false,
    web: false,
    webTouched: false,
    providerId: "",
    model: "",
    channelId: only?.id ?? "",
    platform: only?.platform ?? "",
    chatId: "",
    triggerWord: "",
    senderGroupIds: [ANYONE_GROUP_ID],
  };
};

export const editBotForm = (bot: BotInfo, savedName: string | undefined, channels: ChannelItem[]): BotForm => {
  const binding = bot.channel_binding ?? null;
  const managed = !bot.workspace_path || isManagedWorkspace(bot.workspace_path, bot.id);
  const channel = binding
    ? (channels.find((c) => c.id === binding.channel_id) ?? channels.find((c) => c.platform === binding.platform))
    : undefined;
  return {
    name: savedName ?? "",
    instructions: bot.custom_instructions ?? "",
    workspaceMode: managed ? "managed" : "custom",
    folderPath: managed ? "" : (bot.workspace_path ?? ""),
    runtime: bot.runtime_id === "container" ? "container" : "host",
    shell: bot.shell_access_enabled,
    shellTouched: true,
    network: bot.container_network_enabled,
    web: bot.web_access_enabled,
    webTouched: true,
    providerId: bot.provider_id ?? "",
    model: bot.model ?? "",
    channelId: channel?.id ?? "",
    platform: binding?.platform ?? "",
    chatId: binding ? withoutChatIdPrefix(binding.platform, binding.chat_id) : "",
    triggerWord: binding?.trigger_word ?? "",
    senderGroupIds: normalizeBindingGroupIds(binding?.sender_group_ids),
  };
};

// Fields that change together: a choice of channel, runtime or model moves its whole group.
const FIELD_GROUPS: (keyof BotForm)[][] = [
  ["name"],
  ["instructions"],
  ["workspaceMode", "folderPath"],
  ["runtime", "shell", "shellTouched", "network", "web", "webTouched"],
  ["providerId", "model"],
  ["channelId", "platform", "chatId"],
  ["triggerWord"],
  ["senderGroupIds"],
];

export const changedFields = (before: BotForm, after: BotForm): (keyof BotForm)[] =>
  (Object.keys(after) as (keyof BotForm)[]).filter((key) => before[key] !== after[key]);

// Whether saving `after` would change what `before` saves: the fields' bookkeeping aside, and the
// groups compared by content.
export const formChanged = (before: BotForm, after: BotForm): boolean =>
  changedFields(before, after).some((key) =>
    key === "shellTouched" || key === "webTouched"
      ? false
      : key === "senderGroupIds"
        ? before.senderGroupIds.join("\n") !== after.senderGroupIds.join("\n")
        : true,
  );

// The form an opening fills in, with every group the user changed meanwhile kept as shown.
export const keepUserChanges = (filled: BotForm, shown: BotForm, changed: ReadonlySet<keyof BotForm>): BotForm => {
  const next = { ...filled } as Record<keyof BotForm, unknown>;
  for (const group of FIELD_GROUPS) {
    if (group.some((key) => changed.has(key))) for (const key of group) next[key] = shown[key];
  }
  return next as unknown as BotForm;
};

export const platformInUse = (form: BotForm, channels: ChannelItem[]): string =>
  channels.find((c) => c.id === form.channelId)?.platform ?? form.platform;

export const webForcedOff = (form: BotForm): boolean => form.runtime === "container" && !form.network;

// Untouched switches follow the runtime: a container gets a terminal, and web as far as its network allows.
export const chooseRuntime = (form: BotForm, runtime: Runtime): BotForm => ({
  ...form,
  runtime,
  shell: form.shellTouched ? form.shell : runtime === "container",
  web: form.webTouched ? form.web : runtime === "container" ? form.network : false,
});

export const chooseNetwork = (form: BotForm, network: boolean): BotForm => ({
  ...form,
  network,
  web: form.webTouched ? form.web : network,
});

export const chooseShell = (form: BotForm, shell: boolean): BotForm => ({ ...form, shell, shellTouched: true });

export const chooseWeb = (form: BotForm, web: boolean): BotForm => ({ ...form, web, webTouched: true });

export const chooseChannel = (form: BotForm, channel: ChannelItem | undefined): BotForm => ({
  ...form,
  channelId: channel?.id ?? "",
  platform: channel?.platform ?? "",
  chatId: channel && pairsByCode(channel.platform) ? "" : form.chatId,
});

export const workspaceValid = (form: BotForm): boolean =>
  form.workspaceMode === "managed" || form.folderPath.trim() !== "";

export const channelValid = (form: BotForm, channels: ChannelItem[]): boolean =>
  form.channelId !== "" && platformInUse(form, channels) !== "" && form.chatId.trim() !== "";

export const modelValid = (form: BotForm): boolean => form.providerId !== "" && form.model.trim() !== "";

export const formValid = (form: BotForm, channels: ChannelItem[]): boolean =>
  modelValid(form) && workspaceValid(form) && channelValid(form, channels);

export const stepValid = (step: WizardStep, form: BotForm, channels: ChannelItem[]): boolean => {
  switch (step) {
    case "model":
      return modelValid(form);
    case "workspace":
      return workspaceValid(form);
    case "channel":
      return channelValid(form, channels);
    case "access":
      return true;
    case "review":
      return formValid(form, channels);
  }
};

export const formValues = (form: BotForm, channels: ChannelItem[]): BotFormValues => {
  const name = form.name.trim();
  const folder = form.folderPath.trim();
  const instructions = form.instructions.trim();
  const trigger = form.triggerWord.trim();
  return {
    ...(name ? { name } : {}),
    ...(form.workspaceMode === "custom" ? { workspacePath: folder } : {}),
    customInstructions: instructions || null,
    channelId: form.channelId,
    runtimeId: form.runtime,
    shellAccessEnabled: form.shell,
    containerNetworkEnabled: form.runtime === "container" ? form.network : false,
    webAccessEnabled: webForcedOff(form) ? false : form.web,
    providerId: form.providerId,
    model: form.model.trim(),
    channelPlatform: platformInUse(form, channels),
    channelChatId: form.chatId.trim(),
    triggerWord: trigger || null,
    senderGroupIds: normalizeBindingGroupIds(form.senderGroupIds),
  };
};

export interface SummaryRow {
  row: "Model" | "Workspace" | "Runtime" | "Terminal" | "Web" | "Channel" | "Access";
  value: string;
  description: string;
  step: WizardStep;
}

const shortModel = (model: string): string => model.slice(model.lastIndexOf("/") + 1);

export const summaryRows = (
  form: BotForm,
  channels: ChannelItem[],
  providers: { id: string; name: string }[],
  editedPath?: string | null,
): SummaryRow[] => {
  const provider = providers.find((p) => p.id === form.providerId);
  const model = form.model.trim();
  const platform = platformInUse(form, channels);
  const label = isPlatform(platform) ? platformLabel(platform) : platform || "channel";
  const container = form.runtime === "container";
  const web = webForcedOff(form) ? false : form.web;
  const anyone = normalizeBindingGroupIds(form.senderGroupIds).includes(ANYONE_GROUP_ID);
  const groupCount = normalizeBindingGroupIds(form.senderGroupIds).length;
  return [
    {
      row: "Model",
      value: provider && model ? `${provider.name} · ${shortModel(model)}` : "Not selected",
      description: "",
      step: "model",
    },
    form.workspaceMode === "managed"
      ? {
          row: "Workspace",
          value: "Managed workspace",
          description: editedPath || "Private workspace",
          step: "workspace",
        }
      : {
          row: "Workspace",
          value: form.folderPath.trim() || "Choose a project folder",
          description: form.folderPath.trim()
            ? "Works directly in the selected folder."
            : "Choose the folder this bot should use.",
          step: "workspace",
        },
    container
      ? {
          row: "Runtime",
          value: form.network ? "Container · Network allowed" : "Container · Network blocked",
          description: form.network ? "Can go online." : "Keeps the container offline.",
          step: "workspace",
        }
      : { row: "Runtime", value: "Host", description: "Runs on this device.", step: "workspace" },
    {
      row: "Terminal",
      value: form.shell ? (container ? "In container" : "On this machine") : "Off",
      description: form.shell
        ? container
          ? "Runs terminal commands in the container."
          : "Runs terminal commands on this device."
        : "Uses file tools only.",
      step: "workspace",
    },
    {
      row: "Web",
      value: web ? "On" : "Off",
      description: web
        ? "Can browse the public web."
        : webForcedOff(form)
          ? "Turn on network access first."
          : "No web access.",
      step: "workspace",
    },
    {
      row: "Channel",
      value: label,
      description: form.chatId.trim() ? `${label} · ${form.chatId.trim()}` : `Choose a ${label.toLowerCase()} chat.`,
      step: "channel",
    },
    {
      row: "Access",
      value: anyone ? "Anyone in the chat" : `${groupCount} ${groupCount === 1 ? "sender group" : "sender groups"}`,
      description: anyone ? "No sender filtering" : "Sender filtering enabled",
      step: "access",
    },
  ];
};

// Chats seen on a channel that pairs by a code (its chats are found, not typed), newest first, each once.
export const discoveredChats = (messages: InboundMessage[], channelId: string): { chatId: string; label: string }[] => {
  const out: { chatId: string; label: string }[] = [];
  for (let i = messages.length - 1; i >= 0; i--) {
    const message = messages[i];
    if (!pairsByCode(message.platform) || message.channel_id !== channelId || !message.chat_id) continue;
    const chatId = withoutChatIdPrefix(message.platform ?? "", message.chat_id);
    if (out.some((c) => c.chatId === chatId)) continue;
    const sender = (message.sender_name ?? "").trim() || "Unknown sender";
    out.push({ chatId, label: `${chatId.endsWith("@g.us") ? "Group" : "Direct"}: ${sender} · ${chatId}` });
  }
  return out;
};

// What the application root does with a submitted form: an error for the chat banner, or the request.
export type BotRequest<T> = { error: string } | { params: T; startupName: string | null };

const bindingOf = (values: BotFormValues) => ({
  channel_id: values.channelId,
  platform: values.channelPlatform,
  chat_id: withChatIdPrefix(values.channelPlatform, values.channelChatId),
  trigger_word: values.triggerWord ?? null,
  sender_group_ids: values.senderGroupIds,
});

export const NEEDS_MODEL = "Bots need an explicit provider and model.";
export const NEEDS_CHAT = "Bots need a connected chat.";

export const createBotRequest = (values: BotFormValues): BotRequest<CreateBotParams & { name?: string }> => {
  if (!values.providerId || !values.model) return { error: NEEDS_MODEL };
  if (!values.channelId || !values.channelPlatform || !values.channelChatId) return { error: NEEDS_CHAT };
  const runtime = values.runtimeId ?? "host";
  return {
    startupName: runtime === "container" ? values.name?.trim() || "Bot" : null,
    params: {
      name: values.name,
      workspace_path: values.workspacePath,
      custom_instructions: values.customInstructions ?? null,
      provider_id: values.providerId,
      model: values.model,
      runtime_id: runtime,
      shell_access_enabled: values.shellAccessEnabled,
      container_network_enabled: values.containerNetworkEnabled,
      web_access_enabled: values.webAccessEnabled,
      channel_binding: bindingOf(values),
    },
  };
};

export const saveBotRequest = (
  botId: string,
  values: Partial<BotFormValues> &
    Pick<BotFormValues, "channelId" | "channelPlatform" | "channelChatId" | "senderGroupIds">,
  current: BotInfo | undefined,
  savedName: string | undefined,
): BotRequest<CreateBotParams & { botId: string; name?: string }> => {
  const providerId = values.providerId || current?.provider_id || "";
  const model = values.model || current?.model || "";
  if (!providerId || !model) return { error: NEEDS_MODEL };
  if (!values.channelId || !values.channelPlatform || !values.channelChatId) return { error: NEEDS_CHAT };
  const runtime = values.runtimeId ?? current?.runtime_id ?? "host";
  const network = values.containerNetworkEnabled ?? current?.container_network_enabled ?? false;
  const currentPath = current?.workspace_path ?? null;
  const path = values.workspacePath ?? currentPath;
  const restarts =
    runtime === "container" &&
    (current?.runtime_id !== "container" ||
      network !== (current?.container_network_enabled ?? false) ||
      path !== currentPath);
  return {
    startupName: restarts ? values.name?.trim() || savedName?.trim() || "Bot" : null,
    params: {
      botId,
      name: values.name,
      workspace_path: values.workspacePath,
      custom_instructions: values.customInstructions ?? null,
      provider_id: providerId,
      model,
      runtime_id: runtime,
      shell_access_enabled: values.shellAccessEnabled ?? current?.shell_access_enabled ?? false,
      container_network_enabled: network,
      web_access_enabled: values.webAccessEnabled ?? current?.web_access_enabled ?? false,
      channel_binding: bindingOf(values as BotFormValues),
    },
  };
};
