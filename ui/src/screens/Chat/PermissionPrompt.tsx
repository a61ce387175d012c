import {
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type RefObject,
} from "react";
import { Button } from "@/components/Button";
import { announce } from "@/components/LiveAnnouncer";
import { permissionHost } from "@/agent/permissions";
import { claimWindowKey, focusInField, isWindowKeyFree } from "@/components/windowKeys";
import { permissionBadge, permissionDetail, revealHidden } from "./common";
import { ToolIcon } from "./icons";

export type PermissionChoice = "allow" | "always_allow" | "deny";

// The whole of what a call will run or touch, wrapped at any character so nothing hides past the
// edge; past a few lines it scrolls, by pointer or, once focused, by keyboard, and says so.
const PermissionDetail = ({
  text,
  length,
  box,
  overflows,
  id,
}: {
  text: string;
  length: number;
  box: RefObject<HTMLDivElement | null>;
  overflows: boolean;
  id: string;
}) => (
  <>
    <div
      ref={box}
      role="region"
      aria-label="What the call runs or touches"
      tabIndex={overflows ? 0 : undefined}
      data-testid="permission-detail"
      className="mt-1 max-h-[12rem] overflow-auto font-mono text-xs [overflow-wrap:anywhere] whitespace-pre-wrap text-muted-foreground select-text focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none"
    >
      <span id={id}>{text}</span>
    </div>
    {overflows && (
      <div className="mt-1 text-[0.7rem] text-muted-foreground">
        Scroll to read all {length.toLocaleString()} characters before you decide. Only a press on Allow allows it.
      </div>
    )}
  </>
);

// Whether the user is typing in a field of the page (the message box, a search, a rename, a setting):
// the prompt leaves the focus there, and keys pressed for it never answer the prompt.
const typingElsewhere = (prompt: HTMLElement | null) => {
  const field = focusInField();
  return field !== null && !prompt?.contains(field);
};

export const PermissionPrompt = ({
  toolCall,
  onDecision,
}: {
  toolCall: { id: string; name: string; input: Record<string, unknown> };
  onDecision: (d: PermissionChoice) => void;
}) => {
  const badge = permissionBadge(toolCall.name);
  const host = permissionHost(toolCall);
  const rawDetail = permissionDetail(toolCall.name, toolCall.input ?? {});
  const { text: detail, hidden } = revealHidden(rawDetail);
  const toolName = toolCall.name.replace(/_/g, " ");

  const root = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const allow = useRef<HTMLButtonElement>(null);
  const [overflows, setOverflows] = useState(false);
  // Window keys answer only a prompt that has the keyboard: it took the focus when it appeared, or
  // the user has since moved the focus into it. Until then it waits, and says where the focus is.
  const [holdsKeys, setHoldsKeys] = useState(false);
  const [focusLeft, setFocusLeft] = useState(false);

  useLayoutEffect(() => {
    const element = box.current;
    if (!element) return;
    const measure = () => setOverflows(element.scrollHeight > element.clientHeight + 1);
    measure();
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    observer?.observe(element);
    return () => observer?.disconnect();
  }, [detail]);

  // When it appears, the prompt takes the focus unless a field has it: on Allow when the call is read at
  // a glance, on the command itself when it must be scrolled to be read (Enter there allows nothing).
  useLayoutEffect(() => {
    if (typingElsewhere(root.current)) {
      setHoldsKeys(false);
      setFocusLeft(true);
      announce(`Permission needed: ${toolName}. Your focus stays where it was; move to the prompt to answer it.`);
      return;
    }
    setFocusLeft(false);
    setHoldsKeys(true);
    const element = box.current;
    const long = !!element && element.scrollHeight > element.clientHeight + 1;
    if (long) {
      element.tabIndex = 0;
      element.focus({ preventScroll: true });
    } else allow.current?.focus({ preventScroll: true });
    // eslint-disable-next-line react-hooks/exhaustive-deps -- decided once for each call asked about
  }, [toolCall.id]);

  // The window's Enter and Escape decide while nothing else has the key and the prompt has the
  // keyboard; a call too long to read at a glance is allowed only by a press on Allow.
  useEffect(() => {
    if (!holdsKeys) return;
    const onKey = (e: KeyboardEvent) => {
      if ((e.key !== "Enter" && e.key !== "Escape") || !isWindowKeyFree(e)) return;
      if (e.key === "Enter" && overflows) return;
      claimWindowKey(e);
      // Command or Control, whichever is held, on every platform.
      if (e.key === "Escape") onDecision("deny");
      else onDecision(e.metaKey || e.ctrlKey ? "always_allow" : "allow");
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onDecision, holdsKeys, overflows]);

  // Enter on a button decides that button's choice at once (with Command or Control on Allow,
  // remembered), rather than leaving it to the key's click, which not every modifier gives.
  const buttonKey = (choice: PermissionChoice) => (e: ReactKeyboardEvent<HTMLButtonElement>) => {
    if (e.key !== "Enter") return;
    e.preventDefault();
    onDecision(choice === "allow" && (e.metaKey || e.ctrlKey) ? "always_allow" : choice);
  };
  const id = useId();
  const described = [`${id}-tool`, `${id}-detail`, host !== null && `${id}-host`, hidden > 0 && `${id}-hidden`]
    .filter(Boolean)
    .join(" ");
  return (
    <div
      ref={root}
      role="alertdialog"
      aria-label="Permission needed"
      aria-describedby={described}
      // The note stays as it is: a layout that moved under a press would lose the press.
      onFocus={() => setHoldsKeys(true)}
      className="rounded-lg border border-amber-500/40 bg-amber-500/10 p-3"
      data-testid="permission-prompt"
    >
      <div className="flex items-start gap-3">
        <div className="flex size-[2.25rem] shrink-0 items-center justify-center rounded-md bg-amber-500/20 text-amber-600">
          <ToolIcon name={toolCall.name} inPrompt className="size-4" />
        </div>
        <div className="min-w-0 flex-1">
          <div id={`${id}-tool`} className="flex items-center gap-2 text-sm font-medium">
            {toolName}
            {badge && (
              <span
                className={`rounded px-1.5 py-0.5 text-[0.65rem] ${badge.tone === "red" ? "bg-red-500/15 text-red-700 dark:text-red-300" : "bg-amber-500/20 text-amber-800 dark:text-amber-300"}`}
              >
                {badge.label}
              </span>
            )}
          </div>
          <PermissionDetail
            text={detail}
            length={rawDetail.length}
            box={box}
            overflows={overflows}
            id={`${id}-detail`}
          />
          {hidden > 0 && (
            <div
              id={`${id}-hidden`}
              className="mt-1 text-xs font-medium text-amber-800 dark:text-amber-300"
              data-testid="permission-hidden-characters"
            >
              Holds {hidden} hidden, reordering or control {hidden === 1 ? "character" : "characters"}, shown as ‹U+…›:
              what runs may differ from how it would otherwise look.
            </div>
          )}
          {host !== null && (
            <div id={`${id}-host`} className="mt-1 text-xs break-all text-muted-foreground">
              Sends to <span className="font-mono text-foreground">{host}</span>
            </div>
          )}
        </div>
      </div>
      {focusLeft && (
        <div className="mt-2 text-xs text-amber-800 dark:text-amber-300" data-testid="permission-focus-left">
          This appeared while you were typing elsewhere, so your focus stayed there and keys typed there do not answer
          it. Answer with the buttons below.
        </div>
      )}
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
