// The page's one channel to the backend. In the desktop window the web view
// offers a script message handler; in headless mode a WebSocket on the same
// origin carries the same messages.

export type OutgoingMessage =
  | { kind: "invoke"; id: number; cmd: string; args: unknown }
  | { kind: "cancel"; id: number }
  | { kind: "listen"; event: string }
  | { kind: "unlisten"; event: string };

export type IncomingMessage =
  | { kind: "resolve"; id: number; value: unknown }
  | { kind: "reject"; id: number; error: unknown }
  | { kind: "event"; event: string; payload: unknown };

// Why the channel to the backend closed: the app is no longer there ("stopped"), a new run
// answers that refuses this page's token ("restarted"), or the same run still takes the token and
// only this connection went ("lost").
export type GoneReason = "stopped" | "restarted" | "lost";

export interface Transport {
  send(message: OutgoingMessage): void;
  onMessage(handler: (message: IncomingMessage) => void): void;
  // Told once, when the channel has closed for good, with why it did (as soon as that is known).
  onClose?(handler: (reason: Promise<GoneReason>) => void): void;
}

interface WebkitHost {
  webkit?: { messageHandlers?: { vaxotrel?: { postMessage(body: string): void } } };
  __vaxotrelReceive?: (message: IncomingMessage) => void;
}

const TOKEN_KEY = "vaxotrel.ipc-token";

// Window mode: the shell delivers answers by calling window.__vaxotrelReceive.
const windowTransport = (host: WebkitHost): Transport => {
  let handler: (message: IncomingMessage) => void = () => {};
  host.__vaxotrelReceive = (message) => handler(message);
  return {
    send: (message) => host.webkit!.messageHandlers!.vaxotrel!.postMessage(JSON.stringify(message)),
    onMessage: (h) => {
      handler = h;
    },
  };
};

export const readToken = (hash: string, storage: Pick<Storage, "getItem" | "setItem"> | null): string => {
  const match = /(?:^#|&)token=([^&]+)/.exec(hash);
  if (match) {
    storage?.setItem(TOKEN_KEY, match[1]);
    return match[1];
  }
  return storage?.getItem(TOKEN_KEY) ?? "";
};

// A probe that is not answered within this time finds the app gone.
const PROBE_MS = 10_000;

// Resolves whether a socket to `url` opens (it is closed again at once).
const socketOpens = (url: string): Promise<boolean> =>
  new Promise((resolve) => {
    const probe = new WebSocket(url);
    const timer = setTimeout(() => {
      probe.close();
      resolve(false);
    }, PROBE_MS);
    probe.addEventListener("open", () => {
      clearTimeout(timer);
      probe.close();
      resolve(true);
    });
    probe.addEventListener("close", () => {
      clearTimeout(timer);
      resolve(false);
    });
  });

// A closed socket tells nothing of why (a refused token is a 403 the page cannot read), so the
// page asks again: with its token, then for the page itself.
export const probeGone = async (url: string): Promise<GoneReason> => {
  if (await socketOpens(url)) return "lost";
  try {
    await fetch("/", { cache: "no-store", signal: AbortSignal.timeout(PROBE_MS) });
    return "restarted";
  } catch {
    return "stopped";
  }
};

// Headless mode: messages queue until the socket is open, so early calls are not lost.
const socketTransport = (): Transport => {
  const token = readToken(window.location.hash, window.sessionStorage);
  const scheme = window.location.protocol === "https:" ? "wss" : "ws";
  const url = `${scheme}://${window.location.host}/ipc?token=${encodeURIComponent(token)}`;
  const socket = new WebSocket(url);
  const pending: string[] = [];
  let handler: (message: IncomingMessage) => void = () => {};
  let closeHandler: (reason: Promise<GoneReason>) => void = () => {};
  // A page being left closes its socket too; that is no news to show.
  let leaving = false;
  window.addEventListener("pagehide", () => (leaving = true));
  // The address of a new run opened in this tab differs only after "#", which loads nothing by
  // itself: the page starts again with the new token.
  window.addEventListener("hashchange", () => {
    const given = readToken(window.location.hash, null);
    if (given !== "" && given !== token) window.location.reload();
  });
  socket.addEventListener("open", () => {
    for (const text of pending.splice(0)) socket.send(text);
  });
  socket.addEventListener("close", () => {
    if (!leaving) closeHandler(probeGone(url));
  });
  socket.addEventListener("message", (event) => {
    try {
      handler(JSON.parse(String(event.data)) as IncomingMessage);
    } catch (error) {
      console.error("[bridge] unreadable message from the backend", error);
    }
  });
  return {
    send: (message) => {
      const text = JSON.stringify(message);
      if (socket.readyState === WebSocket.OPEN) socket.send(text);
      else pending.push(text);
    },
    onMessage: (h) => {
      handler = h;
    },
    onClose: (h) => {
      closeHandler = h;
    },
  };
};

export const defaultTransport = (): Transport => {
  const host = window as unknown as WebkitHost;
  return host.webkit?.messageHandlers?.vaxotrel ? windowTransport(host) : socketTransport();
};
