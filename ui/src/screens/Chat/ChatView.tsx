import { Activity, AlertTriangle, Check, ChevronRight, Sparkles, Square, X } from "lucide-react";
import {
  lazy,
  memo,
  Suspense,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type ReactNode,
} from "react";
import { Button, IconButton } from "@/components/Button";
import { permissionHost } from "@/agent/permissions";
import { claimWindowKey, isWindowKeyFree } from "@/components/windowKeys";
import type { PendingPermission, ViewMessage } from "@/stores/chatStore";
import type { ToolCallRecord } from "@/stores/conversationStore";
import { PromptBox } from "../PromptBox/PromptBox";
import type { SlashSkill } from "../PromptBox/common";
import {
  activityHeader,
  activityTarget,
  cardSummary,
  permissionBadge,
  permissionDetail,
  splitSenderLabel,
} from "./common";
import { Spinner, StatusMark, ToolIcon } from "./icons";

// Once its module is here, rows draw the message at once instead of suspending for a turn.
let LoadedAssistantMessage: (typeof import("./AssistantMessage"))["default"] | null = null;
const loadAssistantMessage = () =>
  import("./AssistantMessage").then((module) => {
    LoadedAssistantMessage = module.default;
    return module;
  });
const LazyAssistantMessage = lazy(loadAssistantMessage);

export type PermissionChoice = "allow" | "always_allow" | "deny";

export const UserMessage = memo(({ content }: { content: string }) => {
  const { label, text } = splitSenderLabel(content);
  return (
    <div className="flex flex-col items-end">
      {label !== null && <span className="mb-1 text-xs text-muted-foreground">{label}</span>}
      <div className="max-w-[80%] rounded-lg bg-secondary px-3 py-2 text-sm whitespace-pre-wrap text-secondary-foreground select-text">
        {text}
      </div>
    </div>
  );
});

// An output of more lines than this is drawn a box's height at a time, unwrapped, so that opening
// its card lays out a few dozen lines rather than all of them.
const LINES_DRAWN_WHOLE = 200;
const OUTPUT_LINE_HEIGHT = 16;
const OUTPUT_BOX_HEIGHT = 300;
// Lines drawn above and below the box's view, so that a scroll shows drawn lines at once.
const OUTPUT_OVERSCAN = 40;

const ToolOutput = ({ text }: { text: string }) => {
  const lines = useMemo(() => text.split("\n"), [text]);
  const widest = useMemo(() => lines.reduce((most, line) => Math.max(most, line.length), 0), [lines]);
  const [top, setTop] = useState(0);
  if (lines.length <= LINES_DRAWN_WHOLE)
    return (
      <pre tabIndex={0} className="max-h-[300px] overflow-auto font-mono whitespace-pre-wrap select-text">
        {text}
      </pre>
    );
  const first = Math.max(0, Math.floor(top / OUTPUT_LINE_HEIGHT) - OUTPUT_OVERSCAN);
  const last = Math.min(lines.length, Math.ceil((top + OUTPUT_BOX_HEIGHT) / OUTPUT_LINE_HEIGHT) + OUTPUT_OVERSCAN);
  return (
    <pre
      tabIndex={0}
      data-testid="tool-output"
      onScroll={(e) => setTop(e.currentTarget.scrollTop)}
      className="overflow-auto font-mono whitespace-pre select-text"
      style={{ height: OUTPUT_BOX_HEIGHT, lineHeight: `${OUTPUT_LINE_HEIGHT}px` }}
    >
      <div className="relative" style={{ height: lines.length * OUTPUT_LINE_HEIGHT, minWidth: `${widest}ch` }}>
        <div className="absolute inset-x-0" style={{ top: first * OUTPUT_LINE_HEIGHT }}>
          {lines.slice(first, last).join("\n")}
        </div>
      </div>
    </pre>
  );
};

export const ToolCallCard = memo(({ call }: { call: ToolCallRecord }) => {
  const [open, setOpen] = useState(false);
  const input = call.input ?? {};
  const showDiff =
    call.name === "edit_file" &&
    typeof input.path === "string" &&
    typeof input.old_text === "string" &&
    typeof input.new_text === "string";
  return (
    <div
      className="ml-[2.5rem] rounded-md border border-border bg-card text-card-foreground"
      data-testid="tool-call-card"
    >
      <button
        type="button"
        aria-expanded={open}
        className="flex w-full items-center gap-2 px-2.5 py-1.5 text-left"
        onClick={() => setOpen(!open)}
      >
        <ChevronRight className={`size-3 shrink-0 transition-transform ${open ? "rotate-90" : ""}`} />
        <ToolIcon name={call.name} />
        <span className="min-w-0 flex-1 truncate font-mono text-xs">{cardSummary(call.name, input)}</span>
        <StatusMark status={call.status} />
      </button>
      {open && (
        <div className="space-y-2 border-t border-border px-2.5 py-2 text-xs">
          {!showDiff && (
            <pre
              aria-label="Call input"
              tabIndex={0}
              className="max-h-[300px] overflow-auto font-mono [overflow-wrap:anywhere] whitespace-pre-wrap text-muted-foreground select-text"
            >
              {permissionDetail(call.name, input)}
            </pre>
          )}
          {showDiff && (
            <div className="font-mono">
              <div className="mb-1 text-muted-foreground">{String(input.path)}</div>
              {String(input.old_text)
                .split("\n")
                .map((line, i) => (
                  <div key={`o${i}`} className="bg-red-500/10 whitespace-pre-wrap">
                    -{line}
                  </div>
                ))}
              {String(input.new_text)
                .split("\n")
                .map((line, i) => (
                  <div key={`n${i}`} className="bg-green-500/10 whitespace-pre-wrap">
                    +{line}
                  </div>
                ))}
            </div>
          )}
          {call.result !== undefined && <ToolOutput text={call.result} />}
        </div>
      )}
    </div>
  );
});

// The whole of what a call will run or touch, wrapped at any character so nothing hides past the
// edge; past a few lines it scrolls, by pointer or, once focused, by keyboard, and says so.
const PermissionDetail = ({ text }: { text: string }) => {
  const box = useRef<HTMLDivElement>(null);
  const [overflows, setOverflows] = useState(false);
  useLayoutEffect(() => {
    const element = box.current;
    if (!element) return;
    const measure = () => setOverflows(element.scrollHeight > element.clientHeight + 1);
    measure();
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    observer?.observe(element);
    return () => observer?.disconnect();
  }, [text]);
  return (
    <>
      <div
        ref={box}
        role="region"
        aria-label="What the call runs or touches"
        tabIndex={overflows ? 0 : undefined}
        data-testid="permission-detail"
        className="mt-1 max-h-[12rem] overflow-auto font-mono text-xs [overflow-wrap:anywhere] whitespace-pre-wrap text-muted-foreground select-text focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none"
      >
        {text}
      </div>
      {overflows && (
        <div className="mt-1 text-[0.7rem] text-muted-foreground">
          Scroll to read all {text.length.toLocaleString()} characters before you decide.
        </div>
      )}
    </>
  );
};

export const PermissionPrompt = ({
  toolCall,
  onDecision,
}: {
  toolCall: { id: string; name: string; input: Record<string, unknown> };
  onDecision: (d: PermissionChoice) => void;
}) => {
  // The window's Enter and Escape decide while nothing else has the key; the buttons do what they say.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.key !== "Enter" && e.key !== "Escape") || !isWindowKeyFree(e)) return;
      claimWindowKey(e);
      // Command or Control, whichever is held, on every platform.
      if (e.key === "Escape") onDecision("deny");
      else onDecision(e.metaKey || e.ctrlKey ? "always_allow" : "allow");
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onDecision]);
  // The prompt takes the focus when it appears, on Allow: Enter allows, Tab then Enter denies.
  const allow = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    allow.current?.focus({ preventScroll: true });
  }, [toolCall.id]);
  // Enter on a button decides that button's choice at once (with Command or Control on Allow,
  // remembered), rather than leaving it to the key's click, which not every modifier gives.
  const buttonKey = (choice: PermissionChoice) => (e: ReactKeyboardEvent<HTMLButtonElement>) => {
    if (e.key !== "Enter") return;
    e.preventDefault();
    onDecision(choice === "allow" && (e.metaKey || e.ctrlKey) ? "always_allow" : choice);
  };
  const badge = permissionBadge(toolCall.name);
  const host = permissionHost(toolCall);
  const detail = permissionDetail(toolCall.name, toolCall.input ?? {});
  return (
    <div
      role="alertdialog"
      aria-label="Permission needed"
      className="rounded-lg border border-amber-500/40 bg-amber-500/10 p-3"
    >
      <div className="flex items-start gap-3">
        <div className="flex size-[2.25rem] shrink-0 items-center justify-center rounded-md bg-amber-500/20 text-amber-600">
          <ToolIcon name={toolCall.name} inPrompt className="size-4" />
        </div>
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-2 text-sm font-medium">
            {toolCall.name.replace(/_/g, " ")}
            {badge && (
              <span
                className={`rounded px-1.5 py-0.5 text-[0.65rem] ${badge.tone === "red" ? "bg-red-500/15 text-red-700 dark:text-red-300" : "bg-amber-500/20 text-amber-800 dark:text-amber-300"}`}
              >
                {badge.label}
              </span>
            )}
          </div>
          <PermissionDetail text={detail} />
          {host !== null && (
            <div className="mt-1 text-xs break-all text-muted-foreground">
              Sends to <span className="font-mono text-foreground">{host}</span>
            </div>
          )}
        </div>
      </div>
      <div className="mt-3 flex flex-wrap justify-end gap-2">
        <Button variant="quiet" onClick={() => onDecision("deny")} onKeyDown={buttonKey("deny")}>
          Deny
        </Button>
        <Button variant="secondary" onClick={() => onDecision("always_allow")} onKeyDown={buttonKey("always_allow")}>
          {host === null ? "Always" : "Always for this host"}
        </Button>
        <Button ref={allow} variant="primary" onClick={() => onDecision("allow")} onKeyDown={buttonKey("allow")}>
          {host === null ? "Allow" : "Allow once"}
        </Button>
      </div>
    </div>
  );
};

export const ActivityPanel = ({ messages }: { messages: ViewMessage[] }) => {
  const [open, setOpen] = useState(false);
  const calls = messages.flatMap((m) => m.toolCalls ?? []);
  return (
    <div className="mx-auto w-full max-w-[48rem] px-4">
      <button
        type="button"
        aria-expanded={open}
        className="flex items-center gap-1.5 py-1 text-xs text-muted-foreground"
        onClick={() => setOpen(!open)}
      >
        <ChevronRight className={`size-3 transition-transform ${open ? "rotate-90" : ""}`} />
        <Activity className="size-3" />
        {activityHeader(calls.filter((call) => call.status !== "pending").length)}
      </button>
      {open && (
        <ol className="max-h-40 space-y-0.5 overflow-y-auto pb-1 text-xs">
          {calls.map((call, i) => (
            <li key={`${call.id}-${i}`} className="flex items-center gap-2">
              <span className="w-5 text-right text-muted-foreground">{i + 1}</span>
              <ToolIcon name={call.name} className="size-3" />
              <span>{call.name}</span>
              <span className="min-w-0 flex-1 truncate text-muted-foreground">
                {activityTarget(call.name, call.input ?? {})}
              </span>
              {call.status === "completed" && <Check className="size-3 text-green-500" />}
              {call.status === "failed" && <X className="size-3 text-red-500" />}
              {call.status === "executing" && <Spinner className="size-3 text-amber-500" />}
              {call.status === "stopped" && (
                <Square aria-label="stopped" className="size-3 fill-current text-muted-foreground" />
              )}
            </li>
          ))}
        </ol>
      )}
    </div>
  );
};

const ThinkingIndicator = () => (
  <div className="flex items-center gap-2 text-xs text-muted-foreground" data-testid="thinking">
    {[0, 150, 300].map((delay) => (
      <span
        key={delay}
        className="size-1.5 animate-bounce rounded-full bg-primary/60"
        style={{ animationDelay: `${delay}ms` }}
      />
    ))}
    Thinking...
  </div>
);

export const showThinking = (messages: ViewMessage[], isStreaming: boolean): boolean => {
  if (!isStreaming) return false;
  const last = messages[messages.length - 1];
  return !last || last.role === "user" || (last.role === "assistant" && last.content === "");
};

const Row = memo(({ message, streaming }: { message: ViewMessage; streaming: boolean }) =>
  message.role === "user" ? (
    <UserMessage content={message.content} />
  ) : (
    <div className="flex flex-col gap-2" data-testid="assistant-message">
      {LoadedAssistantMessage ? (
        <LoadedAssistantMessage content={message.content} reasoning={message.reasoning} isStreaming={streaming} />
      ) : (
        <Suspense fallback={<div className="text-sm text-muted-foreground">Loading message…</div>}>
          <LazyAssistantMessage content={message.content} reasoning={message.reasoning} isStreaming={streaming} />
        </Suspense>
      )}
      {(message.toolCalls ?? []).map((call, i) => (
        <ToolCallCard key={`${call.id}-${i}`} call={call} />
      ))}
      {message.interrupted && (
        <p className="ml-[2.5rem] text-xs text-muted-foreground" data-testid="reply-interrupted">
          Interrupted: the app or its page closed before this reply was finished.
        </p>
      )}
    </div>
  ),
);

// The list counts as scrolled away while its content reaches more than this below the view.
const AWAY_PX = 80;
// Keys that scroll the list when the focus is not in a text field.
const SCROLL_KEYS = new Set(["ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End", " "]);
// A scroll this soon after a wheel turn, a swipe or a key press belongs to that gesture (smooth
// scrolling and fling go on after the input itself).
const USER_SCROLL_MS = 1000;
const isTextEntry = (target: EventTarget | null) =>
  target instanceof HTMLElement &&
  (target.isContentEditable ||
    target.tagName === "INPUT" ||
    target.tagName === "TEXTAREA" ||
    target.tagName === "SELECT");

// A long conversation opens with its last messages drawn; older ones are added in pages as the user scrolls up.
export const WINDOW_PAGE = 20;
// How near the top (in px) a scroll must come before older messages are added.
const LOAD_OLDER_AT = 400;

const MessageList = ({
  messages,
  isStreaming,
  pendingPermission,
  onPermissionDecision,
}: {
  messages: ViewMessage[];
  isStreaming: boolean;
  pendingPermission: PendingPermission | null;
  onPermissionDecision: (d: PermissionChoice) => void;
}) => {
  const scroller = useRef<HTMLDivElement>(null);
  const end = useRef<HTMLDivElement>(null);
  const away = useRef(false);
  const [shown, setShown] = useState(WINDOW_PAGE);
  // Another conversation starts again from its last page.
  const firstId = messages[0]?.id;
  const [windowFor, setWindowFor] = useState(firstId);
  if (windowFor !== firstId) {
    setWindowFor(firstId);
    setShown(WINDOW_PAGE);
  }
  const start = Math.max(0, messages.length - shown);
  const visible = start === 0 ? messages : messages.slice(start);

  // Set before the jump below is queued: a new reply always follows the end, and a permission
  // prompt is always seen when it appears (the turn waits for it).
  const promptId = pendingPermission?.toolCall.id ?? null;
  useLayoutEffect(() => {
    if (isStreaming) away.current = false;
  }, [isStreaming]);
  useLayoutEffect(() => {
    if (promptId !== null) away.current = false;
  }, [promptId]);
  const scrollQueued = useRef(false);
  useLayoutEffect(() => {
    // One jump per frame however many chunks arrived, so streaming does not force a layout per chunk.
    if (away.current || scrollQueued.current) return;
    scrollQueued.current = true;
    requestAnimationFrame(() => {
      scrollQueued.current = false;
      if (!away.current) end.current?.scrollIntoView({ block: "end", behavior: "instant" as ScrollBehavior });
    });
  }, [messages, isStreaming, pendingPermission]);

  // Content that grows between changes of the messages (a long reply drawn in slices, code
  // highlighted once its highlighter is loaded) is followed too, before it is painted.
  useEffect(() => {
    const content = scroller.current?.firstElementChild;
    if (!content || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (!away.current) end.current?.scrollIntoView({ block: "end", behavior: "instant" as ScrollBehavior });
    });
    observer.observe(content);
    return () => observer.disconnect();
  }, []);

  // Older messages go in above what the user is reading; the view keeps its place.
  const heightBefore = useRef<number | null>(null);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el || heightBefore.current === null) return;
    el.scrollTop += el.scrollHeight - heightBefore.current;
    heightBefore.current = null;
  }, [shown]);

  const loadOlder = () => {
    const el = scroller.current;
    if (!el || start === 0 || heightBefore.current !== null || el.scrollTop >= LOAD_OLDER_AT) return;
    heightBefore.current = el.scrollHeight;
    setShown((n) => n + WINDOW_PAGE);
  };
  // Short messages may not fill the view, and then no scroll would ever ask for more. Checked only
  // when the window changes: reading the height forces a layout, too dear for every streamed chunk.
  const hasOlder = start > 0;
  useEffect(() => {
    const el = scroller.current;
    if (hasOlder && el && el.scrollHeight - el.clientHeight < LOAD_OLDER_AT) loadOlder();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- loadOlder is remade each render; the window's changes decide
  }, [shown, firstId, hasOlder]);

  // Scroll events also come from layout (content added below, scroll anchoring, a jump of ours
  // reported after more content arrived): only a scroll the user makes upwards leaves the end.
  const userInput = useRef(Number.NEGATIVE_INFINITY);
  const held = useRef(false);
  const lastTop = useRef(0);
  const markInput = () => {
    userInput.current = performance.now();
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (SCROLL_KEYS.has(e.key) && !isTextEntry(e.target)) markInput();
    };
    const release = () => {
      held.current = false;
    };
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("pointerup", release, true);
    window.addEventListener("pointercancel", release, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("pointerup", release, true);
      window.removeEventListener("pointercancel", release, true);
    };
  }, []);
  const byUser = () => held.current || performance.now() - userInput.current < USER_SCROLL_MS;

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    const movedUp = el.scrollTop < lastTop.current;
    lastTop.current = el.scrollTop;
    if (el.scrollHeight - el.scrollTop - el.clientHeight <= AWAY_PX) away.current = false;
    else if (movedUp && byUser()) away.current = true;
    loadOlder();
  };
  return (
    <div
      ref={scroller}
      onScroll={onScroll}
      onWheel={markInput}
      onTouchMove={markInput}
      // A press on the list itself, not on a message, is one on its scroll bar: dragging it.
      onPointerDown={(e) => {
        if (e.target === e.currentTarget) held.current = true;
      }}
      className="min-h-0 flex-1 overflow-y-auto"
      data-testid="message-list"
    >
      <div className="mx-auto flex max-w-[48rem] flex-col gap-[1.5rem] px-4 py-6">
        {visible.map((message, index) => (
          <Row key={message.id} message={message} streaming={isStreaming && start + index === messages.length - 1} />
        ))}
        {showThinking(messages, isStreaming) && <ThinkingIndicator />}
        {pendingPermission && (
          <PermissionPrompt toolCall={pendingPermission.toolCall} onDecision={onPermissionDecision} />
        )}
        <div ref={end} />
      </div>
    </div>
  );
};

export interface ChatViewProps {
  messages: ViewMessage[];
  isStreaming: boolean;
  sendDisabled: boolean;
  sendDisabledReason?: string;
  pendingPermission: PendingPermission | null;
  error: string | null;
  skills: SlashSkill[];
  toolbar: ReactNode;
  onSend: (text: string) => void;
  onSendBlocked?: () => void;
  onCancel: () => void;
  onPermissionDecision: (d: PermissionChoice) => void;
  onDismissError: () => void;
}

export const ChatView = (props: ChatViewProps) => {
  const { messages, error } = props;
  // The message renderer stays out of the first paint but is fetched right after it, so the
  // first reply or opened conversation does not wait for it.
  useEffect(() => {
    void loadAssistantMessage().catch(() => undefined);
  }, []);
  const toolCount = messages.reduce((n, m) => n + (m.toolCalls?.length ?? 0), 0);
  return (
    <div className="flex h-full min-h-0 flex-col">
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
      <PromptBox
        onSend={props.onSend}
        onSendBlocked={props.onSendBlocked}
        onCancel={props.onCancel}
        isStreaming={props.isStreaming}
        sendDisabled={props.sendDisabled}
        sendDisabledReason={props.sendDisabledReason}
        skills={props.skills}
        toolbar={props.toolbar}
      />
    </div>
  );
};
