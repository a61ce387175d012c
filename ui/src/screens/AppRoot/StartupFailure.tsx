import { AlertTriangle } from "lucide-react";
import { startupFailureWords } from "./startupFailure";

export const StartupFailure = ({ failure }: { failure: string }) => {
  const words = startupFailureWords(failure);
  return (
    <div className="flex h-screen items-center justify-center overflow-y-auto bg-background p-6 text-foreground">
      <div role="alert" className="w-full max-w-xl space-y-3">
        <div className="flex items-center gap-2 text-destructive-ink">
          <AlertTriangle className="size-5 shrink-0" />
          <h1 className="text-lg font-semibold">{words.title}</h1>
        </div>
        <p className="text-sm leading-relaxed">{words.text}</p>
        <pre className="rounded-md border border-border bg-muted px-3 py-2 font-mono text-xs break-all whitespace-pre-wrap text-muted-foreground select-text">
          {words.details}
        </pre>
      </div>
    </div>
  );
};
