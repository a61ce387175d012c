import { Activity, Ban, Check, ChevronRight, Square, X } from "lucide-react";
import { useState } from "react";
import type { ViewMessage } from "@/stores/chatStore";
import { activityHeader, activityTarget, ranCalls } from "./common";
import { Spinner, ToolIcon } from "./icons";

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
        {activityHeader(ranCalls(calls))}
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
              {call.status === "not_run" && <Ban aria-label="not run" className="size-3 text-muted-foreground" />}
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
