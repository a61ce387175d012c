import { isBotActive, type BotSummary } from "@/bots/botSummary";

export interface BotStartupReport {
  bot_id: string;
  stage: string;
  progress?: number | null;
  message: string;
  status: "running" | "completed" | "failed";
}

export const startupName = (pendingName: string | null | undefined, savedName: string | undefined): string =>
  (pendingName ?? savedName ?? "").trim() || "Bot";

export const startupTitle = (report: BotStartupReport, name: string): string =>
  report.status === "failed"
    ? `Couldn't start ${name}`
    : report.status === "completed"
      ? `${name} is ready`
      : `Starting ${name}`;

// Null means the progress is unknown and the bar pulses.
export const startupBarPercent = (progress: number | null | undefined): number | null =>
  progress === null || progress === undefined ? null : Math.max(8, Math.round(progress * 100));

export const startupStageText = (stage: string): string => stage.replace(/-/g, " ").toUpperCase();

export const REMOVE_AFTER_STOP_MS = 300;

// An active bot is stopped first and deleted a moment later; any other goes at once.
export const removeBot = (
  bot: { id: string; status: string },
  actions: { stop: (id: string) => unknown; remove: (id: string) => unknown },
  later: (run: () => void, ms: number) => unknown = setTimeout,
): void => {
  if (isBotActive(bot.status)) {
    actions.stop(bot.id);
    later(() => actions.remove(bot.id), REMOVE_AFTER_STOP_MS);
  } else {
    actions.remove(bot.id);
  }
};

export const botTooltipLines = (summary: BotSummary): string[] => [
  ...(summary.model ? [summary.model] : []),
  ...(summary.workspace !== "No workspace" ? [`Workspace: ${summary.workspace}`] : []),
  ...(summary.runtime !== "Host" ? [summary.runtime] : []),
  `Web: ${summary.web}`,
  ...(summary.access ? [`Access: ${summary.access}`] : []),
];

// What stands in the way of a bot answering, as its row says it; null when nothing does.
export interface BotHindrance {
  problem: string | null;
  channelGone: boolean;
}

export const botRowLine = (
  bot: { status: string; channel_binding?: unknown },
  summary: BotSummary,
  hindrance: BotHindrance = { problem: null, channelGone: false },
): string =>
  bot.status === "starting"
    ? "Starting container"
    : bot.status === "stopped"
      ? "Stopped"
      : hindrance.channelGone
        ? "Channel removed"
        : hindrance.problem
          ? hindrance.problem
          : bot.channel_binding
            ? summary.channel
            : "Not connected";

// A stopped or failed bot can be started again.
export const canStartBot = (status: string): boolean => status === "stopped" || status === "error";
