import * as Dialog from "@radix-ui/react-dialog";
import { AlertTriangle, Box, Check } from "lucide-react";
import { useEffect } from "react";
import { Button } from "@/components/Button";
import { useBotStore } from "@/bots/botStore";
import { startupBarPercent, startupName, startupStageText, startupTitle, type BotStartupReport } from "./common";

const CLOSE_AFTER_READY_MS = 800;

// Follows a container bot's start-up reports until it is ready or has failed.
export const BotStartupDialog = ({ pendingName, onDismiss }: { pendingName: string | null; onDismiss: () => void }) => {
  const report = useBotStore((s) => s.botStartupProgress) as BotStartupReport | null;
  const savedName = useBotStore((s) => (report ? s.botNames[report.bot_id] : undefined));
  const dismiss = () => {
    // Closed while it starts: the start goes on, and the bot's row follows it.
    if (report?.status === "running") useBotStore.getState().hideBotStartup(report.bot_id);
    else useBotStore.getState().clearBotStartupProgress();
    onDismiss();
  };
  useEffect(() => {
    if (report?.status !== "completed") return;
    const timer = setTimeout(dismiss, CLOSE_AFTER_READY_MS);
    return () => clearTimeout(timer);
    // A newer report replaces the object and restarts the wait.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- dismiss is remade each render; only a new report restarts the wait
  }, [report]);
  if (!report) return null;
  const name = startupName(pendingName, savedName);
  const percent = startupBarPercent(report.progress);
  return (
    <Dialog.Root open onOpenChange={(open) => !open && dismiss()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/30" />
        <Dialog.Content className="fixed top-1/2 left-1/2 z-50 w-[380px] -translate-x-1/2 -translate-y-1/2 rounded-lg border border-border bg-background p-5 text-foreground shadow-xl">
          <div className="flex items-center gap-2">
            {report.status === "failed" ? (
              <AlertTriangle className="size-4 text-destructive" />
            ) : report.status === "completed" ? (
              <Check className="size-4 text-green-600" />
            ) : (
              <Box className="size-4 text-primary" />
            )}
            <Dialog.Title className="text-sm font-semibold">{startupTitle(report, name)}</Dialog.Title>
          </div>
          <Dialog.Description className="mt-2 text-xs text-muted-foreground">{report.message}</Dialog.Description>
          <div className="mt-3 h-1.5 overflow-hidden rounded bg-muted">
            {percent === null ? (
              <div className="h-full w-2/5 animate-pulse bg-primary" />
            ) : (
              <div className="h-full bg-primary" style={{ width: `${percent}%` }} />
            )}
          </div>
          <div className="mt-1 text-[10px] tracking-wide text-muted-foreground">
            {startupStageText(report.stage ?? "")}
          </div>
          {report.status === "running" && (
            <p className="mt-3 text-xs text-muted-foreground">You can close this; the bot keeps starting.</p>
          )}
          {report.status !== "completed" && (
            <div className="mt-3 flex justify-end">
              <Button onClick={dismiss}>Close</Button>
            </div>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
};
