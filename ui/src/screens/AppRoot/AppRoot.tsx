import * as Tooltip from "@radix-ui/react-tooltip";
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState, type ComponentType } from "react";
import { errorText, onBackendGone, type GoneReason } from "@/bridge";
import { save as saveDialog } from "@/bridge/dialog";
import { writeTextFile } from "@/bridge/fs";
import { isWindowKeyFree } from "@/components/windowKeys";
import { ModelPicker } from "@/components/ModelPicker/ModelPicker";
import { applySkillInvocation, onSkillsChanged, type Skill } from "@/agent/skills";
import { useChatStore } from "@/stores/chatStore";
import { messageDraft } from "@/stores/messageDraft";
import { pageInUse, usePageInUse } from "@/stores/pageInUse";
import { plainFailure } from "@/stores/plainFailure";
import {
  findConversation,
  readConversation,
  searchConversations,
  toConversation,
  updateConversation,
  useConversationStore,
  type Conversation,
} from "@/stores/conversationStore";
import { useProviderStore } from "@/stores/providerStore";
import { setSetting } from "@/db/settings";
import { AppShell } from "../AppShell/TitleBar";
import { ChatView } from "../Chat/ChatView";
import { WorkspacePicker } from "../PromptBox/PromptBox";
import { focusMessageField } from "../PromptBox/messageFocus";
import { ConversationSidebar } from "../Sidebar/ConversationSidebar";
import { conversationExport, exportFileName, parseStoredTime } from "../Sidebar/common";
import { installBotProcessor } from "@/bots/botProcessor";
import { useBotScreens } from "../Bots/BotScreens";
import { shortcutFor } from "./shortcuts";
import { createSkillsFollower } from "./skillsFollower";
import { noteStopAsked } from "../Chat/announcements";
import { BackendGone, unsentDraft } from "./BackendGone";
import { IN_USE_ELSEWHERE, InUseElsewhere } from "./InUseElsewhere";
import { appStartup, completeFirstRun } from "./startup";
import { StartupFailure } from "./StartupFailure";
import { StartupScreen } from "./StartupScreen";
import type { SettingsTab } from "../Settings/common";

const SettingsDialog = lazy(() => import("../Settings/SettingsDialog"));
// Fetched when start-up decides on a first run; the start-up screen stays until it is there. It
// is not drawn through a suspense boundary: React holds back what a boundary reveals for up to
// 300 ms after its fallback showed, which kept the wizard from the window that long after it arrived.
type Wizard = ComponentType<{ onComplete: () => void }>;
const loadWizard = (): Promise<Wizard> => import("../Onboarding/OnboardingWizard").then((m) => m.default);

// Below this width (CSS pixels) the sidebar folds away.
const NARROW_WINDOW = 640;

const isMac = () => navigator.platform.toUpperCase().includes("MAC");

// A failed action of the main window shows in its error banner, in plain words.
const showFailure = (work: Promise<unknown>): void => {
  work.catch((error: unknown) => useChatStore.getState().setError(plainFailure(error)));
};

// The page is taken back: what another page changed meanwhile is read afresh first, so that the
// page is in use again only once it shows it. An open conversation that was deleted there is
// closed (the unsent text stays in the box).
const takeBack = async (): Promise<void> => {
  useChatStore.getState().clearError();
  await useProviderStore.getState().loadProviders();
  await useConversationStore.getState().loadConversations();
  const conversations = useConversationStore.getState();
  const open = conversations.activeConversationId;
  if (open !== null && !findConversation(conversations, open)) conversations.selectConversation(null);
  else if (open !== null) await useChatStore.getState().loadMessages(open);
  await usePageInUse.getState().claim();
};

const sidebarRow = (c: Conversation, waiting: Set<string>) => ({
  id: c.id,
  title: c.title,
  updatedAt: parseStoredTime(c.updatedAt),
  botId: c.botId,
  waiting: waiting.has(c.id),
});

// The title of a conversation, also one found by a search further down than the rows read.
const readTitle = async (id: string): Promise<string> => {
  const known = findConversation(useConversationStore.getState(), id);
  if (known) return known.title;
  return (await readConversation(id))?.title ?? "Conversation";
};

const exportConversation = async (id: string, title: string) => {
  const text = await conversationExport(id, title);
  const path = await saveDialog({
    defaultPath: exportFileName(title),
    filters: [{ name: "Markdown", extensions: ["md"] }],
  });
  if (!path) return null;
  await writeTextFile(path, text);
  return path;
};

export const AppRoot = () => {
  // The settings panel is mounted with the main view, so its shown tab has read its data before it first opens.
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settingsTab, setSettingsTab] = useState<SettingsTab>("providers");
  const botScreens = useBotScreens({
    openSettings: (tab) => {
      setSettingsTab(tab);
      setSettingsOpen(true);
    },
  });
  const [providerId, setProviderId] = useState("");
  const [model, setModel] = useState("");
  const [workspace, setWorkspace] = useState<string | null>(null);
  const [firstRun, setFirstRun] = useState<boolean | null>(null);
  const [collapsed, setCollapsed] = useState(false);
  // Hiding the sidebar takes its controls out of reach: a focus inside it goes to the message field.
  const collapsedNow = useRef(collapsed);
  collapsedNow.current = collapsed;
  const toggleSidebar = useCallback(() => {
    if (!collapsedNow.current && document.activeElement?.closest("aside")) focusMessageField();
    setCollapsed(!collapsedNow.current);
  }, []);
  // A narrow window (a small screen, or a large zoom) gives the chat the width: the sidebar folds
  // away below NARROW_WINDOW and comes back as it was when the window widens again. Ctrl+B still
  // shows it meanwhile.
  useEffect(() => {
    if (typeof window.matchMedia !== "function") return;
    const narrow = window.matchMedia(`(max-width: ${NARROW_WINDOW - 0.02}px)`);
    let wideChoice = false;
    const follow = () => {
      if (narrow.matches) {
        wideChoice = collapsedNow.current;
        if (!collapsedNow.current) toggleSidebar();
      } else if (collapsedNow.current !== wideChoice) toggleSidebar();
    };
    if (narrow.matches) follow();
    else wideChoice = collapsedNow.current;
    narrow.addEventListener("change", follow);
    return () => narrow.removeEventListener("change", follow);
  }, [toggleSidebar]);
  const [skills, setSkills] = useState<Skill[]>([]);
  const [skillsFollower] = useState(() => createSkillsFollower(setSkills));

  const providers = useProviderStore((s) => s.providers);
  const conversations = useConversationStore((s) => s.conversations);
  const conversationTotal = useConversationStore((s) => s.total);
  const activeRecord = useConversationStore((s) => s.active);
  const conversationsLoaded = useConversationStore((s) => s.isLoaded);
  const activeId = useConversationStore((s) => s.activeConversationId);
  // Each piece of the chat state on its own, so a streamed chunk redraws only what shows messages.
  const messages = useChatStore((s) => s.messages);
  const assistantState = useChatStore((s) => s.assistantState);
  const pendingPermission = useChatStore((s) => s.pendingPermission);
  const chatError = useChatStore((s) => s.error);
  // The conversations whose turn waits for a permission, as one text so that only a change redraws.
  const waitingKey = useChatStore((s) =>
    Object.keys(s.turnStates)
      .filter((id) => s.turnStates[id] === "awaiting_permission")
      .sort()
      .join(" "),
  );

  const provider = providers.find((p) => p.id === providerId) ?? null;
  const canSend = provider !== null && model.trim() !== "";
  const active = activeRecord?.id === activeId ? activeRecord : null;
  const isBotConversation = Boolean(active?.botId);

  // A start-up that fails before the window could show anything says so; a later failure leaves
  // the shown view as it is and stays reported as an unhandled failure.
  const [startupFailure, setStartupFailure] = useState<string | null>(null);
  // Once the app behind the page is gone, the page says so in place of anything that waits on it.
  // The message being written then is kept beside the notice.
  const [gone, setGone] = useState<{ reason: GoneReason; draft: string } | null>(null);
  useEffect(() => onBackendGone((reason) => setGone((was) => ({ reason, draft: was?.draft ?? unsentDraft() }))), []);
  const inUseHere = usePageInUse((s) => s.inUseHere);
  // Another page took over: this one's panels close, and what stays open only shows. Its turns
  // stop as Stop stops them, each reply saved as far as it was shown, so the other page reads it
  // finished (not "Interrupted") and nothing here goes on changing what is saved.
  useEffect(() => {
    if (inUseHere) return;
    setSettingsOpen(false);
    useChatStore.getState().stopAllTurns();
  }, [inUseHere]);
  useEffect(() => {
    installBotProcessor();
    let decided = false;
    const decide = (value: boolean) => {
      decided = true;
      setFirstRun(value);
    };
    appStartup({ setFirstRun: decide, setWorkspace, loadSkills: (path) => skillsFollower.load(path) }).catch(
      (error: unknown) => {
        if (decided) throw error;
        setStartupFailure(errorText(error));
      },
    );
  }, [skillsFollower]);

  const [wizard, setWizard] = useState<{ screen: Wizard } | null>(null);
  useEffect(() => {
    if (firstRun !== true || wizard) return;
    loadWizard().then(
      (screen) => setWizard({ screen }),
      (error: unknown) => setStartupFailure(errorText(error)),
    );
  }, [firstRun, wizard]);

  // Skills follow the workspace once start-up or the first-run wizard has begun following it.
  useEffect(() => skillsFollower.workspaceChanged(workspace), [skillsFollower, workspace]);
  // A skill installed during a chat shows in the "/" menu at once.
  useEffect(() => onSkillsChanged(() => skillsFollower.reload()), [skillsFollower]);

  // Opening another conversation decides the messages and the toolbar's selections. This follows the
  // id, not the record: every reload of the list (after a send, a model choice, a rename) rebuilds the
  // records, and loading the messages again then would drop the reasoning, which is never saved.
  const activeListed = active !== null;
  useEffect(() => {
    const opened = findConversation(useConversationStore.getState(), activeId);
    if (opened) {
      void useChatStore.getState().loadMessages(opened.id);
      setWorkspace(opened.workspacePath);
      setProviderId(opened.providerId ?? "");
      setModel(opened.model ?? "");
    } else {
      useChatStore.getState().clearMessages();
      setWorkspace(null);
      setProviderId("");
      setModel("");
    }
  }, [activeId, activeListed]);

  // A model whose provider was removed is no choice any more: the toolbar asks for one again.
  const providersLoaded = useProviderStore((s) => s.isLoaded);
  if (providerId !== "" && providersLoaded && provider === null) {
    setProviderId("");
    setModel("");
  }

  const newConversation = useCallback(async () => {
    await useConversationStore.getState().createConversation();
    useChatStore.getState().clearMessages();
    focusMessageField();
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!pageInUse()) return;
      const action = shortcutFor(e, isMac());
      // Escape stops the reply only when no panel, dialog, menu or field took it first.
      if (action === "cancel-reply" && !isWindowKeyFree(e)) return;
      if (action && action !== "cancel-reply") e.preventDefault();
      if (action === "new-conversation") showFailure(newConversation());
      else if (action === "open-settings") setSettingsOpen(true);
      else if (action === "toggle-sidebar") toggleSidebar();
      else if (action === "cancel-reply") {
        if (useChatStore.getState().assistantState !== "idle") noteStopAsked();
        useChatStore.getState().cancelStream();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [newConversation, setSettingsOpen, toggleSidebar]);

  const showChooseModel = () =>
    useChatStore.getState().setError("Choose a provider and model before sending a message.");

  const chooseWorkspace = async (path: string) => {
    setWorkspace(path);
    await setSetting("last_workspace", path);
    const current = useConversationStore.getState().activeConversationId;
    if (current) {
      await updateConversation(current, { workspace_path: path });
      await useConversationStore.getState().loadConversations();
    }
  };

  const chooseModel = async (choice: { providerId: string; model: string }) => {
    setProviderId(choice.providerId);
    setModel(choice.model);
    useChatStore.getState().clearError();
    const current = useConversationStore.getState().activeConversationId;
    if (current) {
      await updateConversation(current, { provider_id: choice.providerId, model: choice.model });
      await useConversationStore.getState().loadConversations();
    }
  };

  const send = async (typed: string) => {
    if (!pageInUse()) throw new Error(`${IN_USE_ELSEWHERE}: the message was not sent.`);
    const text = applySkillInvocation(typed, skills);
    if (!provider || model.trim() === "") return showChooseModel();

    const trimmedModel = model.trim();
    let conversationId = useConversationStore.getState().activeConversationId;
    const current = findConversation(useConversationStore.getState(), conversationId);
    if (!conversationId || !current) {
      conversationId = await useConversationStore
        .getState()
        .createConversation({ workspacePath: workspace, providerId: provider.id, model: trimmedModel })
        .catch((error: unknown) => {
          throw new Error(plainFailure(error, "The message was not sent"), { cause: error });
        });
    } else if (
      current.providerId !== provider.id ||
      current.model !== trimmedModel ||
      (current.workspacePath ?? null) !== (workspace ?? null)
    ) {
      await updateConversation(conversationId, {
        workspace_path: workspace,
        provider_id: provider.id,
        model: trimmedModel,
      });
    }
    const sent = await useChatStore
      .getState()
      .sendPrompt({ content: text, conversationId, model: trimmedModel, workspacePath: workspace, provider, skills });
    await useConversationStore.getState().loadConversations();
    // The store said why; the box gets the text back.
    if (!sent) throw new Error(useChatStore.getState().error ?? "The message was not sent.");
  };

  const rows = useMemo(() => {
    const waiting = new Set(waitingKey.split(" "));
    return conversations.map((c) => sidebarRow(c, waiting));
  }, [conversations, waitingKey]);
  // The search asks the database, so that it finds conversations further down than the rows read.
  const search = useCallback(
    async (text: string, limit: number) => {
      const found = await searchConversations(text, limit);
      const waiting = new Set(waitingKey.split(" "));
      return { rows: found.rows.map((row) => sidebarRow(toConversation(row), waiting)), total: found.total };
    },
    [waitingKey],
  );
  const slashSkills = useMemo(
    () =>
      skills
        .filter((s) => s.userInvocable)
        .map((s) => ({ name: s.name, description: s.description, argumentHint: s.argumentHint })),
    [skills],
  );

  // The sidebar and the toolbar are kept as elements while their inputs stay, so streaming skips them.
  const sidebar = useMemo(
    () => (
      <ConversationSidebar
        conversations={rows}
        total={conversationTotal}
        onNeedMore={() =>
          void useConversationStore
            .getState()
            .loadMore()
            .catch(() => undefined)
        }
        searchConversations={search}
        loading={!conversationsLoaded}
        activeConversationId={activeId}
        onSelectConversation={(id) => useConversationStore.getState().selectConversation(id)}
        onNewConversation={() => showFailure(newConversation())}
        onRenameConversation={(id, title) => showFailure(useConversationStore.getState().renameConversation(id, title))}
        onDeleteConversation={(id) => showFailure(useConversationStore.getState().deleteConversation(id))}
        onExportConversation={(id) => {
          const saved = readTitle(id).then((title) => exportConversation(id, title));
          showFailure(saved);
          return saved;
        }}
      />
    ),
    [rows, conversationTotal, search, conversationsLoaded, activeId, newConversation],
  );
  const toolbar = useMemo(
    () => (
      <>
        <WorkspacePicker workspace={workspace} onSelect={(path) => showFailure(chooseWorkspace(path))} />
        {!isBotConversation && (
          <>
            <span className="h-4 w-px bg-border" />
            <ModelPicker
              providers={providers}
              selectedProviderId={providerId}
              selectedModel={model}
              onSelect={(c) => showFailure(chooseModel(c))}
              placeholder="Choose model"
              variant="compact"
              focusAfterChoice={focusMessageField}
            />
          </>
        )}
      </>
    ),
    // The choose handlers read only stores and setters, so these inputs decide the element.
    [workspace, isBotConversation, providers, providerId, model],
  );

  if (gone !== null) return <BackendGone reason={gone.reason} messages={messages} draft={gone.draft} />;
  if (startupFailure !== null) return <StartupFailure failure={startupFailure} />;
  if (firstRun === null) return <StartupScreen />;
  if (firstRun) {
    if (!wizard) return <StartupScreen />;
    const OnboardingWizard = wizard.screen;
    return (
      <OnboardingWizard
        onComplete={() => {
          setFirstRun(false);
          focusMessageField();
          // No skills until a workspace is chosen; from then on they follow it.
          skillsFollower.followFrom(workspace);
          void completeFirstRun();
        }}
      />
    );
  }

  return (
    <Tooltip.Provider delayDuration={0}>
      <AppShell
        readOnly={!inUseHere}
        sidebarCollapsed={collapsed}
        onToggleSidebar={toggleSidebar}
        onOpenSettings={() => setSettingsOpen(true)}
        assistantState={assistantState}
        botsSlot={botScreens.popover}
        sidebar={sidebar}
      >
        <ChatView
          messages={messages}
          isStreaming={assistantState !== "idle"}
          sendDisabled={!canSend}
          pendingPermission={pendingPermission}
          error={chatError}
          skills={slashSkills}
          toolbar={toolbar}
          onSend={(text) => {
            const sending = send(text);
            showFailure(sending);
            return sending;
          }}
          draft={messageDraft}
          readOnly={!inUseHere}
          notice={inUseHere ? null : <InUseElsewhere onTakeBack={takeBack} />}
          onSendBlocked={showChooseModel}
          onCancel={() => useChatStore.getState().cancelStream()}
          onPermissionDecision={(d) => useChatStore.getState().resolvePermission(d)}
          onDismissError={() => useChatStore.getState().clearError()}
        />
      </AppShell>
      <Suspense fallback={null}>
        <SettingsDialog
          open={settingsOpen}
          onOpenChange={setSettingsOpen}
          tab={settingsTab}
          onTabChange={setSettingsTab}
        />
      </Suspense>
      {botScreens.overlays}
    </Tooltip.Provider>
  );
};
