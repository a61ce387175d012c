// Waiting in tests for a state, never for a length of time.
import { act } from "react";
import { vi } from "vitest";
import type { FakeBackend } from "./fakeBackend";

// Runs `check` until it passes (returns without throwing), letting the page
// render between tries; fails with its last error when it never does.
export const waitFor = async <T>(check: () => T | Promise<T>, timeout = 4_000): Promise<T> => {
  const env = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
  const previous = env.IS_REACT_ACT_ENVIRONMENT;
  // Meanwhile React renders on its own, as in the browser.
  env.IS_REACT_ACT_ENVIRONMENT = false;
  try {
    return await vi.waitFor(check, { timeout, interval: 5 });
  } finally {
    env.IS_REACT_ACT_ENVIRONMENT = previous;
    await act(async () => {});
  }
};

// Waits until the fake backend has answered every call the page made, and the
// page made no new one with what it got: nothing is left in flight.
export const settled = async (backend: FakeBackend): Promise<void> => {
  for (;;) {
    await waitFor(() => {
      if (!backend.answeredAll()) throw new Error(`calls in flight: ${backend.calls.length} made`);
    });
    const made = backend.calls.length;
    await act(async () => {});
    if (backend.answeredAll() && backend.calls.length === made) return;
  }
};
