import {
  Ban,
  Check,
  Code,
  FilePen,
  FileOutput,
  FileText,
  FolderSearch,
  Loader2,
  RotateCw,
  Search,
  Shield,
  Square,
  X,
} from "lucide-react";
import type { ToolCallStatus } from "@/stores/conversationStore";
import { toolIcon } from "./common";

export const ToolIcon = ({
  name,
  inPrompt = false,
  className = "size-3.5",
}: {
  name: string;
  inPrompt?: boolean;
  className?: string;
}) => {
  switch (toolIcon(name, inPrompt)) {
    case "file-text":
      return <FileText className={className} />;
    case "file-output":
      return <FileOutput className={className} />;
    case "file-pen":
      return <FilePen className={className} />;
    case "folder":
      return <FolderSearch className={className} />;
    case "search":
      return <Search className={className} />;
    case "shield":
      return <Shield className={className} />;
    default:
      return <Code className={className} />;
  }
};

export const StatusMark = ({ status }: { status: ToolCallStatus }) => {
  switch (status) {
    case "pending":
      return <RotateCw aria-label="pending" className="size-3.5 text-muted-foreground" />;
    case "executing":
      return <RotateCw aria-label="executing" className="size-3.5 animate-spin text-amber-500" />;
    case "completed":
      return <Check aria-label="completed" className="size-3.5 text-green-500" />;
    case "failed":
      return <X aria-label="failed" className="size-3.5 text-destructive" />;
    case "stopped":
      return (
        <span className="flex shrink-0 items-center gap-1 text-xs text-muted-foreground">
          <Square aria-hidden className="size-3 fill-current" />
          Stopped
        </span>
      );
    case "not_run":
      return (
        <span className="flex shrink-0 items-center gap-1 text-xs text-muted-foreground">
          <Ban aria-hidden className="size-3" />
          Not run
        </span>
      );
  }
};

export const Spinner = ({ className = "size-3.5" }: { className?: string }) => (
  <Loader2 className={`${className} animate-spin`} />
);
