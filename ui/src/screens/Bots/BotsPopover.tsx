import * as Popover from "@radix-ui/react-popover";
import * as Tooltip from "@radix-ui/react-tooltip";
import clsx from "clsx";
import { Bot, Check, Pencil, Play, Plus, Square, Trash2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { IconButton } from "@/components/Button";
import { ConfirmDialog } from "@/components/ConfirmDialog";
import { PopoverContent } from "@/components/Popover";
import { ConfettiOverlay } from "@/components/ConfettiOverlay";
import { botChannelGone, botDisplayName, botSetupProblem, botSummary, isBotActive } from "@/bots/botSummary";
import { useSenderGroupStore } from "@/bots/senderGroups";
import { useBotStore, type BotInfo } from "@/bots/botStore";
import { useProviderStore } from "@/stores/providerStore";
import { botRowLine, botTooltipLines, canStartBot, removeBot } from "./common";
import { unheldLimitsText, useUnheldLimits } from "./containerLimits";
import "./bots.css";

interface BotsPopoverProps {
  bots: BotInfo[];
  botNames: Record<string, string>;
  onCreateBot: () => void;
  onEditBot: (bot: BotInfo) => void;
  onStopBot: (id: string) => void;
  onStartBot: (id: string) => void;
  onDeleteBot: (id: string) => void;
  // Tells whether the popover is open, as it opens and closes.
  onOpenChange?: (open: boolean) => void;
}

const TOOLTIP_DELAY_MS = 1000;

// The title bar's list of running bots with their set-up and actions.
export const BotsPopover = ({
  bots,
  botNames,
  onCreateBot,
  onEditBot,
  onStopBot,
  onStartBot,
  onDeleteBot,
  onOpenChange,
}: BotsPopoverProps) => {
  const [open, setOpen] = useState(false);
  // The bot whose removal waits for the user's yes.
  const [removing, setRemoving] = useState<BotInfo | null>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  // Tooltips wait for the pointer to move inside, so one does not pop up under a resting pointer.
  const pointerMoved = useRef(false);
  const [tooltipFor, setTooltipFor] = useState<string | null>(null);
  const providers = useProviderStore((s) => s.providers);
  const groups = useSenderGroupStore((s) => s.senderGroups);
  const channels = useBotStore((s) => s.channels);
  const liveChannelIds = useBotStore((s) => s.liveChannelIds);
  const channelsLoaded = useBotStore((s) => s.channelsLoaded);
  const unheld = useUnheldLimits(open && bots.some((bot) => bot.runtime_id === "container"));

  // Stop, Start and Remove take their own button away: the focus goes to the bot's Edit button after
  // a stop or a start, to the next bot's (else the previous one's, else New Bot) after a removal.
  const list = useRef<HTMLDivElement>(null);
  const focusAfter = useRef<string | null>(null);
  useEffect(() => {
    const target = focusAfter.current;
    if (target === null) return;
    const active = document.activeElement;
    if (active !== null && active !== document.body && active.isConnected) return;
    const element =
      target === "new-bot"
        ? list.current?.querySelector<HTMLElement>("[data-new-bot]")
        : list.current?.querySelector<HTMLElement>(`[data-bot-id="${CSS.escape(target)}"] [data-bot-edit]`);
    if (!element) return;
    focusAfter.current = null;
    element.focus();
  }, [bots]);
  const neighbourOf = (id: string): string => {
    const at = bots.findIndex((b) => b.id === id);
    return bots[at + 1]?.id ?? bots[at - 1]?.id ?? "new-bot";
  };

  const showPopover = (next: boolean) => {
    setOpen(next);
    onOpenChange?.(next);
    if (next) return;
    pointerMoved.current = false;
    setTooltipFor(null);
  };

  return (
    <Popover.Root open={open} onOpenChange={showPopover}>
      {/* The popover hangs below the button's box in the title bar, which is a little taller than the button. */}
      <Popover.Anchor asChild>
        <div>
          <Popover.Trigger asChild>
            <IconButton ref={trigger} aria-label="Bots" data-bots-button className="size-[1.5rem]">
              <Bot className="size-3.5" />
            </IconButton>
          </Popover.Trigger>
          {/* Right after the button in the page, so Tab goes from it into the list; opening leaves the
            focus on the button. */}
          <PopoverContent
            aria-label="Bots"
            data-testid="bots-popover"
            side="bottom"
            align="end"
            sideOffset={8}
            onOpenAutoFocus={(event) => event.preventDefault()}
            // The focus that leaves for the rest of the page (Tab past its edge, a click elsewhere)
            // closes it; the Bots button and the popover's own question keep it open.
            onFocusOutside={(event) => {
              const target = event.target instanceof Node ? event.target : null;
              const ownQuestion = target instanceof Element && target.closest('[role="alertdialog"]') !== null;
              if (target !== null && (trigger.current?.contains(target) || ownQuestion)) event.preventDefault();
            }}
            // Closed with Escape, its focused control went with it: the focus is back on Bots.
            onCloseAutoFocus={(event) => {
              event.preventDefault();
              const active = document.activeElement;
              if (active === null || active === document.body || !active.isConnected) trigger.current?.focus();
            }}
            onPointerMove={() => (pointerMoved.current = true)}
            className="no-drag z-50 flex w-[300px] max-h-[min(400px,70vh)] flex-col rounded-lg border border-border bg-popover text-popover-foreground shadow-xl"
          >
            <div ref={list} className="contents">
              <div className="min-h-0 flex-1 overflow-y-auto p-1">
                {bots.length === 0 ? (
                  <p className="px-3 py-4 text-center text-xs text-muted-foreground">No bots running</p>
                ) : (
                  <Tooltip.Provider delayDuration={TOOLTIP_DELAY_MS}>
                    {bots.map((bot) => {
                      const summary = botSummary(bot, providers, groups);
                      const name = botDisplayName(bot, botNames);
                      const active = isBotActive(bot.status);
                      const hindrance = {
                        problem: botSetupProblem(bot, providers),
                        channelGone:
                          channelsLoaded && botChannelGone(bot, [...channels.map((c) => c.id), ...liveChannelIds]),
                      };
                      const answering = active && !hindrance.problem && !hindrance.channelGone;
                      const limits = bot.runtime_id === "container" ? unheldLimitsText(unheld) : null;
                      return (
                        <Tooltip.Root
                          key={bot.id}
                          open={tooltipFor === bot.id}
                          onOpenChange={(show) =>
                            setTooltipFor((t) => (show && pointerMoved.current ? bot.id : t === bot.id ? null : t))
                          }
                        >
                          <Tooltip.Trigger asChild>
                            <div
                              className="group relative flex items-center gap-2 rounded-md px-2 py-1.5 text-sm focus-within:bg-accent hover:bg-accent"
                              data-testid="bot-row"
                              data-bot-id={bot.id}
                            >
                              <span
                                className={clsx(
                                  "size-2 shrink-0 rounded-full",
                                  answering ? "bg-green-500" : "bg-muted-foreground/40",
                                )}
                              />
                              <div className="min-w-0 flex-1">
                                <div className="truncate font-medium">{name}</div>
                                <div className="truncate text-xs text-muted-foreground">
                                  {botRowLine(bot, summary, hindrance)}
                                </div>
                                {limits && (
                                  <div className="truncate text-[11px] text-muted-foreground" title={limits}>
                                    {limits}
                                  </div>
                                )}
                              </div>
                              {/* Shown on hover and while the keyboard is on one of them; never out of the tab order. */}
                              <div className="absolute inset-y-0 right-1 flex items-center gap-0.5 bg-accent pl-1 opacity-0 group-focus-within:opacity-100 group-hover:opacity-100">
                                <IconButton
                                  aria-label={`Edit ${name}`}
                                  title="Edit"
                                  data-bot-edit
                                  onClick={() => {
                                    showPopover(false);
                                    onEditBot(bot);
                                  }}
                                >
                                  <Pencil className="size-3.5" />
                                </IconButton>
                                {active && (
                                  <IconButton
                                    aria-label={`Stop ${name}`}
                                    title="Stop"
                                    onClick={() => {
                                      focusAfter.current = bot.id;
                                      onStopBot(bot.id);
                                    }}
                                  >
                                    <Square className="size-3.5" />
                                  </IconButton>
                                )}
                                {canStartBot(bot.status) && (
                                  <IconButton
                                    aria-label={`Start ${name}`}
                                    title="Start"
                                    onClick={() => {
                                      focusAfter.current = bot.id;
                                      onStartBot(bot.id);
                                    }}
                                  >
                                    <Play className="size-3.5" />
                                  </IconButton>
                                )}
                                <IconButton
                                  aria-label={`Remove ${name}`}
                                  title="Remove"
                                  onClick={() => setRemoving(bot)}
                                >
                                  <Trash2 className="size-3.5" />
                                </IconButton>
                              </div>
                            </div>
                          </Tooltip.Trigger>
                          <Tooltip.Portal>
                            <Tooltip.Content
                              side="left"
                              sideOffset={8}
                              // Escape closes the popover with its tooltip, not the tooltip alone.
                              onEscapeKeyDown={() => showPopover(false)}
                              className="z-[60] max-w-[220px] rounded-md border border-border bg-popover px-2.5 py-1.5 text-xs text-popover-foreground shadow-lg"
                            >
                              {botTooltipLines(summary).map((line) => (
                                <div key={line}>{line}</div>
                              ))}
                            </Tooltip.Content>
                          </Tooltip.Portal>
                        </Tooltip.Root>
                      );
                    })}
                  </Tooltip.Provider>
                )}
              </div>
              <div className="border-t border-border p-1">
                <button
                  type="button"
                  data-new-bot
                  onClick={() => {
                    showPopover(false);
                    onCreateBot();
                  }}
                  className="flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-sm hover:bg-accent"
                >
                  <Plus className="size-3.5" />
                  New Bot
                </button>
              </div>
            </div>
          </PopoverContent>
        </div>
      </Popover.Anchor>
      <ConfirmDialog
        open={removing !== null}
        title={`Remove ${removing ? botDisplayName(removing, botNames) : ""}?`}
        text="It stops answering, and its settings and chat binding are deleted."
        confirmLabel="Remove"
        onConfirm={() => {
          if (!removing) return;
          focusAfter.current = neighbourOf(removing.id);
          setRemoving(null);
          removeBot(removing, { stop: onStopBot, remove: onDeleteBot });
        }}
        onCancel={() => setRemoving(null)}
      />
    </Popover.Root>
  );
};

// Greets a newly created bot at the top right without taking pointer input.
export const BotReadyToast = ({ name }: { name: string | null }) =>
  name === null ? null : (
    <>
      <div className="pointer-events-none fixed top-12 right-4 z-[70]" role="status">
        <div className="bot-ready-toast flex items-center gap-3 rounded-lg border border-border bg-popover px-4 py-3 text-popover-foreground shadow-xl">
          <span className="flex size-7 items-center justify-center rounded-full bg-green-600/15 text-green-600">
            <Check className="size-4" />
          </span>
          <div>
            <div className="text-sm font-semibold">{name} is ready</div>
            <div className="text-xs text-muted-foreground">Connected and ready for messages.</div>
          </div>
        </div>
      </div>
      <ConfettiOverlay variant="burst" />
    </>
  );
