// How each tool call is named on screen: a built-in tool by its descriptor's card, any other by its name.
import { hostTool, PLAIN_CARD, type ToolCard, type ToolIconName } from "@/agent/hostTools";
import type { ToolCallStatus } from "@/stores/conversationStore";

export type { ToolIconName } from "@/agent/hostTools";

const cardOf = (name: string): ToolCard => hostTool(name)?.card ?? PLAIN_CARD;

export const toolIcon = (name: string, inPrompt = false): ToolIconName =>
  cardOf(name).icon ?? (inPrompt ? "shield" : "code");

export const cardSummary = (name: string, input: Record<string, unknown>): string => cardOf(name).summary(input, name);

export const permissionDetail = (name: string, input: Record<string, unknown>): string =>
  cardOf(name).detail(input, name);

export const activityTarget = (name: string, input: Record<string, unknown>): string =>
  cardOf(name).target(input, name);

export const permissionBadge = (name: string): ToolCard["badge"] => cardOf(name).badge;

// "[Alice]: deploy now" shows Alice as a label above "deploy now".
export const splitSenderLabel = (content: string): { label: string | null; text: string } => {
  const m = /^\[([\s\S]*?)\]:\s*/.exec(content);
  return m ? { label: m[1], text: content.slice(m[0].length) } : { label: null, text: content };
};

// The calls that were carried out: not those still waiting, nor those that never started (refused,
// or left waiting for permission when the app closed).
export const ranCalls = (calls: { status: ToolCallStatus }[]): number =>
  calls.filter((call) => call.status !== "pending" && call.status !== "not_run").length;

export const activityHeader = (n: number): string => `Activity (${n} ${n === 1 ? "tool" : "tools"} executed)`;

// Characters that draw nothing, draw as something else, or reorder what follows them: controls
// (but tab and line feed), format characters such as bidi overrides and isolates and zero-width
// joiners, other invisible code points, line and paragraph separators, and spaces other than the
// plain one (a shell splits words on that one alone).
const HIDDEN_CHARACTER = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Zs}\p{Default_Ignorable_Code_Point}]/gu;
const SHOWN_AS_ITSELF = new Set(["\t", "\n", " "]);

const codePointLabel = (character: string) =>
  `‹U+${character.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0")}›`;

// The text with each such character written out as its code point (‹U+202E›), so what is shown
// is what runs, and how many there were.
export const revealHidden = (text: string): { text: string; hidden: number } => {
  let hidden = 0;
  const shown = text.replace(HIDDEN_CHARACTER, (character) => {
    if (SHOWN_AS_ITSELF.has(character)) return character;
    hidden++;
    return codePointLabel(character);
  });
  return { text: shown, hidden };
};
