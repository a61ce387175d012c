import { getSetting } from "@/db/settings";
import { useConversationStore } from "@/stores/conversationStore";
import { useProviderStore } from "@/stores/providerStore";
import { usePageInUse } from "@/stores/pageInUse";
import { useThemeStore } from "@/stores/themeStore";
import { pushMountAllowlist, useSenderGroupStore } from "@/bots/senderGroups";
import { useBotStore } from "@/bots/botStore";

export interface StartupHandlers {
  setFirstRun(value: boolean): void;
  setWorkspace(path: string | null): void;
  // Starts loading the skills for the workspace (none: the personal skills only) without waiting.
  loadSkills(workspace: string | null): void;
}

let started = false;

// The front end's start-up, once per run of the page; a failed step ends it there.
export const appStartup = async (handlers: StartupHandlers): Promise<void> => {
  if (started) return;
  started = true;
  // A page that opens is the one in use; a page opened before it only shows what it had.
  await usePageInUse.getState().claim();
  await useThemeStore.getState().loadSettings();
  await useProviderStore.getState().loadProviders();
  // The backend keeps sender groups and the mount allow-list in memory only; they go before any bot exists.
  await useSenderGroupStore.getState().loadSenderGroups();
  await useSenderGroupStore.getState().syncSenderGroupPolicy({ initial: true });
  await pushMountAllowlist(await getSetting("mount_allowlist"));
  const onboarded = await getSetting("onboarding_complete");
  if (!onboarded && useProviderStore.getState().providers.length === 0) {
    handlers.setFirstRun(true);
    return;
  }
  handlers.setFirstRun(false);
  const workspace = (await getSetting("last_workspace")) || null;
  if (workspace) handlers.setWorkspace(workspace);
  handlers.loadSkills(workspace);
  await useConversationStore.getState().loadConversations();
  await useBotStore.getState().loadBots();
  useBotStore.getState().startListening();
  void useBotStore
    .getState()
    .reconnectChannels()
    .catch(() => undefined);
};

// After the wizard: the stores the main view needs, without restoring a workspace.
export const completeFirstRun = async (): Promise<void> => {
  await useProviderStore.getState().loadProviders();
  await useConversationStore.getState().loadConversations();
  await useBotStore.getState().loadBots();
  useBotStore.getState().startListening();
};
