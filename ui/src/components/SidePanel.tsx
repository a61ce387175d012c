import * as Dialog from "@radix-ui/react-dialog";
import { X } from "lucide-react";
import type { ReactNode } from "react";

interface SidePanelProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: string;
  description?: string;
  footer?: ReactNode;
  headerActions?: ReactNode;
  children: ReactNode;
  // Editors stack above the settings panel with a lighter overlay.
  stacked?: boolean;
}

export const SidePanel = ({ open, onOpenChange, title, description, footer, headerActions, children, stacked = false }: SidePanelProps) => (
  <Dialog.Root open={open} onOpenChange={onOpenChange}>
    <Dialog.Portal>
      <Dialog.Overlay className={stacked ? "fixed inset-0 z-50 bg-black/20" : "fixed inset-0 z-40 bg-black/30"} />
      <Dialog.Content
        aria-describedby={description ? undefined : undefined}
        className={`fixed top-0 right-0 bottom-0 flex flex-col border-l border-border bg-background text-foreground shadow-xl ${
          stacked ? "z-50 w-[540px] max-w-[92%]" : "z-40 w-[580px] max-w-[90%]"
        }`}
      >
        <div className="flex items-start justify-between gap-2 border-b border-border px-5 py-4">
          <div>
            <Dialog.Title className="text-base font-semibold">{title}</Dialog.Title>
            {description ? (
              <Dialog.Description className="mt-1 text-sm text-muted-foreground">{description}</Dialog.Description>
            ) : (
              <Dialog.Description className="sr-only">{title}</Dialog.Description>
            )}
          </div>
          {headerActions && <div className="ml-auto flex items-center gap-2">{headerActions}</div>}
          <Dialog.Close aria-label="Close" className="rounded p-1 text-muted-foreground hover:bg-accent">
            <X className="size-4" />
          </Dialog.Close>
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto">{children}</div>
        {footer && <div className="flex justify-end gap-2 border-t border-border px-5 py-3">{footer}</div>}
      </Dialog.Content>
    </Dialog.Portal>
  </Dialog.Root>
);
