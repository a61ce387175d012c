import { ChevronRight, Sparkles } from "lucide-react";
import { useState } from "react";
import { Markdown } from "@/components/Markdown";

export const ThinkingBlock = ({ reasoning, streaming }: { reasoning: string; streaming: boolean }) => {
  const [open, setOpen] = useState(streaming);
  return (
    <div>
      <button
        type="button"
        aria-expanded={open}
        className="flex items-center gap-1 text-xs text-muted-foreground"
        onClick={() => setOpen(!open)}
      >
        <ChevronRight className={`size-3 transition-transform ${open ? "rotate-90" : ""}`} />
        Thinking{streaming ? "..." : ""}
      </button>
      {open && (
        <div className="mt-1 border-l-2 border-border pl-3 text-xs whitespace-pre-wrap text-muted-foreground">
          {reasoning}
        </div>
      )}
    </div>
  );
};

interface AssistantMessageProps {
  content: string;
  reasoning?: string;
  isStreaming: boolean;
}

const AssistantMessage = ({ content, reasoning, isStreaming }: AssistantMessageProps) => {
  if (!content && !reasoning) return null;
  return (
    <div className="flex flex-col gap-2">
      {reasoning && <ThinkingBlock reasoning={reasoning} streaming={isStreaming && !content} />}
      {content && (
        <div className="flex gap-3">
          <div className="flex size-[1.75rem] shrink-0 items-center justify-center rounded-full bg-primary/15 text-primary">
            <Sparkles className="size-3.5" />
          </div>
          <div className="min-w-0 flex-1">
            <Markdown content={content} streaming={isStreaming} />
          </div>
        </div>
      )}
    </div>
  );
};

export default AssistantMessage;
