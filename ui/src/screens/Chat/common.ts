// How each tool call is named on screen.

export type ToolIconName = "file-text" | "file-output" | "file-pen" | "code" | "folder" | "search" | "shield";

const text = (v: unknown): v is string => typeof v === "string";

export const toolIcon = (name: string, inPrompt = false): ToolIconName => {
  switch (name) {
    case "read_file":
      return "file-text";
    case "write_file":
      return "file-output";
    case "edit_file":
      return "file-pen";
    case "bash":
      return "code";
    case "glob":
      return "folder";
    case "grep":
      return "search";
    default:
      return inPrompt ? "shield" : "code";
  }
};

export const cardSummary = (name: string, input: Record<string, unknown>): string => {
  switch (name) {
    case "read_file":
      return `Read ${String(input.path ?? "")}`;
    case "write_file":
      return `Write ${String(input.path ?? "")}`;
    case "edit_file":
      return `Edit ${String(input.path ?? "")}`;
    case "bash":
      return `$ ${String(input.command ?? "")}`;
    case "glob":
      return `Glob ${String(input.pattern ?? "")}`;
    case "grep":
      return `Grep /${String(input.pattern ?? "")}/`;
    default:
      return name;
  }
};

export const permissionDetail = (name: string, input: Record<string, unknown>): string => {
  switch (name) {
    case "read_file":
    case "write_file":
    case "edit_file":
      return String(input.path ?? "");
    case "bash":
      return String(input.command ?? "");
    case "glob":
      return input.cwd !== undefined
        ? `${String(input.pattern ?? "")} in ${String(input.cwd)}`
        : String(input.pattern ?? "");
    case "grep":
      return `/${String(input.pattern ?? "")}/ in ${String(input.path ?? "")}`;
    default:
      return JSON.stringify(input);
  }
};

export const activityTarget = (name: string, input: Record<string, unknown>): string => {
  switch (name) {
    case "read_file":
    case "write_file":
    case "edit_file":
      return text(input.path) ? input.path : name;
    case "bash":
      return text(input.command) ? input.command : name;
    case "glob":
      return text(input.pattern) ? input.pattern : name;
    case "grep":
      return text(input.pattern) ? `/${input.pattern}/` : name;
    default:
      return name;
  }
};

export const permissionBadge = (name: string): { label: string; tone: "red" | "amber" } | null => {
  if (name === "bash") return { label: "Runs command", tone: "red" };
  if (name === "write_file" || name === "edit_file") return { label: "Modifies files", tone: "amber" };
  return null;
};

// "[Alice]: deploy now" shows Alice as a label above "deploy now".
export const splitSenderLabel = (content: string): { label: string | null; text: string } => {
  const m = /^\[([\s\S]*?)\]:\s*/.exec(content);
  return m ? { label: m[1], text: content.slice(m[0].length) } : { label: null, text: content };
};

export const activityHeader = (n: number): string => `Activity (${n} ${n === 1 ? "tool" : "tools"} executed)`;
