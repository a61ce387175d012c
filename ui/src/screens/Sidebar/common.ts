import { decodeToolCalls, INTERRUPTED_REPLY, isInterrupted, listMessages } from "@/stores/conversationStore";

export interface SidebarRow {
  id: string;
  title: string;
  updatedAt: Date;
  botId: string | null;
  // A turn of the conversation waits for the user to allow a tool call.
  waiting?: boolean;
}

export const DATE_GROUPS = ["Today", "Yesterday", "Past 7 days", "Past 30 days", "Older"] as const;
export type DateGroup = (typeof DATE_GROUPS)[number];

// The database writes "YYYY-MM-DD HH:MM:SS" in UTC; rows show it read as a local date and time.
export const parseStoredTime = (text: string): Date => {
  const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})/.exec(text);
  if (!m) return new Date(Number.NaN);
  return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]), Number(m[6]));
};

const midnightDaysAgo = (now: Date, days: number): Date =>
  new Date(now.getFullYear(), now.getMonth(), now.getDate() - days);

export const dateGroupOf = (date: Date, now: Date): DateGroup => {
  if (date >= midnightDaysAgo(now, 0)) return "Today";
  if (date >= midnightDaysAgo(now, 1)) return "Yesterday";
  if (date >= midnightDaysAgo(now, 7)) return "Past 7 days";
  if (date >= midnightDaysAgo(now, 30)) return "Past 30 days";
  return "Older";
};

// The titles lower-cased once per list, so that a key typed in the search only compares texts.
export const titleIndex = <T extends { title: string }>(rows: T[]): ((search: string) => T[]) => {
  const lowered = rows.map((row) => row.title.toLowerCase());
  return (search) => {
    if (search.trim() === "") return rows;
    const needle = search.toLowerCase();
    return rows.filter((_, i) => lowered[i].includes(needle));
  };
};

export const filterRows = <T extends { title: string }>(rows: T[], search: string): T[] => titleIndex(rows)(search);

// Groups in their fixed order, only those holding rows; rows keep their incoming order.
export const groupRows = <T extends { updatedAt: Date }>(rows: T[], now: Date): { label: DateGroup; rows: T[] }[] => {
  const groups = new Map<DateGroup, T[]>();
  for (const row of rows) {
    const label = dateGroupOf(row.updatedAt, now);
    const group = groups.get(label);
    if (group) group.push(row);
    else groups.set(label, [row]);
  }
  return DATE_GROUPS.filter((label) => groups.has(label)).map((label) => ({ label, rows: groups.get(label)! }));
};

const toolTarget = (input: Record<string, unknown> | undefined): string => {
  if (input && input.path !== undefined && input.path !== null) return String(input.path);
  if (input && input.command !== undefined && input.command !== null) return String(input.command);
  return JSON.stringify(input ?? {});
};

export const exportText = (
  title: string,
  messages: { role: string; content: string; tool_calls: string | null; metadata?: string | null }[],
): string => {
  const lines: string[] = [`# ${title}`, ""];
  for (const message of messages) {
    if (message.role === "user") lines.push("## User", "", message.content, "");
    else if (message.role === "assistant") {
      lines.push("## Assistant", "", message.content, "");
      for (const call of decodeToolCalls(message.tool_calls))
        lines.push(`> **${call.name}**: ${toolTarget(call.input)}`, "");
      // A reply cut off when the app or its page closed reads as such in the file too.
      if (isInterrupted(message.metadata)) lines.push(`_${INTERRUPTED_REPLY}_`, "");
    }
    lines.push("---", "");
  }
  return lines.join("\n");
};

// The Markdown document of one conversation, its messages in sequence order.
export const conversationExport = async (conversationId: string, title: string): Promise<string> =>
  exportText(title, await listMessages(conversationId));

// A file name from a title: no path separators, control characters or leading dots.
export const exportFileName = (title: string): string => {
  const cleaned = title
    // eslint-disable-next-line no-control-regex -- control characters are what this strips
    .replace(/[/\\\u0000-\u001f\u007f]/g, "")
    .replace(/^[.\s]+/, "")
    .trim();
  return `${cleaned || "conversation"}.md`;
};
