import { Bridge, type EventHandler, type InvokeOptions, type UnlistenFn } from "./core";
import type { AppEventName } from "./appEvents";
import { defaultTransport, type GoneReason } from "./transport";

export type { BackendEvent, EventHandler, InvokeOptions, UnlistenFn } from "./core";
export type { GoneReason } from "./transport";

let bridge: Bridge | null = null;
const current = (): Bridge => (bridge ??= new Bridge(defaultTransport()));

// Calls a backend command or plugin operation ("plugin:KIND|OP").
export const invoke = <T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
  options?: InvokeOptions,
): Promise<T> => current().invoke<T>(cmd, args, options);

// Subscribes to a backend event (one of the shared table's); resolves to the function that ends the subscription.
export const listen = <T = unknown>(event: AppEventName, handler: EventHandler<T>): Promise<UnlistenFn> =>
  current().listen<T>(event, handler);

// Calls `handler` once the page has lost the backend, with why; returns the function that ends the watch.
export const onBackendGone = (handler: (reason: GoneReason) => void): UnlistenFn => current().whenGone(handler);

// Text of a rejection as the user should see it: `message` when present, else the value itself.
export const errorText = (error: unknown): string => {
  if (error && typeof error === "object" && "message" in error) return String((error as { message: unknown }).message);
  return typeof error === "string" ? error : JSON.stringify(error);
};
