import { Unplug } from "lucide-react";
import { useEffect, useRef } from "react";
import type { GoneReason } from "@/bridge";
import { Button } from "@/components/Button";
import type { ViewMessage } from "@/stores/chatStore";
import { MessageList } from "../Chat/MessageList";

const noDecision = () => {};

// What the page says once it has lost the app behind it. Only a page in a browser (headless mode)
// can outlive the app, so the words tell where its new address is found.
export const goneWords = (reason: GoneReason): { title: string; text: string } => {
  if (reason === "lost") {
    return {
      title: "Connection to VaxoTrel lost",
      text: "VaxoTrel is still running, but this page lost its connection to it. Reload the page to connect again.",
    };
  }
  if (reason === "restarted") {
    return {
      title: "VaxoTrel was restarted",
      text:
        "This page belongs to an earlier run of VaxoTrel, and the running one does not accept it. " +
        "Each start gives VaxoTrel a new address, printed where it was started (it ends with #token=…). " +
        "Open that address; this page can be closed.",
    };
  }
  return {
    title: "VaxoTrel has stopped",
    text:
      "The app behind this page is no longer running, so nothing here can work. " +
      "Start VaxoTrel again and open the address it prints where it was started (it ends with #token=…); " +
      "this page can be closed.",
  };
};

// The message field's text as the app went away: it is kept beside the notice, to be copied.
export const unsentDraft = (): string =>
  document.querySelector<HTMLTextAreaElement>('textarea[aria-label="Message"]')?.value ?? "";

const Notice = ({ reason }: { reason: GoneReason }) => {
  const words = goneWords(reason);
  // The focus goes to the notice, not to the page's body, so it is read first and Tab goes on from it.
  const notice = useRef<HTMLDivElement>(null);
  useEffect(() => notice.current?.focus(), [reason]);
  return (
    <div
      ref={notice}
      role="alert"
      tabIndex={-1}
      aria-labelledby="backend-gone-title"
      className="w-full max-w-xl space-y-3 rounded-md outline-none focus-visible:ring-2 focus-visible:ring-ring"
      data-testid="backend-gone"
    >
      <div className="flex items-center gap-2">
        <Unplug className="size-5 shrink-0 text-muted-foreground" />
        <h1 id="backend-gone-title" className="text-lg font-semibold">
          {words.title}
        </h1>
      </div>
      <p className="text-sm leading-relaxed">{words.text}</p>
      {reason === "lost" && (
        <Button variant="primary" onClick={() => window.location.reload()}>
          Reload
        </Button>
      )}
    </div>
  );
};

// The notice, and beside it what the page showed: the open conversation, to be read and copied
// (nothing in it works any more), and the message that was being written.
export const BackendGone = ({
  reason,
  messages = [],
  draft = "",
}: {
  reason: GoneReason;
  messages?: ViewMessage[];
  draft?: string;
}) => {
  if (messages.length === 0 && draft === "")
    return (
      <div className="flex h-screen items-center justify-center overflow-y-auto bg-background p-6 text-foreground">
        <Notice reason={reason} />
      </div>
    );
  return (
    <div className="flex h-screen flex-col bg-background text-foreground">
      <div className="flex justify-center border-b border-border p-4">
        <Notice reason={reason} />
      </div>
      <section aria-label="The conversation as it was" className="flex min-h-0 flex-1 flex-col select-text">
        <MessageList
          messages={messages}
          isStreaming={false}
          pendingPermission={null}
          onPermissionDecision={noDecision}
        />
      </section>
      {draft !== "" && (
        <div className="mx-auto w-full max-w-[48rem] px-4 pb-4">
          <label className="mb-1 block text-xs text-muted-foreground" htmlFor="backend-gone-draft">
            Your unsent message
          </label>
          <textarea
            id="backend-gone-draft"
            readOnly
            value={draft}
            rows={Math.min(6, draft.split("\n").length)}
            className="block w-full resize-none rounded-md border border-border bg-muted/40 px-3 py-2 text-sm"
          />
        </div>
      )}
    </div>
  );
};
