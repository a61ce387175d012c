import { MonitorSmartphone } from "lucide-react";
import { useState } from "react";
import { Button } from "@/components/Button";

// What a page says once another tab or window has taken over: its conversation stays readable and
// its unsent text stays in the box; one click makes it the page in use again.
export const IN_USE_ELSEWHERE = "VaxoTrel is open in another tab or window";

export const InUseElsewhere = ({ onTakeBack }: { onTakeBack: () => Promise<void> }) => {
  const [failure, setFailure] = useState<string | null>(null);
  return (
    <div
      role="alert"
      data-testid="in-use-elsewhere"
      className="mx-4 mt-3 flex flex-wrap items-start gap-3 rounded-md border border-border bg-muted px-3 py-2 text-sm"
    >
      <MonitorSmartphone className="mt-0.5 size-4 shrink-0 text-muted-foreground" />
      <div className="min-w-0 flex-1 space-y-1">
        <h2 className="font-semibold">{IN_USE_ELSEWHERE}</h2>
        <p className="text-muted-foreground">
          Changes are made in one place at a time, so this page only shows what it had. Your unsent message stays in its
          box. Use VaxoTrel here to go on in this page; the other one then waits in its turn.
        </p>
        {failure && <p className="text-destructive-ink">{failure}</p>}
      </div>
      <Button
        variant="primary"
        onClick={() => {
          setFailure(null);
          onTakeBack().catch(() => setFailure("VaxoTrel could not be taken back here. Try again."));
        }}
      >
        Use here
      </Button>
    </div>
  );
};
