import { getSetting, setSetting } from "@/db/settings";

// The message field's unsent text, saved a moment after the typing stops so that it outlives the
// app: the field shows it again after a restart.

const SAVE_AFTER_MS = 400;

export interface DraftKeeper {
  load(): Promise<string>;
  save(text: string): void;
}

export const createDraftKeeper = (
  store: { read(): Promise<string>; write(text: string): Promise<void> },
  delay = SAVE_AFTER_MS,
): DraftKeeper => {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let written: string | null = null;
  let writing: Promise<void> = Promise.resolve();
  return {
    load: async () => {
      const text = await store.read();
      written ??= text;
      return text;
    },
    save: (text) => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        if (text === written) return;
        // One write at a time, in the order typed; a failed one is tried with the next change.
        writing = writing.then(() =>
          store.write(text).then(
            () => {
              written = text;
            },
            (error: unknown) => console.error("[draft] the unsent message could not be saved:", error),
          ),
        );
      }, delay);
    },
  };
};

export const messageDraft: DraftKeeper = createDraftKeeper({
  read: () => getSetting("message_draft"),
  write: (text) => setSetting("message_draft", text),
});
