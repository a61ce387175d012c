import { lazy, memo, Suspense, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { PendingPermission, ViewMessage } from "@/stores/chatStore";
import { INTERRUPTED_REPLY } from "@/stores/conversationStore";
import { splitSenderLabel } from "./common";
import { PermissionPrompt, type PermissionChoice } from "./PermissionPrompt";
import { ToolCallCard } from "./ToolCallCard";

// Once its module is here, rows draw the message at once instead of suspending for a turn.
let LoadedAssistantMessage: (typeof import("./AssistantMessage"))["default"] | null = null;
export const loadAssistantMessage = () =>
  import("./AssistantMessage").then((module) => {
    LoadedAssistantMessage = module.default;
    return module;
  });
const LazyAssistantMessage = lazy(loadAssistantMessage);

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
          {INTERRUPTED_REPLY}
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

export const MessageList = ({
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
