import * as Popover from "@radix-ui/react-popover";
import { act, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PopoverContent } from "./Popover";
import { mountRoot, unmountRoot, type Root } from "@/test/render";

let container: HTMLDivElement;
let root: Root;
beforeEach(() => {
  ({ host: container, root } = mountRoot());
});
afterEach(async () => {
  vi.useRealTimers();
  await unmountRoot({ host: container, root });
});

const Example = () => {
  const [open, setOpen] = useState(false);
  return (
    <>
      <Popover.Root open={open} onOpenChange={setOpen}>
        <Popover.Trigger>Open</Popover.Trigger>
        <PopoverContent aria-label="Example">
          <button type="button">First</button>
          <button type="button">Last</button>
        </PopoverContent>
      </Popover.Root>
      <button type="button">Elsewhere</button>
    </>
  );
};
const button = (name: string) => [...container.querySelectorAll("button")].find((b) => b.textContent === name)!;
const shown = () => container.querySelector('[role="dialog"]') !== null;
const key = (target: Element, name: string) => {
  const event = new KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true });
  act(() => void target.dispatchEvent(event));
  return event;
};

describe("popover", () => {
  it("lets Tab move on past its edges, stays open while the focus is elsewhere, and leaves the focus on closing", async () => {
    await act(() => root.render(<Example />));
    await act(async () => button("Open").click());
    expect(document.activeElement).toBe(button("First"));
    // Tab on the last control and Shift+Tab on the first are the browser's: the focus is not taken round.
    act(() => button("Last").focus());
    expect(key(button("Last"), "Tab").defaultPrevented).toBe(false);
    expect(document.activeElement).toBe(button("Last"));
    act(() => button("Elsewhere").focus());
    expect(shown()).toBe(true);

    act(() => button("First").focus());
    vi.useFakeTimers();
    key(document.body, "Escape");
    expect(shown()).toBe(false);
    // Radix would give the focus back to the trigger once the closing has run its course.
    act(() => void vi.runAllTimers());
    expect(document.activeElement).not.toBe(button("Open"));
  });
});
