import clsx from "clsx";
import { X } from "lucide-react";
import {
  useId,
  useLayoutEffect,
  useRef,
  useState,
  useSyncExternalStore,
  type KeyboardEvent,
  type ReactNode,
} from "react";
import { createPortal } from "react-dom";

interface SidePanelProps {
  open: boolean;
  onClose: () => void;
  title: string;
  description?: string;
  footer?: ReactNode;
  headerActions?: ReactNode;
  children: ReactNode;
  // Editors stack above the settings panel and the bot dialog with a lighter overlay.
  stacked?: boolean;
  // Width classes of the panel, in place of the variant's own.
  widthClass?: string;
  overlayClass?: string;
  panelClass?: string;
}

// True from the first time `open` is true: a panel whose body need not exist before it is
// first shown renders it from then on and keeps it, with its state, while closed.
export const useOpenedOnce = (open: boolean): boolean => {
  const [opened, setOpened] = useState(open);
  if (open && !opened) setOpened(true);
  return opened || open;
};

// Open panels, newest last: Escape, the focus trap and the page's attention belong to the top
// one; a panel with another opened over it is inert, out of reach of the keyboard, the pointer
// and assistive technology, until it is on top again.
let openPanels: string[] = [];
const listeners = new Set<() => void>();
const setOpenPanels = (next: string[]) => {
  openPanels = next;
  for (const listener of listeners) listener();
};
const subscribe = (listener: () => void) => {
  listeners.add(listener);
  return () => void listeners.delete(listener);
};
const isTop = (id: string) => openPanels[openPanels.length - 1] === id;
const isCovered = (id: string) => openPanels.includes(id) && !isTop(id);

// The page behind open panels is inert, out of reach of the keyboard, the pointer and assistive
// technology, as a modal dialog's background is. Inert rather than hidden by attribute, so the
// bot wizard's own modal hiding underneath is left alone. Each panel gives back what it covered;
// what appears after it opened (a menu or dialog of its own) stays live.
const PANEL_ROOT = "data-side-panel";
const coveredBy = new Map<string, Element[]>();
const coverPage = (id: string) => {
  const page = [...document.body.children].filter(
    (el) => !el.hasAttribute(PANEL_ROOT) && el.tagName !== "SCRIPT" && !el.hasAttribute("inert"),
  );
  for (const el of page) el.setAttribute("inert", "");
  coveredBy.set(id, page);
};
const uncoverPage = (id: string) => {
  const page = coveredBy.get(id) ?? [];
  coveredBy.delete(id);
  // A panel that closes under another leaves the page covered for the one above it.
  const above = openPanels[openPanels.indexOf(id) + 1];
  if (above) coveredBy.set(above, [...(coveredBy.get(above) ?? []), ...page]);
  else for (const el of page) el.removeAttribute("inert");
};

const TABBABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// A panel that slides in from the right edge of the window. It stays mounted while
// closed, so what it holds keeps its state and the data it has read.
export const SidePanel = ({
  open,
  onClose,
  title,
  description,
  footer,
  headerActions,
  children,
  stacked = false,
  widthClass,
  overlayClass,
  panelClass,
}: SidePanelProps) => {
  const id = useId();
  const panel = useRef<HTMLDivElement>(null);
  const covered = useSyncExternalStore(subscribe, () => isCovered(id));
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  // A layout effect: the panel takes and gives up the keyboard in the same commit that shows or
  // hides it, so an Escape pressed right after a panel closes goes to the one now on top.
  useLayoutEffect(() => {
    if (!open) return;
    coverPage(id);
    setOpenPanels([...openPanels, id]);
    const before = document.activeElement as HTMLElement | null;
    // After the opening render, so a dialog underneath that refocuses itself does not win.
    const focus = setTimeout(() => {
      if (isTop(id) && !panel.current?.contains(document.activeElement)) panel.current?.focus({ preventScroll: true });
    }, 0);
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key !== "Escape" || !isTop(id)) return;
      event.preventDefault();
      closeRef.current();
    };
    document.addEventListener("keydown", onKey);
    const node = panel.current;
    return () => {
      clearTimeout(focus);
      document.removeEventListener("keydown", onKey);
      uncoverPage(id);
      setOpenPanels(openPanels.filter((entry) => entry !== id));
      // Back to what opened the panel. Under a panel that was on top of it, the opener is still
      // out of reach until the panel below it has been drawn live again, so that waits a turn.
      const lost = () => {
        const active = document.activeElement;
        return active === null || active === document.body || Boolean(node?.contains(active));
      };
      if (!before?.isConnected || !lost()) return;
      before.focus({ preventScroll: true });
      if (document.activeElement !== before) {
        setTimeout(() => {
          if (before.isConnected && lost()) before.focus({ preventScroll: true });
        }, 0);
      }
    };
  }, [open, id]);

  // Tab and Shift-Tab go round the top panel's own controls.
  const trapTab = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "Tab" || !isTop(id) || !panel.current) return;
    const items = [...panel.current.querySelectorAll<HTMLElement>(TABBABLE)].filter(
      (el) => el.offsetParent !== null || el === document.activeElement,
    );
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    if (event.shiftKey && (document.activeElement === first || document.activeElement === panel.current)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  };

  return createPortal(
    // The overlay and its panel side by side, whatever other panels their content puts in the page.
    <div className="contents" data-side-panel="">
      <div
        aria-hidden="true"
        data-testid="side-panel-overlay"
        data-state={open ? "open" : "closed"}
        onClick={() => closeRef.current()}
        className={clsx(
          "fixed inset-0 transition-opacity duration-200 ease-[ease-out]",
          stacked ? "z-50 bg-black/20" : "z-40 bg-black/30",
          open ? "opacity-100" : "pointer-events-none opacity-0",
          overlayClass,
        )}
      />
      <div
        ref={panel}
        role="dialog"
        aria-modal={open ? true : undefined}
        aria-labelledby={`${id}-title`}
        aria-describedby={description ? `${id}-description` : undefined}
        aria-hidden={open && !covered ? undefined : true}
        inert={!open || covered}
        tabIndex={-1}
        data-state={open ? "open" : "closed"}
        onKeyDown={trapTab}
        className={clsx(
          "fixed top-0 right-0 bottom-0 flex flex-col border-l border-border bg-background text-foreground shadow-xl outline-none",
          // Visibility flips at the end of the slide when closing and at once when opening, so the
          // panel can take the focus as soon as it opens.
          open ? "transition-[translate]" : "transition-[translate,visibility]",
          "duration-300 ease-[ease-out]",
          stacked ? "z-50" : "z-40",
          widthClass ?? (stacked ? "w-[540px] max-w-[92%]" : "w-[520px] max-w-[90%]"),
          open ? "visible translate-x-0" : "invisible translate-x-full",
          panelClass,
        )}
      >
        <div
          className="drag-region flex items-start justify-between gap-2 border-b border-border px-5 py-4"
          data-testid="side-panel-header"
        >
          <div className="min-w-0">
            <h2 id={`${id}-title`} className="text-base font-semibold">
              {title}
            </h2>
            {description && (
              <p id={`${id}-description`} className="mt-1 text-sm text-muted-foreground">
                {description}
              </p>
            )}
          </div>
          {headerActions && <div className="no-drag ml-auto flex items-center gap-2">{headerActions}</div>}
          <button
            type="button"
            aria-label="Close"
            onClick={() => closeRef.current()}
            className="no-drag rounded p-1 text-muted-foreground hover:bg-accent"
          >
            <X className="size-4" />
          </button>
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto">{children}</div>
        {footer && <div className="flex justify-end gap-2 border-t border-border px-5 py-3">{footer}</div>}
      </div>
    </div>,
    document.body,
  );
};
