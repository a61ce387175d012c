import { useRef, useState } from "react";
import { Button } from "@/components/Button";

// The question a way out of a filled-in bot form asks, in the wizard and in the advanced form alike.
// "Keep Editing" gives the focus back to where it was when the question was asked.
export const useDiscardQuestion = () => {
  const [asking, setAsking] = useState(false);
  const focusBefore = useRef<HTMLElement | null>(null);
  const ask = () => {
    focusBefore.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    setAsking(true);
  };
  const keepEditing = () => {
    setAsking(false);
    const back = focusBefore.current;
    requestAnimationFrame(() => {
      if (back?.isConnected) back.focus();
    });
  };
  return { asking, ask, keepEditing, dismiss: () => setAsking(false) };
};

export const DiscardQuestion = ({
  editing,
  onKeepEditing,
  onDiscard,
}: {
  editing: boolean;
  onKeepEditing: () => void;
  onDiscard: () => void;
}) => (
  <div
    role="alertdialog"
    aria-labelledby="bot-discard-title"
    aria-describedby="bot-discard-text"
    className="flex w-full items-center justify-end gap-2"
  >
    <div className="mr-auto text-sm">
      <div id="bot-discard-title" className="font-medium">
        {editing ? "Discard your changes?" : "Discard this bot?"}
      </div>
      <div id="bot-discard-text" className="text-xs text-muted-foreground">
        {editing ? "Your changes to this bot will be lost." : "What you filled in so far will be lost."}
      </div>
    </div>
    <Button autoFocus onClick={onKeepEditing}>
      Keep Editing
    </Button>
    <Button variant="destructive" onClick={onDiscard}>
      Discard
    </Button>
  </div>
);
