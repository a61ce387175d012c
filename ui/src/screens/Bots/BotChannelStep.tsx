import type { ReactNode } from "react";
import { Button, inputClass } from "@/components/Button";
import { Field } from "@/components/Field";
import { pairsByCode, platformChatIdPlaceholder, platformLabel } from "@/bots/platformCatalogue";
import type { ChannelItem, InboundMessage } from "@/bots/botStore";
import { chooseChannel, discoveredChats, platformInUse } from "./botForm";
import { Label, type FormStepProps } from "./BotFormParts";

interface ChannelStepProps extends FormStepProps {
  channels: ChannelItem[];
  inbound: InboundMessage[];
  // The advanced view also asks for the trigger word and who may write.
  withTrigger: boolean;
  access?: ReactNode;
  onAddChannel: () => void;
}

// The bot's channel and chat, or a way to add the first channel.
export const ChannelStep = ({ form, edit, channels, inbound, withTrigger, access, onAddChannel }: ChannelStepProps) => {
  const platform = platformInUse(form, channels);
  const pairing = pairsByCode(platform);
  const chats = pairing && form.channelId ? discoveredChats(inbound, form.channelId) : [];
  return channels.length === 0 ? (
    <div className="wizard-scale-enter rounded-lg border border-dashed border-border p-4 text-center text-sm">
      <p className="font-medium">No channels connected</p>
      <p className="mt-1 text-xs text-muted-foreground">
        Connect Discord, Telegram, or WhatsApp so people can reach this bot.
      </p>
      <Button className="mt-3" variant="primary" onClick={onAddChannel}>
        Add Channel
      </Button>
    </div>
  ) : (
    <div className="wizard-scale-enter space-y-3">
      <Field label="Connected channel">
        <select
          aria-label="Connected channel"
          className={inputClass}
          value={form.channelId}
          onChange={(e) =>
            edit((f) =>
              chooseChannel(
                f,
                channels.find((c) => c.id === e.target.value),
              ),
            )
          }
        >
          <option value="">Choose a connected channel</option>
          {channels.map((c: ChannelItem) => (
            <option key={c.id} value={c.id}>
              {`${c.name} (${platformLabel(c.platform)})${c.connected ? "" : " — not connected"}`}
            </option>
          ))}
        </select>
      </Field>
      {pairing && form.channelId && (
        <Field label="Discovered chats">
          <select
            aria-label="Discovered chats"
            className={inputClass}
            value=""
            onChange={(e) => e.target.value && edit((f) => ({ ...f, chatId: e.target.value }))}
          >
            <option value="">Select a discovered WhatsApp chat</option>
            {chats.map((c) => (
              <option key={c.chatId} value={c.chatId}>
                {c.label}
              </option>
            ))}
          </select>
          <p className="mt-1 text-xs text-muted-foreground">
            Send one message from the chat you want to use. It appears here after VaxoTrel receives it.
          </p>
        </Field>
      )}
      {form.channelId && (
        <Field label={pairing ? "Chat JID" : "Chat ID"}>
          <input
            aria-label={pairing ? "Chat JID" : "Chat ID"}
            className={`${inputClass} font-mono`}
            placeholder={platformChatIdPlaceholder(platform)}
            value={form.chatId}
            onChange={(e) => edit((f) => ({ ...f, chatId: e.target.value }))}
          />
        </Field>
      )}
      {withTrigger && (
        <Field label="Trigger (optional)">
          <input
            aria-label="Trigger (optional)"
            className={inputClass}
            placeholder={pairing ? "@vaxo" : "hey bot"}
            value={form.triggerWord}
            onChange={(e) => edit((f) => ({ ...f, triggerWord: e.target.value }))}
          />
        </Field>
      )}
      {access && (
        <div>
          <Label>Who can message this bot</Label>
          {access}
        </div>
      )}
    </div>
  );
};
