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
  report.status === "failed" ? `Couldn't start ${name}` : report.status === "completed" ? `${name} is ready` : `Starting ${name}`;

// Null means the progress is unknown and the bar pulses.
export const startupBarPercent = (progress: number | null | undefined): number | null =>
  progress === null || progress === undefined ? null : Math.max(8, Math.round(progress * 100));

export const startupStageText = (stage: string): string => stage.replace(/-/g, " ").toUpperCase();
