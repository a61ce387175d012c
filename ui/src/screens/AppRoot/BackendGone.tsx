import { Unplug } from "lucide-react";
import type { GoneReason } from "@/bridge";
import { Button } from "@/components/Button";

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

export const BackendGone = ({ reason }: { reason: GoneReason }) => {
  const words = goneWords(reason);
  return (
    <div className="flex h-screen items-center justify-center overflow-y-auto bg-background p-6 text-foreground">
      <div role="alert" className="w-full max-w-xl space-y-3" data-testid="backend-gone">
        <div className="flex items-center gap-2">
          <Unplug className="size-5 shrink-0 text-muted-foreground" />
          <h1 className="text-lg font-semibold">{words.title}</h1>
        </div>
        <p className="text-sm leading-relaxed">{words.text}</p>
        {reason === "lost" && (
          <Button variant="primary" onClick={() => window.location.reload()}>
            Reload
          </Button>
        )}
      </div>
    </div>
  );
};
