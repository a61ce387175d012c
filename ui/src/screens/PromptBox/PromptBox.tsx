import { ArrowUp, Folder, Square } from "lucide-react";
import {
  useEffect,
  useId,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent,
  type ReactNode,
} from "react";
import { open as openDialog } from "@/bridge/dialog";
import { useThemeStore } from "@/stores/themeStore";
import { focusMessageField, messageFocusWanted, onMessageFocusRequest, takeMessageFocusRequest } from "./messageFocus";

import {
  enterSends,
  folderName,
  hasMod,
  isMacPlatform,
  nextSendMode,
  sendModeLabel,
  slashChoiceText,
  slashEntries,
  slashQuery,
  type SendMode,
  type SlashSkill,
} from "./common";

interface PromptBoxProps {
  // A send that fails (its promise rejects) gives the text back to the box, unless the user typed anew.
  onSend: (text: string) => Promise<unknown> | void;
  onCancel: () => void;
  isStreaming: boolean;
  disabled?: boolean;
  sendDisabled?: boolean;
  sendDisabledReason?: string;
  // A send the user asked for while sending is off; the text stays for when it is on again.
  onSendBlocked?: () => void;
  skills?: SlashSkill[];
  toolbar?: ReactNode;
  // Keeps the unsent text across restarts: shown again when the box opens empty.
  draft?: { load(): Promise<string>; save(text: string): void };
}

const MAX_HEIGHT = 200;

export const PromptBox = ({
  onSend,
  onCancel,
  isStreaming,
  disabled = false,
  sendDisabled = false,
  sendDisabledReason,
  onSendBlocked,
  skills = [],
  toolbar,
  draft,
}: PromptBoxProps) => {
  const mac = useMemo(() => isMacPlatform(navigator.platform), []);
  const [text, setText] = useState("");
  const [mode, setMode] = useState<SendMode>("mod");
  const [query, setQuery] = useState<string | null>(null);
  const [highlight, setHighlight] = useState(0);
  const field = useRef<HTMLTextAreaElement>(null);
  const entries = query === null ? [] : slashEntries(skills, query);
  const menuId = useId();
  const optionId = (i: number) => `${menuId}-option-${i}`;
  const menuOpen = entries.length > 0;

  // The highlighted skill stays in sight as the arrows move it through a list taller than the menu.
  useLayoutEffect(() => {
    if (menuOpen) document.getElementById(optionId(highlight))?.scrollIntoView?.({ block: "nearest" });
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the option's id follows the highlight
  }, [highlight, menuOpen]);

  // The field's height follows its text, and the font: a new font size or theme changes what one line needs.
  const fontSize = useThemeStore((s) => s.fontSize);
  const themeId = useThemeStore((s) => s.themeId);
  useLayoutEffect(() => {
    const el = field.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, MAX_HEIGHT)}px`;
  }, [text, fontSize, themeId]);

  // The text left unsent when the app last closed comes back, unless the user has typed meanwhile.
  const draftLoaded = useRef(false);
  useEffect(() => {
    if (!draft) return;
    let live = true;
    draft
      .load()
      .then((saved) => {
        if (live && saved !== "") setText((now) => (now === "" ? saved : now));
      })
      .catch(() => undefined)
      .finally(() => {
        draftLoaded.current = true;
      });
    return () => {
      live = false;
    };
  }, [draft]);
  useEffect(() => {
    if (draft && draftLoaded.current) draft.save(text);
  }, [draft, text]);

  const update = (value: string) => {
    setText(value);
    const q = slashQuery(value, skills.length);
    setQuery(q);
    setHighlight(0);
  };

  // Skills load in the background after a workspace is chosen: a "/" typed
  // before they arrived opens the menu once they are there.
  // Only a different list of skills re-decides the menu; typing decides it in `update`.
  const skillNames = skills.map((s) => s.name).join("\n");
  useEffect(() => {
    if (!text.startsWith("/")) return;
    setQuery(slashQuery(text, skills.length));
    setHighlight(0);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- typing decides the menu in `update`; only a new skill list re-decides it here
  }, [skillNames]);

  const choose = (skill: SlashSkill) => {
    setText(slashChoiceText(skill));
    setQuery(null);
    field.current?.focus();
  };

  // The field is disabled while a reply streams, which takes the focus from it; it gets the
  // focus back when it is usable again if it had it at send and nothing else took it meanwhile.
  const usable = !disabled && !isStreaming;
  const refocus = useRef(false);
  useEffect(() => {
    if (!usable || !refocus.current) return;
    refocus.current = false;
    const active = document.activeElement;
    if (active === null || active === document.body || active === field.current) field.current?.focus();
  }, [usable]);

  // A request for the field (see messageFocus) is met once the field is usable.
  const [requests, setRequests] = useState(0);
  useEffect(() => onMessageFocusRequest(() => setRequests((n) => n + 1)), []);
  useEffect(() => {
    if (!usable || !messageFocusWanted()) return;
    if (takeMessageFocusRequest()) field.current?.focus();
  }, [usable, requests]);

  const send = () => {
    const trimmed = text.trim();
    if (trimmed === "") return;
    if (sendDisabled) return onSendBlocked?.();
    // Sent from the field or by a click on Send: typing goes on in the field after the reply.
    refocus.current = true;
    const sending = onSend(trimmed);
    setText("");
    setQuery(null);
    sending?.catch(() => setText((now) => (now === "" ? text : now)));
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (entries.length > 0) {
      if (e.key === "ArrowDown") {
        e.preventDefault();
        return setHighlight(Math.min(highlight + 1, entries.length - 1));
      }
      if (e.key === "ArrowUp") {
        e.preventDefault();
        return setHighlight(Math.max(highlight - 1, 0));
      }
      if (e.key === "Tab" || (e.key === "Enter" && !hasMod(e, mac))) {
        e.preventDefault();
        return choose(entries[highlight]);
      }
      if (e.key === "Escape") {
        e.preventDefault();
        return setQuery(null);
      }
    }
    if (enterSends(e, mode, mac)) {
      e.preventDefault();
      send();
    }
  };

  return (
    <div className="mx-auto w-full max-w-[48rem] px-4 pb-4">
      <div className="relative rounded-xl border border-border bg-card">
        {entries.length > 0 && (
          <ul
            id={menuId}
            role="listbox"
            aria-label="Skills"
            className="absolute right-0 bottom-full left-0 mb-1 max-h-[200px] overflow-y-auto rounded-lg border border-border bg-popover py-1 text-sm shadow-lg"
          >
            {entries.map((skill, i) => (
              <li
                key={skill.name}
                id={optionId(i)}
                role="option"
                aria-selected={i === highlight}
                className={`flex cursor-pointer gap-2 px-3 py-1.5 ${i === highlight ? "bg-accent" : ""}`}
                onMouseDown={(e) => {
                  e.preventDefault();
                  choose(skill);
                }}
              >
                <span className="text-primary-ink">/{skill.name}</span>
                {/* On the highlight's fill the description takes the fill's own text colour. */}
                <span className={`truncate ${i === highlight ? "text-accent-foreground" : "text-muted-foreground"}`}>
                  {skill.description}
                </span>
              </li>
            ))}
          </ul>
        )}
        <textarea
          ref={field}
          rows={1}
          value={text}
          disabled={!usable}
          placeholder={isStreaming ? "Assistant is working..." : "Ask anything..."}
          aria-label="Message"
          // The field is the slash menu's combobox: the highlighted skill is announced as it moves.
          role="combobox"
          aria-autocomplete="list"
          aria-expanded={menuOpen}
          aria-controls={menuOpen ? menuId : undefined}
          aria-activedescendant={menuOpen ? optionId(highlight) : undefined}
          onChange={(e) => update(e.target.value)}
          onKeyDown={onKeyDown}
          className="block max-h-[200px] w-full resize-none bg-transparent px-3.5 pt-3 pb-1 text-sm outline-none placeholder:text-muted-foreground"
        />
        <div className="flex items-center gap-2 px-2 pb-2">
          <div inert={disabled} className="flex min-w-0 flex-1 items-center gap-1">
            {toolbar}
          </div>
          {sendDisabledReason && !isStreaming && (
            <span className="hidden truncate text-xs text-muted-foreground md:inline">{sendDisabledReason}</span>
          )}
          <button
            type="button"
            title="Click to change send shortcut"
            className="rounded px-1.5 py-0.5 text-[0.7rem] text-muted-foreground hover:bg-accent hover:text-accent-foreground"
            onClick={() => setMode(nextSendMode(mode, mac))}
          >
            {sendModeLabel(mode, mac)}
          </button>
          {isStreaming ? (
            <button
              key="stop"
              type="button"
              aria-label="Stop"
              onClick={() => {
                // The button goes with the reply; typing goes on in the field.
                focusMessageField();
                onCancel();
              }}
              className="flex size-7 items-center justify-center rounded-lg bg-destructive text-destructive-foreground"
            >
              <Square className="size-3" />
            </button>
          ) : (
            // Its own element, not the stop button's: the focus a click left on it is not kept by Stop.
            <button
              key="send"
              type="button"
              aria-label="Send"
              disabled={disabled || sendDisabled}
              onClick={send}
              className="flex size-7 items-center justify-center rounded-lg bg-primary text-primary-foreground disabled:opacity-40"
            >
              <ArrowUp className="size-4" />
            </button>
          )}
        </div>
      </div>
    </div>
  );
};

export const WorkspacePicker = ({
  workspace,
  onSelect,
}: {
  workspace: string | null;
  onSelect: (path: string) => void;
}) => {
  const pick = async () => {
    const chosen = await openDialog({ directory: true, multiple: false });
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (typeof path === "string" && path) onSelect(path);
  };
  return (
    <button
      type="button"
      onClick={() => void pick().catch((e: unknown) => console.error("[workspace] folder chooser failed", e))}
      className="flex items-center gap-1.5 rounded-md px-2 py-1 text-xs text-muted-foreground hover:bg-accent hover:text-accent-foreground"
      data-testid="workspace-picker"
    >
      <Folder className="size-3.5" />
      {workspace ? <span className="max-w-[200px] truncate font-mono">{folderName(workspace)}</span> : "Open folder"}
    </button>
  );
};
