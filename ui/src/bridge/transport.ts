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

export interface Transport {
  send(message: OutgoingMessage): void;
  onMessage(handler: (message: IncomingMessage) => void): void;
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

// Headless mode: messages queue until the socket is open, so early calls are not lost.
const socketTransport = (): Transport => {
  const token = readToken(window.location.hash, window.sessionStorage);
  const scheme = window.location.protocol === "https:" ? "wss" : "ws";
  const socket = new WebSocket(`${scheme}://${window.location.host}/ipc?token=${encodeURIComponent(token)}`);
  const pending: string[] = [];
  let handler: (message: IncomingMessage) => void = () => {};
  socket.addEventListener("open", () => {
    for (const text of pending.splice(0)) socket.send(text);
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
  };
};

export const defaultTransport = (): Transport => {
  const host = window as unknown as WebkitHost;
  return host.webkit?.messageHandlers?.vaxotrel ? windowTransport(host) : socketTransport();
};
