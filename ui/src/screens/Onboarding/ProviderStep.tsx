import { useEffect, useRef, useState } from "react";
import { Button } from "@/components/Button";
import { CloudProviders } from "./CloudProviders";
import { focusLost, type CloudChoice } from "./common";
import { LocalProviders } from "./LocalProviders";

// The wizard's provider step: at least one provider, found running here or added with its key.
export const ProviderStep = ({ onContinue }: { onContinue: () => void }) => {
  const [choice, setChoice] = useState<CloudChoice | null>(null);
  const [busy, setBusy] = useState(false);
  const [added, setAdded] = useState<Set<string>>(new Set());

  const markAdded = (url: string) => setAdded((prev) => new Set(prev).add(url));
  // Once a provider is added, the focus that the closed form or the clicked card left goes to Continue.
  const continueButton = useRef<HTMLButtonElement>(null);
  const someAdded = added.size > 0;
  useEffect(() => {
    if (someAdded && focusLost()) continueButton.current?.focus();
  }, [someAdded, added]);

  return (
    <div className="rise-in w-full max-w-xl space-y-6">
      <div className="text-center">
        <h1 className="text-2xl font-semibold">Connect a provider</h1>
        <p className="mt-1 text-sm text-muted-foreground">
          Add at least one provider to get started. You can add more later in Settings.
        </p>
      </div>
      <LocalProviders hidden={choice !== null} busy={busy} setBusy={setBusy} added={added} markAdded={markAdded} />
      <CloudProviders
        choice={choice}
        setChoice={setChoice}
        busy={busy}
        setBusy={setBusy}
        added={added}
        markAdded={markAdded}
      />
      {added.size > 0 && (
        <div className="flex justify-end">
          <Button ref={continueButton} variant="primary" onClick={onContinue}>
            Continue
          </Button>
        </div>
      )}
    </div>
  );
};
