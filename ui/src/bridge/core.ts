import type { IncomingMessage, Transport } from "./transport";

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

  constructor(private readonly transport: Transport) {
    transport.onMessage((message) => this.receive(message));
  }

  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}, options?: InvokeOptions): Promise<T> {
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
      this.transport.send({ kind: "invoke", id, cmd, args: args ?? {} });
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
