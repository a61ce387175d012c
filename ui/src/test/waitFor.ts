// Waiting in tests for a state, never for a length of time.
import { act } from "react";
import { vi } from "vitest";
import type { FakeBackend } from "./fakeBackend";

const env = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };

// Lets React finish the work already queued: through act where the test renders
// inside act, else after React's own scheduler has had its turn.
const flush = (): Promise<void> =>
  env.IS_REACT_ACT_ENVIRONMENT ? act(async () => {}) : new Promise<void>((resolve) => setImmediate(resolve));

// Runs `check` until it passes (returns without throwing), letting the page
// render between tries; fails with its last error when it never does.
export const waitFor = async <T>(check: () => T | Promise<T>, timeout = 20_000): Promise<T> => {
  const previous = env.IS_REACT_ACT_ENVIRONMENT;
  // Meanwhile React renders on its own, as in the browser.
  env.IS_REACT_ACT_ENVIRONMENT = false;
  try {
    return await vi.waitFor(check, { timeout, interval: 5 });
  } finally {
    env.IS_REACT_ACT_ENVIRONMENT = previous;
    await flush();
  }
};

type Call = FakeBackend["calls"][number];

// Waits until the fake backend has answered every call the page made (but those
// the test holds back on purpose, named by `held`), and the page made no new one
// with what it got: nothing is left in flight.
export const settled = async (
  backend: FakeBackend,
  { held = () => false, timeout }: { held?: (call: Call) => boolean; timeout?: number } = {},
): Promise<void> => {
  const inFlight = () => backend.pending().filter((call) => !held(call));
  for (;;) {
    await waitFor(() => {
      const left = inFlight();
      if (left.length > 0) throw new Error(`calls in flight: ${left.map((c) => c.cmd).join(", ")}`);
    }, timeout);
    const made = backend.calls.length;
    await flush();
    if (inFlight().length === 0 && backend.calls.length === made) return;
  }
};
