import { ChevronRight } from "lucide-react";
import { memo, useMemo, useState } from "react";
import type { ToolCallRecord } from "@/stores/conversationStore";
import { cardSummary, permissionDetail, revealHidden } from "./common";
import { StatusMark, ToolIcon } from "./icons";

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
  // Hidden, reordering and control characters are written out as their code points, here as in the
  // prompt, so the card shows what ran.
  const summary = revealHidden(cardSummary(call.name, input));
  const detail = revealHidden(permissionDetail(call.name, input));
  const hidden = Object.values(input).reduce<number>(
    (n, value) => n + (typeof value === "string" ? revealHidden(value).hidden : 0),
    0,
  );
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
        <span className="min-w-0 flex-1 truncate font-mono text-xs">{summary.text}</span>
        {hidden + summary.hidden + detail.hidden > 0 && (
          <span
            className="shrink-0 rounded bg-amber-500/20 px-1 text-[0.65rem] text-amber-800 dark:text-amber-300"
            data-testid="card-hidden-characters"
          >
            holds hidden characters
          </span>
        )}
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
              {detail.text}
            </pre>
          )}
          {showDiff && (
            <div className="font-mono">
              <div className="mb-1 text-muted-foreground">{revealHidden(String(input.path)).text}</div>
              {String(input.old_text)
                .split("\n")
                .map((line, i) => (
                  <div key={`o${i}`} className="bg-red-500/10 whitespace-pre-wrap">
                    -{revealHidden(line).text}
                  </div>
                ))}
              {String(input.new_text)
                .split("\n")
                .map((line, i) => (
                  <div key={`n${i}`} className="bg-green-500/10 whitespace-pre-wrap">
                    +{revealHidden(line).text}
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
