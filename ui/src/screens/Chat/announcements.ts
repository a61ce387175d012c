import type { ViewMessage } from "@/stores/chatStore";

// What the main view's live region says when a turn ends, and whether the user stopped it.
let stopAsked = false;

// Called by whatever stops a running reply (the Stop button, Escape), before the turn ends.
export const noteStopAsked = () => {
  stopAsked = true;
};

export const takeStopAsked = (): boolean => {
  const asked = stopAsked;
  stopAsked = false;
  return asked;
};

// The words alone, never the reply's or the error's text: those are read where they are shown (the
// error banner is an alert of its own), and a copy here would be a second place holding them.
export const REPLY_FINISHED = "Reply finished.";
export const REPLY_STOPPED = "Reply stopped.";
export const REPLY_FAILED = "The reply ended with an error.";
export const WORKING = "Assistant is working…";

// A turn whose stream failed ends with the error written into its reply ("**Error:** …").
const FAILED_REPLY = /(^|\n)\*\*Error:\*\* /;

export const replyEndWords = (last: ViewMessage | undefined, stopped: boolean): string =>
  stopped
    ? REPLY_STOPPED
    : last?.role === "assistant" && FAILED_REPLY.test(last.content)
      ? REPLY_FAILED
      : REPLY_FINISHED;
