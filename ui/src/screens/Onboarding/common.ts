import { PLATFORMS, platformInfo, platformRequiresToken, type Platform } from "@/bots/platformCatalogue";
import { providerTypes, type ProviderType } from "@/providers/catalogue";
import { labelsInWords, pairsByCode } from "@/bridge/chatPlatforms";

export const localModelCatalogue = [
  { id: "gemma4:latest", label: "Gemma 4", context: "128K", size: "9.6 GB" },
  { id: "qwen3.5:latest", label: "Qwen 3.5", context: "256K", size: "6.6 GB" },
  { id: "llama3.2:latest", label: "Llama 3.2", context: "128K", size: "2.0 GB" },
  { id: "granite4:latest", label: "Granite 4", context: "128K", size: "2.1 GB" },
  { id: "cogito:latest", label: "Cogito", context: "128K", size: "4.9 GB" },
  { id: "devstral-small-2:latest", label: "Devstral Small 2", context: "384K", size: "15 GB" },
  { id: "glm-4.7-flash:latest", label: "GLM 4.7 Flash", context: "198K", size: "19 GB" },
];

export const LOCAL_ENDPOINTS = [
  { name: "Ollama", baseUrl: "http://localhost:11434", kind: "Local inference" },
  { name: "Vaxo", baseUrl: "http://localhost:11964", kind: "Local AI" },
];

// The backend names the default service by its loopback address; both forms denote port 11434.
export const isDefaultOllama = (endpoint: string): boolean => {
  try {
    const url = new URL(endpoint);
    return ["localhost", "127.0.0.1", "[::1]"].includes(url.hostname) && (url.port || "80") === "11434";
  } catch {
    return false;
  }
};

export const serviceDescription = (kind: string, count: number): string =>
  `${kind} · ${count} ${count === 1 ? "model" : "models"} available`;

// True when the control that had the focus went away, leaving it to the page.
export const focusLost = () => document.activeElement === null || document.activeElement === document.body;

// At most `room` characters of `text`, cut after a whole word.
const wordsWithin = (text: string, room: number): string => {
  if (text.length <= room) return text;
  const space = text.lastIndexOf(" ", room);
  return `${text.slice(0, space > 0 ? space : room).replace(/[\s,;:(]+$/, "")}…`;
};

const FAILURE_ROOM = 160;

// A failure short enough to read in a line, its reason (what follows the address, else the last
// colon) kept whole and the words before it shortened.
export const shortFailure = (failure: string): string => {
  const text = failure.trim().replace(/\.+$/, "");
  if (text.length <= FAILURE_ROOM) return text;
  const afterAddress = text.indexOf("): ");
  const at = afterAddress >= 0 ? afterAddress + 1 : text.lastIndexOf(": ");
  if (at <= 0) return wordsWithin(text, FAILURE_ROOM);
  const reason = wordsWithin(text.slice(at + 2), FAILURE_ROOM / 2);
  return `${wordsWithin(text.slice(0, at), FAILURE_ROOM - reason.length - 2)}: ${reason}`;
};

// The text shown when a cloud key check fails.
export const cloudErrorText = (failure: string): string =>
  failure.includes("401") || failure.toLowerCase().includes("auth")
    ? "Invalid API key. You can fix it or continue anyway."
    : `Connection failed: ${shortFailure(failure)}. You can retry or continue anyway.`;

// The key store's refusal: null for any other failure. A keyring's refusal (its unlock prompt
// dismissed, or left locked) is told in words after the backend's first ones; another refusal,
// such as a damaged key file, as the backend said it. Adding anyway would only ask the same store
// again, so the wizard offers no way around either.
const KEY_STORE_REFUSED = "Failed to write to the credential store";
const KEYRING_SAID = /\/org\/freedesktop\/secrets|prompt|dismiss|locked|cancel/i;
export const keyStoreFailureText = (failure: string): string | null => {
  if (!failure.startsWith(KEY_STORE_REFUSED)) return null;
  return KEYRING_SAID.test(failure)
    ? `${KEY_STORE_REFUSED}: the system keyring did not save the API key. Its unlock prompt was cancelled or it is locked. Unlock the keyring when it asks, then press Connect again.`
    : failure;
};

export interface CloudChoice {
  key: string;
  label: string;
  subtitle: string;
  type: ProviderType;
}

// The wizard's cloud cards: each family the catalogue gives a card, then any OpenAI-compatible endpoint.
export const CLOUD_CHOICES: readonly CloudChoice[] = [
  ...providerTypes.flatMap(({ type, label, wizard }) =>
    wizard ? [{ key: type, label, subtitle: wizard.subtitle, type }] : [],
  ),
  { key: "compatible", label: "OpenAI Compatible", subtitle: "Custom endpoint", type: "openai" },
];

// The channel the channel step adds: the platform's default name, and the token only where one is needed.
export const channelStepInput = (
  platform: Platform,
  token: string,
): { name: string; platform: Platform; token?: string } => {
  const name = platformInfo(platform)?.defaultName ?? "Channel";
  return platformRequiresToken(platform) ? { name, platform, token: token.trim() } : { name, platform };
};

export const channelStepCanConnect = (platform: Platform, token: string, busy: boolean): boolean =>
  !busy && (!platformRequiresToken(platform) || token.trim() !== "");

export const channelStepButton = (platform: Platform, hasCode: boolean): string =>
  pairsByCode(platform) ? (hasCode ? "Waiting for scan..." : "Show QR Code") : "Connect";

// The chat services this build can connect, in words: "Discord, Telegram, or WhatsApp", "Discord or Telegram".
export const connectablePlatformsText = (unavailable: ReadonlySet<Platform>): string => {
  return labelsInWords(
    PLATFORMS.filter((p) => !unavailable.has(p)),
    "or",
  );
};
