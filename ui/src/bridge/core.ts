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
}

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

  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}, _options?: InvokeOptions): Promise<T> {
    const id = this.nextCallId++;
    return new Promise<T>((resolve, reject) => {
      this.calls.set(id, { resolve: resolve as (v: unknown) => void, reject });
      this.transport.send({ kind: "invoke", id, cmd, args: args ?? {} });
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
