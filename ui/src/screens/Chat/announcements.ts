import type { ViewMessage } from "@/stores/chatStore";

// What the main view's live region says when a turn ends, and whether the user stopped it.
let stopAsked = false;

// Called by whatever stops a running reply (the Stop button, Escape), before the turn ends.
export const noteStopAsked = () => {
  stopAsked = true;
};

export const takeStopAsked = (): boolean => {
  const asked = stopAsked;
  stopAsked = false;
  return asked;
};

// Long enough to know which reply it is and how it begins; the rest is read in the list.
const EXCERPT = 300;

export const replyEndedWords = (messages: ViewMessage[]): string => {
  const last = messages.at(-1);
  if (!last || last.role !== "assistant") return "Reply finished.";
  const text = last.content.replace(/\s+/g, " ").trim();
  if (!text) return "Reply finished.";
  return `Reply finished: ${text.length > EXCERPT ? `${text.slice(0, EXCERPT)}…` : text}`;
};
