import * as Dialog from "@radix-ui/react-dialog";
import { useRef } from "react";
import { Button } from "./Button";

interface ConfirmDialogProps {
  // The question is shown while this is set.
  open: boolean;
  title: string;
  text: string;
  confirmLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
}

// Asks before a step that leaves other things without what they use. The focus
// starts on Cancel: Enter there, or Escape, keeps everything as it was, and the focus goes back to
// the control that asked (when a confirmed step took it away, the caller places the focus).
export const ConfirmDialog = ({ open, title, text, confirmLabel, onConfirm, onCancel }: ConfirmDialogProps) => {
  const opener = useRef<HTMLElement | null>(null);
  return (
    <Dialog.Root open={open} onOpenChange={(next) => !next && onCancel()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-[60] bg-black/30" />
        <Dialog.Content
          role="alertdialog"
          onOpenAutoFocus={() => {
            const active = document.activeElement;
            opener.current = active instanceof HTMLElement && active !== document.body ? active : null;
          }}
          onCloseAutoFocus={(event) => {
            event.preventDefault();
            const back = opener.current;
            opener.current = null;
            // Unless the confirmed step has already placed the focus.
            const active = document.activeElement;
            if (back?.isConnected && (active === null || active === document.body)) back.focus({ preventScroll: true });
          }}
          className="fixed top-1/2 left-1/2 z-[60] w-[400px] max-w-[90%] -translate-x-1/2 -translate-y-1/2 rounded-lg border border-border bg-background p-5 text-foreground shadow-xl"
        >
          <Dialog.Title className="text-sm font-semibold">{title}</Dialog.Title>
          <Dialog.Description className="mt-2 text-xs text-muted-foreground">{text}</Dialog.Description>
          <div className="mt-4 flex justify-end gap-2">
            <Button onClick={onCancel}>Cancel</Button>
            <Button variant="destructive" onClick={onConfirm}>
              {confirmLabel}
            </Button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
};

// "A", "A and B", "A, B and C".
export const namesInText = (names: string[]): string =>
  names.length <= 1 ? (names[0] ?? "") : `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
