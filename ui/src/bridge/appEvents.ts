// Every event the backend sends the page, with what its payload holds: a bare text, or an object
// with the keys it always carries and those it carries only sometimes. The page listens by these
// names only (bridge/index.ts), and both sides' tests check theirs against src/test/names/events.json.

interface ObjectPayload {
  readonly payload: "object";
  readonly keys: readonly string[];
  readonly optional: readonly string[];
}
interface TextPayload {
  readonly payload: "text";
}

export const appEvents = {
  "trel:channel-status": {
    payload: "object",
    keys: ["id", "name", "platform", "connected", "bot_name", "error"],
    optional: [],
  },
  "trel:channel-message": {
    payload: "object",
    keys: ["channel_id", "platform", "chat_id", "sender", "sender_name", "prompt"],
    optional: [],
  },
  "trel:bot-prompt": {
    payload: "object",
    keys: ["bot_id", "chat_id", "prompt", "sender", "sender_name"],
    optional: ["channel_id", "queued"],
  },
  "trel:bot-response": { payload: "object", keys: ["bot_id", "channel_binding", "content"], optional: [] },
  "trel:bot-update": { payload: "object", keys: ["bot_id", "status", "queue_length", "current_prompt"], optional: [] },
  "trel:bot-startup": { payload: "object", keys: ["bot_id", "stage", "progress", "message", "status"], optional: [] },
  "trel:whatsapp-qr": { payload: "text" },
  "trel:whatsapp-pairing-code": { payload: "text" },
  "local-ai:progress": { payload: "object", keys: ["stage", "progress", "message"], optional: [] },
  "mcp-server:set-sender-groups": { payload: "object", keys: ["groups", "saved"], optional: [] },
  "vaxotrel:dialog-prompt": {
    payload: "object",
    keys: ["id", "kind", "title"],
    optional: ["directory", "multiple", "defaultPath", "message", "level"],
  },
  "trel:page-claimed": { payload: "object", keys: ["page", "generation"], optional: [] },
} as const satisfies Record<string, ObjectPayload | TextPayload>;

export type AppEventName = keyof typeof appEvents;
