// The chat platforms the backend can connect, one entry each: the name on the wire, the label people
// read, the prefix of a bound chat's id, whether a bot token connects it, whether it pairs later by a
// code scanned on the phone, and whether its adapter listens for a trigger word. Screens ask these
// rather than comparing names. The bot store's wire, the host tools, the screens' catalogue and the bot form
// read this; the backend keeps its own table, and both sides' tests check theirs against
// src/test/names/platforms.json.

export const PLATFORMS = ["discord", "telegram", "whatsapp"] as const;
export type Platform = (typeof PLATFORMS)[number];

export interface PlatformDescriptor {
  label: string;
  chatIdPrefix: string;
  requiresToken: boolean;
  pairsByCode: boolean;
  takesTriggerWord: boolean;
}

export const platformDescriptors: { readonly [P in Platform]: PlatformDescriptor } = {
  discord: {
    label: "Discord",
    chatIdPrefix: "discord:",
    requiresToken: true,
    pairsByCode: false,
    takesTriggerWord: true,
  },
  telegram: {
    label: "Telegram",
    chatIdPrefix: "tg:",
    requiresToken: true,
    pairsByCode: false,
    takesTriggerWord: false,
  },
  whatsapp: {
    label: "WhatsApp",
    chatIdPrefix: "wa:",
    requiresToken: false,
    pairsByCode: true,
    takesTriggerWord: false,
  },
};

export const isPlatform = (name: string): name is Platform =>
  Object.prototype.hasOwnProperty.call(platformDescriptors, name);

// Whether a platform connects later, once a code is scanned on the phone (false for names not in the table).
export const pairsByCode = (platform: string | null | undefined): boolean =>
  typeof platform === "string" && isPlatform(platform) && platformDescriptors[platform].pairsByCode;

// The platforms that pair by a code, in the table's order.
export const PAIRING_PLATFORMS = PLATFORMS.filter((p) => platformDescriptors[p].pairsByCode);

// The platforms' labels in words: "Discord, Telegram, or WhatsApp", "Discord and Telegram".
export const labelsInWords = (platforms: readonly Platform[], conjunction: "or" | "and"): string => {
  const labels = platforms.map((p) => platformDescriptors[p].label);
  if (labels.length <= 2) return labels.join(` ${conjunction} `);
  return `${labels.slice(0, -1).join(", ")}, ${conjunction} ${labels[labels.length - 1]}`;
};
