import { lazy, Suspense, useCallback, useEffect, useState } from "react";
import { errorText } from "@/bridge";
import { useBotStore, type BotInfo } from "@/bots/botStore";
import { useChatStore } from "@/stores/chatStore";
import { BotStartupDialog } from "./BotStartupDialog";
import { BotReadyToast, BotsPopover } from "./BotsPopover";
import { createBotRequest, saveBotRequest, type BotFormValues } from "./botForm";
import type { SettingsTab } from "../Settings/common";

const BotConfigDialog = lazy(() => import("./BotConfigDialog"));

const READY_TOAST_MS = 3200;
const CONTAINER_TOAST_DELAY_MS = 850;

// The bot dialog, the bots popover and the bot notices, with the state the application root keeps for them.
export const useBotScreens = ({ openSettings }: { openSettings: (tab: SettingsTab) => void }) => {
  const bots = useBotStore((s) => s.bots);
  const botNames = useBotStore((s) => s.botNames);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [editingBot, setEditingBot] = useState<BotInfo | null>(null);
  const [pendingName, setPendingName] = useState<string | null>(null);
  const [toast, setToast] = useState<{ name: string; serial: number } | null>(null);

  // A new name restarts the wait.
  useEffect(() => {
    if (!toast) return;
    const timer = setTimeout(() => setToast(null), READY_TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);
  const showToast = useCallback((name: string) => setToast((t) => ({ name, serial: (t?.serial ?? 0) + 1 })), []);

  const openDialog = (bot: BotInfo | null) => {
    setEditingBot(bot);
    setDialogOpen(true);
  };
  // The dialog was opened from the bots popover, which closed: when the dialog closes (Escape,
  // Cancel, Create Bot, Save Changes), the focus goes back to the title bar's Bots button.
  const botsButton = () => document.querySelector<HTMLElement>("[data-bots-button]");

  const createBot = async (values: BotFormValues) => {
    const request = createBotRequest(values);
    if ("error" in request) return useChatStore.getState().setError(request.error);
    if (request.startupName) setPendingName(request.startupName);
    try {
      await useBotStore.getState().createBot(request.params);
      const name = values.name?.trim() || "New bot";
      if (values.runtimeId === "container") setTimeout(() => showToast(name), CONTAINER_TOAST_DELAY_MS);
      else showToast(name);
    } catch (error) {
      useChatStore.getState().setError(errorText(error));
    }
  };

  const saveBot = async (botId: string, values: BotFormValues) => {
    const store = useBotStore.getState();
    const request = saveBotRequest(
      botId,
      values,
      store.bots.find((b) => b.id === botId),
      store.botNames[botId],
    );
    if ("error" in request) return useChatStore.getState().setError(request.error);
    if (request.startupName) setPendingName(request.startupName);
    try {
      await store.updateBotConfig(request.params);
    } catch (error) {
      useChatStore.getState().setError(errorText(error));
    }
  };

  // A stop or a removal that fails shows in the window's error banner, as a failed create does.
  const report = (error: unknown) => useChatStore.getState().setError(errorText(error));

  const popover = (
    <BotsPopover
      bots={bots}
      botNames={botNames}
      onCreateBot={() => openDialog(null)}
      onEditBot={(bot) => openDialog(bot)}
      onStopBot={(id) => void useBotStore.getState().stopBot(id).catch(report)}
      onStartBot={(id) => void useBotStore.getState().startBot(id).catch(report)}
      onDeleteBot={(id) => void useBotStore.getState().deleteBot(id).catch(report)}
      // The greeting sits where the popover opens: the open popover shows the new bot itself.
      onOpenChange={(open) => open && setToast(null)}
    />
  );

  const overlays = (
    <>
      <Suspense fallback={null}>
        <BotConfigDialog
          open={dialogOpen}
          onOpenChange={setDialogOpen}
          focusAfterClose={botsButton}
          onOpenSettings={(tab) => {
            setDialogOpen(false);
            openSettings(tab ?? "providers");
          }}
          // Both catch their failures and show them in the error banner.
          onCreateBot={(values) => void createBot(values)}
          editingBot={editingBot}
          editingBotName={editingBot ? botNames[editingBot.id] : undefined}
          onSaveBot={(id, values) => void saveBot(id, values)}
        />
      </Suspense>
      <BotStartupDialog pendingName={pendingName} onDismiss={() => setPendingName(null)} />
      {toast && <BotReadyToast key={toast.serial} name={toast.name} />}
    </>
  );

  return { popover, overlays };
};
