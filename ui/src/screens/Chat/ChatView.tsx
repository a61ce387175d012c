import { AlertTriangle, Sparkles, X } from "lucide-react";
import { useEffect, useRef, type ReactNode } from "react";
import { IconButton } from "@/components/Button";
import { announce, LiveAnnouncer } from "@/components/LiveAnnouncer";
import type { PendingPermission, ViewMessage } from "@/stores/chatStore";
import { PromptBox } from "../PromptBox/PromptBox";
import type { SlashSkill } from "../PromptBox/common";
import { ActivityPanel } from "./ActivityPanel";
import { noteStopAsked, REPLY_FAILED, replyEndWords, takeStopAsked, WORKING } from "./announcements";
import { loadAssistantMessage, MessageList } from "./MessageList";
import type { PermissionChoice } from "./PermissionPrompt";

export interface ChatViewProps {
  messages: ViewMessage[];
  isStreaming: boolean;
  sendDisabled: boolean;
  sendDisabledReason?: string;
  pendingPermission: PendingPermission | null;
  error: string | null;
  skills: SlashSkill[];
  toolbar: ReactNode;
  // Rejects when the message was not sent: the box gets its text back.
  onSend: (text: string) => Promise<unknown> | void;
  onSendBlocked?: () => void;
  onCancel: () => void;
  onPermissionDecision: (d: PermissionChoice) => void;
  onDismissError: () => void;
  draft?: { load(): Promise<string>; save(text: string): void };
  // Another page is in use: the conversation only shows, and `notice` says so above the box.
  readOnly?: boolean;
  notice?: ReactNode;
}

export const ChatView = (props: ChatViewProps) => {
  const { messages, error } = props;
  // The message renderer stays out of the first paint but is fetched right after it, so the
  // first reply or opened conversation does not wait for it.
  useEffect(() => {
    void loadAssistantMessage().catch(() => undefined);
  }, []);
  // Said politely, once each: the assistant started working, its reply ended (not each piece of it),
  // the user stopped it, an error came.
  const wasStreaming = useRef(props.isStreaming);
  const stopped = useRef(false);
  const latestMessages = useRef(messages);
  latestMessages.current = messages;
  useEffect(() => {
    const was = wasStreaming.current;
    wasStreaming.current = props.isStreaming;
    if (props.isStreaming && !was) {
      takeStopAsked();
      stopped.current = false;
      announce(WORKING);
    } else if (!props.isStreaming && was) {
      stopped.current = takeStopAsked();
      announce(replyEndWords(latestMessages.current.at(-1), stopped.current));
    }
  }, [props.isStreaming]);
  useEffect(() => {
    // A stopped turn ends on the cancelled request's error: the stop was already said.
    if (error && !stopped.current) announce(REPLY_FAILED);
  }, [error]);
  const toolCount = messages.reduce((n, m) => n + (m.toolCalls?.length ?? 0), 0);
  return (
    <div className="flex h-full min-h-0 flex-col">
      <LiveAnnouncer />
      {error && (
        <div
          role="alert"
          className="mx-4 mt-3 flex items-start gap-2 rounded-md border border-destructive/40 bg-destructive/10 px-3 py-2 text-sm text-destructive-ink"
        >
          <AlertTriangle className="mt-0.5 size-4 shrink-0" />
          <span className="min-w-0 flex-1 break-words select-text">{error}</span>
          <IconButton aria-label="Dismiss error" onClick={props.onDismissError}>
            <X className="size-3.5" />
          </IconButton>
        </div>
      )}
      {messages.length === 0 && !error ? (
        <div className="flex min-h-0 flex-1 flex-col items-center justify-center gap-3 px-6 text-center">
          <div className="flex size-[4rem] items-center justify-center rounded-2xl bg-primary/10 text-primary">
            <Sparkles className="size-7" />
          </div>
          <h2 className="text-lg font-semibold">What can I help you build?</h2>
          <p className="max-w-md text-sm text-muted-foreground">
            I can read, write, and edit code, run shell commands, search your codebase, and help you ship faster.
          </p>
        </div>
      ) : (
        <MessageList
          messages={messages}
          isStreaming={props.isStreaming}
          pendingPermission={props.pendingPermission}
          onPermissionDecision={props.onPermissionDecision}
        />
      )}
      {toolCount > 0 && <ActivityPanel messages={messages} />}
      {props.notice}
      <PromptBox
        disabled={props.readOnly}
        onSend={(text) => {
          stopped.current = false;
          return props.onSend(text);
        }}
        onSendBlocked={props.onSendBlocked}
        onCancel={() => {
          noteStopAsked();
          props.onCancel();
        }}
        isStreaming={props.isStreaming}
        sendDisabled={props.sendDisabled}
        sendDisabledReason={props.sendDisabledReason}
        skills={props.skills}
        toolbar={props.toolbar}
        draft={props.draft}
      />
    </div>
  );
};
