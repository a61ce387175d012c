import { pairsByCode, platformRequiresToken, platformSupportsTriggerWord } from "@/bots/platformCatalogue";
import type { ChannelItem } from "@/bots/botStore";

export interface ChannelFormValues {
  name: string;
  platform: string;
  token: string;
  triggerWord: string;
}

export const channelFormValid = (form: ChannelFormValues): boolean =>
  form.name.trim() !== "" && (!platformRequiresToken(form.platform) || form.token.trim() !== "");

// What the form hands on: trimmed values, empty optional fields left out.
export const channelFormOutput = (
  form: ChannelFormValues,
): { name: string; platform: string; token?: string; triggerWord?: string } => {
  const out: { name: string; platform: string; token?: string; triggerWord?: string } = {
    name: form.name.trim(),
    platform: form.platform,
  };
  if (form.token.trim()) out.token = form.token.trim();
  if (form.triggerWord.trim()) out.triggerWord = form.triggerWord.trim();
  return out;
};

export const showsTriggerWord = (platform: string): boolean => platformSupportsTriggerWord(platform);

const waitsForQr = (channel: ChannelItem): boolean =>
  pairsByCode(channel.platform) && channel.pending && !channel.connected && !channel.error;

export const channelStatusLine = (channel: ChannelItem): string | null => {
  if (channel.connected && channel.botName) return `@${channel.botName}`;
  if (waitsForQr(channel)) return "Waiting for WhatsApp QR...";
  return null;
};

export const connectButton = (channel: ChannelItem, busy: boolean): { label: string; disabled: boolean } => {
  const working = busy || channel.pending;
  const label = waitsForQr(channel) ? "Waiting for QR..." : working ? "Connecting..." : "Connect";
  return { label, disabled: working || (platformRequiresToken(channel.platform) && !channel.token) };
};

// Telegram refuses a token it does not know with "Unauthorized" and a mistyped one with "Not Found";
// the user learns what to do about it after Telegram's own word. A request that never reached
// Telegram (no network, a name that does not resolve, a timeout) is told as such, not in the HTTP
// client's words.
export const channelFailureText = (platform: string, failure: string): string => {
  const said = failure.trim();
  if (platform === "telegram" && (said === "Unauthorized" || said === "Not Found")) {
    return `${said}: Telegram did not accept this bot token. Copy the whole token that @BotFather gave you and try again.`;
  }
  if (platform === "telegram" && said.startsWith("Failed to connect to Telegram:")) {
    return "Could not reach Telegram. Check that this computer is connected to the internet and try again.";
  }
  return failure;
};
