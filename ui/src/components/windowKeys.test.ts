import { afterEach, describe, expect, it } from "vitest";
import { claimWindowKey, isWindowKeyFree } from "./windowKeys";

afterEach(() => {
  document.body.innerHTML = "";
});

// Builds the page around the press and reports whether the window-wide handlers may act on it.
const pressOn = (html: string, key: string, takeFirst?: (e: KeyboardEvent) => void): boolean => {
  document.body.innerHTML = html;
  const target = document.querySelector<HTMLElement>("[data-focus]") ?? document.body;
  let free: boolean | null = null;
  const onWindow = (e: KeyboardEvent) => (free = isWindowKeyFree(e));
  if (takeFirst) document.addEventListener("keydown", takeFirst, { once: true });
  window.addEventListener("keydown", onWindow, { once: true });
  target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
  return free as unknown as boolean;
};

describe("isWindowKeyFree", () => {
  it.each<[string, string, string, boolean, ((e: KeyboardEvent) => void)?]>([
    ["Enter on the page", "<p>text</p>", "Enter", true],
    ["Escape on the page", "<p>text</p>", "Escape", true],
    ["Enter on a button", "<button data-focus>Deny</button>", "Enter", false],
    ["Escape on a button", "<button data-focus>Stop</button>", "Escape", true],
    ["Enter in a field", "<input data-focus>", "Enter", false],
    ["Escape in a field", "<input data-focus>", "Escape", false],
    ["Escape in a text area", "<textarea data-focus></textarea>", "Escape", false],
    ["Enter on a menu item", '<div role="menu"><div role="menuitem" data-focus>Rename</div></div>', "Enter", false],
    ["Escape while a menu is open", '<div role="menu"></div><p data-focus>text</p>', "Escape", false],
    ["Escape while a dialog is open", '<div role="dialog"></div>', "Escape", false],
    ["Escape while a slash list is open", '<ul role="listbox"></ul>', "Escape", false],
    ["Escape beside a closed side panel", '<div role="dialog" data-state="closed"></div>', "Escape", true],
    ["Escape that a panel took first", "<p>text</p>", "Escape", false, (e) => e.preventDefault()],
    ["Escape that another window-wide key handler took", "<p>text</p>", "Escape", true, claimWindowKey],
  ])("%s", (_name, html, key, free, takeFirst) => {
    expect(pressOn(html, key, takeFirst)).toBe(free);
  });
});
