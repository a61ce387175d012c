/*
 * Turns the two channel records into JSON objects, one key per field under the field's own name.
 * The optional bot name and error go through optional_json; the inbound message has no optional
 * fields.
 */
#include "channels/types/channel_types.h"

namespace vt::channels {

Json to_json(const ChannelStatus& status) {
    Json out = Json::object();
    out["id"] = status.id;
    out["name"] = status.name;
    out["platform"] = status.platform;
    out["connected"] = status.connected;
    out["bot_name"] = optional_json(status.bot_name);
    out["error"] = optional_json(status.error);
    return out;
}

Json to_json(const InboundMessage& message) {
    Json out = Json::object();
    out["channel_id"] = message.channel_id;
    out["platform"] = message.platform;
    out["chat_id"] = message.chat_id;
    out["sender"] = message.sender;
    out["sender_name"] = message.sender_name;
    out["prompt"] = message.prompt;
    return out;
}

}  // namespace vt::channels
