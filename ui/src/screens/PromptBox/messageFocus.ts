// Actions after which a keyboard user goes on typing (New Chat, a chosen model, Stop, the end of
// the first-run wizard) ask for the message field. The prompt box takes the focus at once when its
// field is usable, else as soon as it is, unless the user has put the focus somewhere else meanwhile.
let request: { from: Element | null } | null = null;
const listeners = new Set<() => void>();

export const focusMessageField = (): void => {
  request = { from: document.activeElement };
  for (const listener of listeners) listener();
};

export const onMessageFocusRequest = (listener: () => void): (() => void) => {
  listeners.add(listener);
  return () => listeners.delete(listener);
};

// True when a request waits and the focus is still where it was asked for, or nowhere.
export const takeMessageFocusRequest = (): boolean => {
  if (!request) return false;
  const { from } = request;
  request = null;
  const active = document.activeElement;
  return active === null || active === document.body || active === from || (from !== null && !from.isConnected);
};

export const messageFocusWanted = (): boolean => request !== null;
