import { getSetting } from "@/stores/settings";
import { useConversationStore } from "@/stores/conversationStore";
import { useProviderStore } from "@/stores/providerStore";
import { useThemeStore } from "@/stores/themeStore";
import { loadSkills, type Skill } from "@/agent/skills";

export interface StartupHandlers {
  setFirstRun(value: boolean): void;
  setWorkspace(path: string | null): void;
  setSkills(skills: Skill[], forWorkspace: string | null): void;
}

let started = false;

// The front end's start-up, once per run of the page; a failed step ends it there.
export const appStartup = async (handlers: StartupHandlers): Promise<void> => {
  if (started) return;
  started = true;
  await useThemeStore.getState().loadSettings();
  await useProviderStore.getState().loadProviders();
  const onboarded = (await getSetting<boolean>("onboarding_complete")) === true;
  if (!onboarded && useProviderStore.getState().providers.length === 0) {
    handlers.setFirstRun(true);
    return;
  }
  handlers.setFirstRun(false);
  const workspace = await getSetting<string>("last_workspace");
  if (typeof workspace === "string" && workspace) handlers.setWorkspace(workspace);
  const forWorkspace = typeof workspace === "string" && workspace ? workspace : null;
  void loadSkills(forWorkspace).then((skills) => handlers.setSkills(skills, forWorkspace));
  await useConversationStore.getState().loadConversations();
};

// After the wizard: the stores the main view needs, without restoring a workspace.
export const completeFirstRun = async (): Promise<void> => {
  await useProviderStore.getState().loadProviders();
  await useConversationStore.getState().loadConversations();
};
