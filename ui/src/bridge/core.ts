import type { GoneReason, IncomingMessage, Transport } from "./transport";

// How a call fails once the backend is gone: the page cannot reach the app any more.
export const BACKEND_GONE = "VaxoTrel is not reachable: the app has stopped or was restarted.";

export interface BackendEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler<T = unknown> = (event: BackendEvent<T>) => void;
export type UnlistenFn = () => void;

export interface InvokeOptions {
  headers?: Record<string, string>;
  // Stops the call in the backend once fired (a command ends what it started); the call still
  // answers, with what it did until then. Fired before the call is sent, the call is not sent.
  signal?: AbortSignal;
}

export const STOPPED_BEFORE_SENT = "Stopped before it started";

interface Subscription {
  event: string;
  handler: EventHandler;
}

// Calls, answers and subscriptions over one transport. Kept free of globals so
// tests can drive it with a fake transport.
export class Bridge {
  private nextCallId = 1;
  private nextListenerId = 1;
  private readonly calls = new Map<number, { resolve(v: unknown): void; reject(e: unknown): void }>();
  private readonly subscriptions = new Map<number, Subscription>();
  private closed = false;
  private gone: GoneReason | null = null;
  private readonly goneHandlers = new Set<(reason: GoneReason) => void>();

  constructor(private readonly transport: Transport) {
    transport.onMessage((message) => this.receive(message));
    transport.onClose?.((reason) => void this.close(reason));
  }

  // Calls `handler` once the backend is gone, with why; returns the function that ends the watch.
  whenGone(handler: (reason: GoneReason) => void): () => void {
    if (this.gone) handler(this.gone);
    else this.goneHandlers.add(handler);
    return () => void this.goneHandlers.delete(handler);
  }

  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}, options?: InvokeOptions): Promise<T> {
    if (this.gone) return Promise.reject(BACKEND_GONE);
    const signal = options?.signal;
    if (signal?.aborted) return Promise.reject(new Error(STOPPED_BEFORE_SENT));
    const id = this.nextCallId++;
    const stop = () => this.transport.send({ kind: "cancel", id });
    return new Promise<T>((resolve, reject) => {
      this.calls.set(id, {
        resolve: (value) => {
          signal?.removeEventListener("abort", stop);
          resolve(value as T);
        },
        reject: (error) => {
          signal?.removeEventListener("abort", stop);
          reject(error);
        },
      });
      try {
        this.transport.send({ kind: "invoke", id, cmd, args: args ?? {} });
      } catch (error) {
        // Not sent (too large to send): the call fails alone, the connection stays.
        this.calls.delete(id);
        reject(error);
        return;
      }
      signal?.addEventListener("abort", stop, { once: true });
    });
  }

  async listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
    const id = this.nextListenerId++;
    this.transport.send({ kind: "listen", event });
    // Resolve on a later turn so that events already in flight are not delivered
    // to a subscription that has not yet resolved.
    await Promise.resolve();
    this.subscriptions.set(id, { event, handler: handler as EventHandler });
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      this.subscriptions.delete(id);
      this.transport.send({ kind: "unlisten", event });
    };
  }

  // The page hears why first, so it says so before the calls that wait fail (none is answered now).
  private async close(reason: Promise<GoneReason>): Promise<void> {
    if (this.closed) return;
    this.closed = true;
    this.gone = await reason;
    for (const handler of [...this.goneHandlers]) handler(this.gone);
    this.goneHandlers.clear();
    const waiting = [...this.calls.values()];
    this.calls.clear();
    for (const call of waiting) call.reject(BACKEND_GONE);
  }

  private receive(message: IncomingMessage): void {
    if (message.kind === "event") {
      for (const [id, sub] of [...this.subscriptions]) {
        if (sub.event !== message.event) continue;
        try {
          sub.handler({ event: message.event, id, payload: message.payload });
        } catch (error) {
          console.error(`[bridge] handler for ${message.event} failed`, error);
        }
      }
      return;
    }
    const call = this.calls.get(message.id);
    if (!call) return;
    this.calls.delete(message.id);
    if (message.kind === "resolve") call.resolve(message.value);
    else call.reject(message.error);
  }
}
