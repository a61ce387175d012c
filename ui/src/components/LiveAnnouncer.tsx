import { useEffect, useState } from "react";

// One polite live region for the main view: what changed out of sight (a reply ended, the
// assistant started working, a prompt is waiting) is said once, in words, without moving the focus.
const listeners = new Set<(text: string) => void>();

export const announce = (text: string) => {
  for (const listener of listeners) listener(text);
};

export const LiveAnnouncer = () => {
  const [text, setText] = useState("");
  useEffect(() => {
    // The same words twice in a row are still a change, so a reader says them again.
    const listener = (next: string) => setText((shown) => (shown === next ? `${next}\u00a0` : next));
    listeners.add(listener);
    return () => void listeners.delete(listener);
  }, []);
  return (
    <div role="status" aria-live="polite" aria-atomic="true" className="sr-only" data-testid="live-announcer">
      {text}
    </div>
  );
};
