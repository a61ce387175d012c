import * as Dialog from "@radix-ui/react-dialog";
import clsx from "clsx";
import { X } from "lucide-react";
import { useCallback, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import "./sidePanel.css";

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
  // Where the focus goes on closing when what opened the panel has gone from the page (a closed popover's row).
  focusAfterClose?: () => HTMLElement | null;
}

// True from the first time `open` is true: a panel whose body need not exist before it is
// first shown renders it from then on and keeps it, with its state, while closed.
export const useOpenedOnce = (open: boolean): boolean => {
  const [opened, setOpened] = useState(open);
  if (open && !opened) setOpened(true);
  return opened || open;
};

// The control of the body that takes the focus as the panel opens; without one the panel itself takes it.
const FIRST_FOCUS = "[data-autofocus]";

// A modal panel that slides in from the right edge of the window. Radix's dialog holds it while it
// is open: the focus stays inside, Escape closes the top layer only, and the page behind is out of
// reach. It stays mounted while closed: the body lives in a node of its own that moves between the
// open dialog and the closed panel, so it keeps its state and the data it has read.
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
  focusAfterClose,
}: SidePanelProps) => {
  const [body] = useState(() => {
    const node = document.createElement("div");
    node.className = "min-h-0 flex-1 overflow-y-auto";
    return node;
  });
  // A node moved in the page starts at its top, so the body comes back where it was scrolled to.
  const scrolled = useRef(0);
  const showBody = useCallback(
    (slot: HTMLDivElement | null) => {
      if (!slot) return;
      slot.append(body);
      body.scrollTop = scrolled.current;
      const keep = () => (scrolled.current = body.scrollTop);
      body.addEventListener("scroll", keep);
      return () => body.removeEventListener("scroll", keep);
    },
    [body],
  );
  const content = useRef<HTMLDivElement>(null);
  const opener = useRef<HTMLElement | null>(null);
  // Closed after it was open, the panel slides out; never opened, it has no way out to show.
  const openedBefore = useOpenedOnce(open);

  const overlayClasses = clsx("fixed inset-0", stacked ? "z-50 bg-black/20" : "z-40 bg-black/30", overlayClass);
  const panelClasses = clsx(
    "fixed top-0 right-0 bottom-0 flex flex-col border-l border-border bg-background text-foreground shadow-xl outline-none",
    stacked ? "z-50" : "z-40",
    widthClass ?? (stacked ? "w-[540px] max-w-[92%]" : "w-[520px] max-w-[90%]"),
    panelClass,
  );
  const frame = (
    <>
      <div
        className="drag-region flex items-start justify-between gap-2 border-b border-border px-5 py-4"
        data-testid="side-panel-header"
      >
        <div className="min-w-0">
          <Dialog.Title className="text-base font-semibold">{title}</Dialog.Title>
          {description && (
            <Dialog.Description className="mt-1 text-sm text-muted-foreground">{description}</Dialog.Description>
          )}
        </div>
        {headerActions && <div className="no-drag ml-auto flex items-center gap-2">{headerActions}</div>}
        <button
          type="button"
          aria-label="Close"
          onClick={onClose}
          className="no-drag rounded p-1 text-muted-foreground hover:bg-accent"
        >
          <X className="size-4" />
        </button>
      </div>
      <div className="contents" ref={showBody} />
      {footer && <div className="flex justify-end gap-2 border-t border-border px-5 py-3">{footer}</div>}
    </>
  );

  return (
    <Dialog.Root open={open} onOpenChange={(next) => !next && onClose()}>
      {createPortal(children, body)}
      <Dialog.Portal>
        {/* The overlay and its panel side by side, whatever other panels their content puts in the page. */}
        <div className="contents">
          <Dialog.Overlay
            data-testid="side-panel-overlay"
            onClick={onClose}
            className={clsx(overlayClasses, "animate-[side-panel-fade-in_200ms_ease-out_backwards]")}
          />
          <Dialog.Content
            ref={content}
            aria-modal
            {...(description ? {} : { "aria-describedby": undefined })}
            // A click on the overlay closes the panel; a press elsewhere outside it (a toast, a tooltip) does not.
            onPointerDownOutside={(event) => event.preventDefault()}
            onOpenAutoFocus={(event) => {
              event.preventDefault();
              const active = document.activeElement;
              opener.current = active instanceof HTMLElement && active !== document.body ? active : null;
              (content.current?.querySelector<HTMLElement>(FIRST_FOCUS) ?? content.current)?.focus({
                preventScroll: true,
              });
            }}
            // Back to what opened the panel, unless the focus has found a place of its own meanwhile.
            onCloseAutoFocus={(event) => {
              event.preventDefault();
              const back = opener.current?.isConnected ? opener.current : (focusAfterClose?.() ?? null);
              opener.current = null;
              const active = document.activeElement;
              if (back && (active === null || active === document.body)) back.focus({ preventScroll: true });
            }}
            // Held at its first keyframe (past the window's edge) until the slide starts: on a busy
            // machine the slide's start can come a frame late, and the panel never shows at its final
            // place before sliding in.
            className={clsx(panelClasses, "animate-[side-panel-in_300ms_ease-out_backwards]")}
          >
            {frame}
          </Dialog.Content>
        </div>
      </Dialog.Portal>
      {!open &&
        createPortal(
          <div className="contents">
            <div
              aria-hidden="true"
              data-testid="side-panel-overlay"
              data-state="closed"
              className={clsx(
                overlayClasses,
                "pointer-events-none opacity-0",
                openedBefore && "animate-[side-panel-fade-out_200ms_ease-out]",
              )}
            />
            <div
              role="dialog"
              aria-hidden="true"
              inert
              data-state="closed"
              className={clsx(
                panelClasses,
                "invisible translate-x-full",
                openedBefore && "animate-[side-panel-out_300ms_ease-out]",
              )}
            >
              {frame}
            </div>
          </div>,
          document.body,
        )}
    </Dialog.Root>
  );
};
