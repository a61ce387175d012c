// The shapes the backend's bot and channel commands and events carry.
import type { Platform } from "@/bridge/chatPlatforms";

export type ChannelPlatform = Platform;

// A value the backend may send as null, as the page's records hold it: absent.
export const orUndefined = <T>(value: T | null | undefined): T | undefined =>
  value === null || value === undefined ? undefined : value;

export interface ChannelBinding {
  channel_id: string;
  platform: string;
  chat_id: string;
  trigger_word?: string | null;
  sender_group_ids: string[];
}

export interface BotInfo {
  id: string;
  status: string;
  workspace_path?: string | null;
  custom_instructions?: string | null;
  provider_id?: string | null;
  model?: string | null;
  runtime_id: string;
  shell_access_enabled: boolean;
  container_network_enabled: boolean;
  web_access_enabled: boolean;
  queue_length: number;
  queued_prompt_previews?: string[];
  current_prompt?: string | null;
  channel_binding?: ChannelBinding | null;
  created_at?: string;
  updated_at?: string;
  last_error?: string | null;
}

export interface CreateBotParams {
  workspace_path?: string | null;
  custom_instructions?: string | null;
  provider_id?: string | null;
  model?: string | null;
  runtime_id?: string | null;
  shell_access_enabled?: boolean;
  container_network_enabled?: boolean;
  web_access_enabled?: boolean;
  channel_binding?: {
    channel_id: string;
    platform: string;
    chat_id: string;
    trigger_word?: string | null;
    sender_group_ids?: string[];
  } | null;
}

export interface ChannelStatus {
  id: string;
  platform?: string;
  connected: boolean;
  bot_name?: string | null;
  error?: string | null;
}

export interface InboundMessage {
  channel_id?: string;
  platform?: string;
  chat_id?: string;
  sender?: string;
  sender_name?: string | null;
  text?: string;
  [key: string]: unknown;
}

export interface BotStartupEvent {
  [key: string]: unknown;
}
