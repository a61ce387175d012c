import { isPlatform, platformDescriptors, type Platform, type PlatformDescriptor } from "@/bridge/chatPlatforms";

export { PLATFORMS, pairsByCode, type Platform } from "@/bridge/chatPlatforms";

// Names an icon of the app's icon set; the screens draw it (emoji need a font many machines lack).
export type PlatformIconName = "hash" | "message-circle" | "smartphone";

// The screens' words for each platform, on top of its descriptor.
export interface PlatformInfo extends PlatformDescriptor {
  icon: PlatformIconName;
  tokenLabel?: string;
  tokenHint: string;
  defaultName: string;
  chatIdPlaceholder: string;
  senderIdHint: string;
  onboardingHint: string;
  onboardingInstructions: string[];
}

const DISCORD_PORTAL = "discord.com/developers/applications";

export const platformCatalogue: Record<Platform, PlatformInfo> = {
  discord: {
    ...platformDescriptors.discord,
    icon: "hash",
    tokenLabel: "Bot Token",
    tokenHint: `${DISCORD_PORTAL} → Bot → Token`,
    defaultName: "Discord Bot",
    chatIdPlaceholder: "Channel ID (right-click → Copy Channel ID)",
    senderIdHint: "Right-click user → Copy User ID",
    onboardingHint: "Connect a bot to respond in Discord channels",
    onboardingInstructions: [
      `Go to ${DISCORD_PORTAL} → New Application`,
      "Bot → Reset Token → copy it",
      "Enable Message Content intent",
      "OAuth2 → URL Generator → bot scope → invite to server",
    ],
  },
  telegram: {
    ...platformDescriptors.telegram,
    icon: "message-circle",
    tokenLabel: "Bot Token",
    tokenHint: "@BotFather → /newbot → copy token",
    defaultName: "Telegram Bot",
    chatIdPlaceholder: "Chat ID (send /chatid to the bot)",
    senderIdHint: "Telegram user ID (numeric)",
    onboardingHint: "Create a bot via @BotFather and connect it",
    onboardingInstructions: [
      "Open Telegram → message @BotFather",
      "Send /newbot and follow the prompts",
      "Copy the token it gives you",
    ],
  },
  whatsapp: {
    ...platformDescriptors.whatsapp,
    icon: "smartphone",
    tokenHint: "Scan QR code after connecting",
    defaultName: "WhatsApp",
    chatIdPlaceholder: "Chat JID",
    senderIdHint: "Phone number / JID",
    onboardingHint: "Scan a QR code to connect your WhatsApp",
    onboardingInstructions: [
      "Click Show QR Code below",
      "Scan the QR code with WhatsApp on your phone",
      "Messages will be relayed to VaxoTrel",
    ],
  },
};

export const platformInfo = (platform: string): PlatformInfo | undefined =>
  isPlatform(platform) ? platformCatalogue[platform] : undefined;
export const platformLabel = (platform: string): string => platformInfo(platform)?.label ?? platform;
export const platformChatIdPlaceholder = (platform: string): string =>
  platformInfo(platform)?.chatIdPlaceholder ?? "Chat ID";
export const platformRequiresToken = (platform: string): boolean => platformInfo(platform)?.requiresToken ?? true;
export const platformSupportsTriggerWord = (platform: string): boolean =>
  platformInfo(platform)?.takesTriggerWord ?? false;

export const withChatIdPrefix = (platform: string, chatId: string): string => {
  const trimmed = chatId.trim();
  if (!isPlatform(platform)) return trimmed;
  const prefix = platformDescriptors[platform].chatIdPrefix;
  return trimmed.startsWith(prefix) ? trimmed : `${prefix}${trimmed}`;
};

export const withoutChatIdPrefix = (platform: string, chatId: string): string => {
  const trimmed = chatId.trim();
  if (!isPlatform(platform)) return trimmed;
  const prefix = platformDescriptors[platform].chatIdPrefix;
  return trimmed.startsWith(prefix) ? trimmed.slice(prefix.length) : trimmed;
};
