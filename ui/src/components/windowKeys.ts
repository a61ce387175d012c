// Window-wide keys (Enter and Escape for the permission prompt, Escape for the running reply) act
// only on a press that nothing else wanted: the focus is not on another control, no panel, dialog
// or menu is open, and no handler before them took the key.

const FIELD = 'input, textarea, select, [contenteditable=""], [contenteditable="true"]';
const CONTROL = [
  FIELD,
  "button",
  "a[href]",
  "summary",
  ...[
    "button",
    "link",
    "menuitem",
    "menuitemcheckbox",
    "menuitemradio",
    "option",
    "tab",
    "radio",
    "checkbox",
    "switch",
    "combobox",
    "slider",
  ].map((role) => `[role="${role}"]`),
].join(", ");
// An open layer holds the keyboard: side panels stay mounted while closed and say so.
const LAYER = '[role="dialog"]:not([data-state="closed"]), [role="menu"], [role="listbox"]';
// Whether the focus is in a field the user types in (a text box, a list box, editable text).
export const focusInField = (): Element | null => {
  const active = document.activeElement;
  return active && active !== document.body ? active.closest(FIELD) : null;
};
// Presses that a window-wide handler took stay free for the other window-wide handlers.
const claimed = new WeakSet<Event>();
export const claimWindowKey = (event: KeyboardEvent) => {
  claimed.add(event);
  event.preventDefault();
};

export const isWindowKeyFree = (event: KeyboardEvent): boolean => {
  if (event.defaultPrevented && !claimed.has(event)) return false;
  if (document.querySelector(LAYER)) return false;
  const target = event.target instanceof Element ? event.target : null;
  if (!target || target === document.body || target === document.documentElement) return true;
  // Escape is wanted by fields (closing a search, cancelling a rename); Enter by every control.
  if (event.key === "Escape") return target.closest(FIELD) === null;
  return target.closest(CONTROL) === null;
};
