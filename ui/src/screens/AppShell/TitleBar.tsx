import * as Tooltip from "@radix-ui/react-tooltip";
import { Download, Loader2, PanelLeftClose, PanelLeftOpen, Settings } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { relaunch } from "@/bridge/process";
import { check } from "@/bridge/updater";
import { IconButton } from "@/components/Button";
import type { AssistantState } from "@/stores/chatStore";

const STATES: Record<AssistantState, { dot: string; label: string }> = {
  idle: { dot: "bg-muted-foreground/30", label: "Ready" },
  streaming: { dot: "bg-primary animate-pulse", label: "Generating" },
  executing_tool: { dot: "bg-amber-500 animate-pulse", label: "Running tool" },
  awaiting_permission: { dot: "bg-orange-500 animate-pulse", label: "Permission needed" },
};

export const UPDATE_CHECK_DELAY_MS = 5000;

// A tooltip that shows as soon as the pointer rests on its trigger.
const Tip = ({ label, children }: { label: string; children: ReactNode }) => (
  <Tooltip.Root>
    <Tooltip.Trigger asChild>{children}</Tooltip.Trigger>
    <Tooltip.Portal>
      <Tooltip.Content
        side="bottom"
        sideOffset={6}
        className="z-[60] rounded-md border border-border bg-popover px-2 py-1 text-xs text-popover-foreground shadow-lg"
      >
        {label}
      </Tooltip.Content>
    </Tooltip.Portal>
  </Tooltip.Root>
);

interface TitleBarProps {
  sidebarCollapsed: boolean;
  onToggleSidebar: () => void;
  onOpenSettings: () => void;
  assistantState?: AssistantState;
  botsSlot?: ReactNode;
}

export const TitleBar = ({
  sidebarCollapsed,
  onToggleSidebar,
  onOpenSettings,
  assistantState = "idle",
  botsSlot,
}: TitleBarProps) => {
  const [updateAvailable, setUpdateAvailable] = useState(false);
  const [updating, setUpdating] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => {
      check().then(
        (update) => setUpdateAvailable(update !== null),
        () => undefined,
      );
    }, UPDATE_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);
  const install = async () => {
    setUpdating(true);
    try {
      const update = await check();
      if (!update) return;
      await update.downloadAndInstall();
      await relaunch();
    } catch (error) {
      console.error("Update failed:", error);
      setUpdating(false);
    }
  };
  const state = STATES[assistantState] ?? STATES.idle;
  return (
    <Tooltip.Provider delayDuration={0}>
      <header className="drag-region flex h-[38px] shrink-0 items-center border-b border-sidebar-border bg-sidebar text-sidebar-foreground">
        <div className="drag-region flex w-[108px] shrink-0 items-center">
          <div className="drag-region w-[74px]" />
          <IconButton
            aria-label={sidebarCollapsed ? "Show sidebar" : "Hide sidebar"}
            onClick={onToggleSidebar}
            className="size-[1.5rem]"
          >
            {sidebarCollapsed ? <PanelLeftOpen className="size-3.5" /> : <PanelLeftClose className="size-3.5" />}
          </IconButton>
        </div>
        <div className="drag-region flex flex-1 items-center gap-2">
          <div
            className="flex size-[1.25rem] items-center justify-center rounded-md text-[10px] font-bold"
            style={{ background: "rgba(200,68,46,0.12)", color: "#C8442E" }}
          >
            V
          </div>
          <span className="text-[13px] font-semibold text-muted-foreground">VaxoTrel</span>
          <Tip label={state.label}>
            <span
              role="img"
              aria-label={state.label}
              data-testid="assistant-state"
              className={`size-[0.375rem] rounded-full ${state.dot}`}
            />
          </Tip>
        </div>
        <div className="flex items-center gap-1 pr-2">
          {updateAvailable && (
            <Tip label="Update available — click to install">
              <button
                type="button"
                disabled={updating}
                onClick={() => void install()}
                className="no-drag flex items-center gap-1 rounded px-1.5 py-0.5 text-xs text-primary-ink disabled:opacity-60"
              >
                {updating ? <Loader2 className="size-3 animate-spin" /> : <Download className="size-3" />}
                {updating ? "Updating..." : "Update"}
              </button>
            </Tip>
          )}
          {botsSlot}
          <IconButton aria-label="Settings" onClick={onOpenSettings} className="size-[1.5rem]">
            <Settings className="size-3.5" />
          </IconButton>
        </div>
      </header>
    </Tooltip.Provider>
  );
};

interface AppShellProps extends TitleBarProps {
  sidebar: ReactNode;
  children: ReactNode;
  // Another page is in use: the title bar and the sidebar take no input.
  readOnly?: boolean;
}

export const AppShell = ({ sidebar, children, readOnly = false, ...bar }: AppShellProps) => (
  <div className="flex h-screen flex-col overflow-hidden">
    <div inert={readOnly} className={readOnly ? "shrink-0 opacity-60" : "shrink-0"}>
      <TitleBar {...bar} />
    </div>
    <div className="flex min-h-0 flex-1">
      {/* Hidden, its controls leave the Tab order and the accessibility tree. */}
      <aside
        inert={bar.sidebarCollapsed || readOnly}
        className={`shrink-0 overflow-hidden bg-sidebar transition-[width] duration-300 ease-in-out ${bar.sidebarCollapsed ? "w-0" : "w-[260px] border-r border-sidebar-border"}`}
      >
        {sidebar}
      </aside>
      <main className="min-w-0 flex-1 bg-background">{children}</main>
    </div>
  </div>
);
