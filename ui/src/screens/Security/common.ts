import type { MountAllowlistSetting, MountRoot } from "@/bots/senderGroups";

export const rootDescription = (root: MountRoot): string =>
  root.path === "*"
    ? "Any folder, except the private names below."
    : root.readWrite
      ? "Read and write access."
      : "Read-only access.";

// A typed folder becomes a read-write root; blanks are ignored, repeats are not checked.
export const addRoot = (list: MountAllowlistSetting, typed: string): MountAllowlistSetting | null => {
  const path = typed.trim();
  return path ? { ...list, allowedRoots: [...list.allowedRoots, { path, readWrite: true, description: "" }] } : null;
};

export const removeRoot = (list: MountAllowlistSetting, index: number): MountAllowlistSetting => ({
  ...list,
  allowedRoots: list.allowedRoots.filter((_, i) => i !== index),
});

// A typed pattern is added once; blanks and repeats change nothing.
export const addPattern = (list: MountAllowlistSetting, typed: string): MountAllowlistSetting | null => {
  const pattern = typed.trim();
  return pattern && !list.blockedPatterns.includes(pattern)
    ? { ...list, blockedPatterns: [...list.blockedPatterns, pattern] }
    : null;
};

export const removePattern = (list: MountAllowlistSetting, pattern: string): MountAllowlistSetting => ({
  ...list,
  blockedPatterns: list.blockedPatterns.filter((p) => p !== pattern),
});
