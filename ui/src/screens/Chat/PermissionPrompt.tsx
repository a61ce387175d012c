import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { Button } from "@/components/Button";
import { permissionHost } from "@/agent/permissions";
import { claimWindowKey, isWindowKeyFree } from "@/components/windowKeys";
import { permissionBadge, permissionDetail } from "./common";
import { ToolIcon } from "./icons";

export type PermissionChoice = "allow" | "always_allow" | "deny";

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
