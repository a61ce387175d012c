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
  // Throws, sending nothing, when the message is larger than the backend takes.
  send(message: OutgoingMessage): void;
  onMessage(handler: (message: IncomingMessage) => void): void;
  // Told once, when the channel has closed for good, with why it did (as soon as that is known).
  onClose?(handler: (reason: Promise<GoneReason>) => void): void;
}

// The largest message the backend takes from the page (kPageMessageMax in src/shell/ipc_message.h).
// A larger one would close the page's connection; it is refused here instead, in words.
export const MESSAGE_LIMIT_BYTES = 128 * 1024 * 1024;

const utf8Length = (text: string): number => {
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length) {
      // A surrogate pair is one character of four bytes.
      bytes += 4;
      i++;
    } else bytes += 3;
  }
  return bytes;
};

const megabytes = (bytes: number) => `${Math.ceil(bytes / (1024 * 1024))} MB`;

// The message as sent; throws, with what is too large, when the backend would not take it.
export const sized = (message: OutgoingMessage, limit = MESSAGE_LIMIT_BYTES): string => {
  const text = JSON.stringify(message);
  // Every character is one to three bytes: only a text near the bound is measured exactly.
  const bytes = text.length * 3 <= limit ? text.length : text.length > limit ? text.length : utf8Length(text);
  if (bytes > limit) {
    const what = message.kind === "invoke" ? `The request "${message.cmd}"` : "A message to VaxoTrel";
    throw new Error(
      `${what} is too large to send: it holds about ${megabytes(bytes)}, and one request can hold at most ${megabytes(limit)}.`,
    );
  }
  return text;
};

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
    send: (message) => host.webkit!.messageHandlers!.vaxotrel!.postMessage(sized(message)),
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
      const text = sized(message);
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
