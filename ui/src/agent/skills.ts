import { invoke } from "@/bridge";
import { baseName, joinPath, normalizeSlashes } from "./paths";

export interface Skill {
  name: string;
  description: string;
  userInvocable: boolean;
  disableModelInvocation: boolean;
  argumentHint?: string;
  body: string;
  dirPath: string;
  source: "personal" | "project";
}

interface ToolResult {
  success: boolean;
  output: string;
}

// Undoes the "{n}\t" numbering that reads add, and nothing else, so tab-indented text survives.
export const stripLineNumbers = (text: string): string =>
  text
    .split("\n")
    .map((line) => line.replace(/^\s*\d+\t/, ""))
    .join("\n");

const unquote = (value: string): string => value.replace(/^["']/, "").replace(/["']$/, "");

export const parseSkillFile = (text: string, dirPath: string, source: Skill["source"]): Skill => {
  const folderName = baseName(dirPath) || "unknown";
  const fallback: Skill = {
    name: folderName,
    description: "",
    userInvocable: true,
    disableModelInvocation: false,
    body: text.trim(),
    dirPath,
    source,
  };
  const open = /^---\r?\n/.exec(text);
  if (!open) return fallback;
  const close = /^---\r?\n/m;
  const rest = text.slice(open[0].length);
  const end = close.exec(rest);
  if (!end) return fallback;
  const frontMatter = rest.slice(0, end.index);
  const body = rest.slice(end.index + end[0].length);
  const fields = new Map<string, string>();
  for (const line of frontMatter.split(/\r?\n/)) {
    const colon = line.indexOf(":");
    if (colon < 0) continue;
    fields.set(line.slice(0, colon).trim(), unquote(line.slice(colon + 1).trim()));
  }
  const skill: Skill = {
    name: fields.get("name") || folderName,
    description: fields.get("description") ?? "",
    userInvocable: fields.get("user-invocable") !== "false",
    disableModelInvocation: fields.get("disable-model-invocation") === "true",
    body: body.trim(),
    dirPath,
    source,
  };
  const hint = fields.get("argument-hint");
  if (hint !== undefined) skill.argumentHint = hint;
  return skill;
};

// A project's skill files are listed and read only where they land inside its workspace: a
// repository's link to a file elsewhere (a token in the home folder) is left out.
const loadFolder = async (folder: string, source: Skill["source"], workspace?: string): Promise<Skill[]> => {
  const listing = await invoke<ToolResult>(
    "tool_glob",
    workspace ? { pattern: "*/SKILL.md", cwd: folder, workspace } : { pattern: "*/SKILL.md", cwd: folder },
  );
  if (!listing?.success) return [];
  const skills: Skill[] = [];
  for (const line of listing.output.split("\n")) {
    const relative = line.trim();
    if (!relative) continue;
    const filePath = joinPath(folder, relative);
    const dirPath = normalizeSlashes(filePath).replace(/\/SKILL\.md$/i, "");
    try {
      const read = await invoke<ToolResult>(
        "tool_read_file",
        workspace ? { path: filePath, workspace } : { path: filePath },
      );
      if (!read?.success) continue;
      skills.push(parseSkillFile(stripLineNumbers(read.output), dirPath, source));
    } catch {
      // An unreadable skill is left out; the others still load.
    }
  }
  return skills;
};

const skillsListeners = new Set<() => void>();
// Called when a skill was installed, so whatever lists the skills reads them again.
export const onSkillsChanged = (listener: () => void): (() => void) => {
  skillsListeners.add(listener);
  return () => void skillsListeners.delete(listener);
};
export const skillsChanged = (): void => {
  for (const listener of [...skillsListeners]) listener();
};

export const loadSkills = async (workspacePath?: string | null): Promise<Skill[]> => {
  let personal: Skill[] = [];
  try {
    const home = await invoke<string | null>("get_home_dir");
    if (home) personal = await loadFolder(joinPath(home, ".vaxotrel/skills"), "personal");
  } catch {
    personal = [];
  }
  let project: Skill[] = [];
  if (workspacePath) {
    try {
      project = await loadFolder(joinPath(workspacePath, ".vaxotrel/skills"), "project", workspacePath);
    } catch {
      project = [];
    }
  }
  return [...personal, ...project];
};

// A whole message of the form "/name" or "/name args" on one line.
export const parseSlashInvocation = (message: string): { name: string; args: string } | null => {
  const match = /^\/(\S+)(?:[^\S\r\n]+([^\r\n]*))?$/.exec(message);
  return match ? { name: match[1], args: match[2] ?? "" } : null;
};

export const expandSkillInvocation = (body: string, argumentText: string): string => {
  const words = argumentText.split(/\s+/).filter(Boolean);
  // Replacer functions keep "$&" and friends in the arguments literal.
  let out = body.replace(
    /\$ARGUMENTS\[(\d+):([^\]]+)\]/g,
    (_m, n: string, fallback: string) => words[Number(n)] ?? fallback,
  );
  out = out.replace(/\$ARGUMENTS\[(\d+)\]/g, (_m, n: string) => words[Number(n)] ?? "");
  out = out.replace(/\$ARGUMENTS/g, () => argumentText);
  for (let k = 0; k < words.length; k++) out = out.split(`$${k}`).join(words[k]);
  return out;
};

// Replaces a slash command by the instructions of the first user-invocable skill of that name.
export const applySkillInvocation = (message: string, skills: Skill[]): string => {
  const invocation = parseSlashInvocation(message);
  if (!invocation) return message;
  const skill = skills.find((s) => s.name === invocation.name && s.userInvocable);
  return skill ? expandSkillInvocation(skill.body, invocation.args.trim()) : message;
};
