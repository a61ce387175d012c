#pragma once
// Every event the backend sends the page, with what its payload holds: a bare
// text, or an object with the keys it always carries and those it carries only
// sometimes. Senders name events by these constants; the page keeps the same
// table (ui/src/bridge/appEvents.ts), and both sides' tests check theirs
// against ui/src/test/names/events.json (the C++ tests check every event they
// see sent, through tests/fakes/event_log.h).

#include <array>
#include <string_view>

namespace vt::events {

inline constexpr const char* kChannelStatus = "trel:channel-status";
inline constexpr const char* kChannelMessage = "trel:channel-message";
inline constexpr const char* kBotPrompt = "trel:bot-prompt";
inline constexpr const char* kBotResponse = "trel:bot-response";
inline constexpr const char* kBotUpdate = "trel:bot-update";
inline constexpr const char* kBotStartup = "trel:bot-startup";
inline constexpr const char* kWhatsAppQr = "trel:whatsapp-qr";
inline constexpr const char* kWhatsAppPairingCode = "trel:whatsapp-pairing-code";
inline constexpr const char* kLocalAiProgress = "local-ai:progress";
inline constexpr const char* kSetSenderGroups = "mcp-server:set-sender-groups";
inline constexpr const char* kDialogPrompt = "vaxotrel:dialog-prompt";
inline constexpr const char* kPageClaimed = "trel:page-claimed";

struct EventDescriptor {
    const char* name;
    bool text;                  // the payload is a bare text, else an object
    std::string_view keys;      // always present, separated by blanks
    std::string_view optional;  // present only sometimes
};

inline constexpr std::array<EventDescriptor, 12> kEvents{{
    {kChannelStatus, false, "id name platform connected bot_name error", ""},
    {kChannelMessage, false, "channel_id platform chat_id sender sender_name prompt", ""},
    {kBotPrompt, false, "bot_id chat_id prompt sender sender_name", "channel_id queued"},
    {kBotResponse, false, "bot_id channel_binding content", ""},
    {kBotUpdate, false, "bot_id status queue_length current_prompt", ""},
    {kBotStartup, false, "bot_id stage progress message status", ""},
    {kWhatsAppQr, true, "", ""},
    {kWhatsAppPairingCode, true, "", ""},
    {kLocalAiProgress, false, "stage progress message", ""},
    {kSetSenderGroups, false, "groups saved", ""},
    {kDialogPrompt, false, "id kind title", "directory multiple defaultPath message level"},
    {kPageClaimed, false, "page generation", ""},
}};

// The entry of an event name, or none.
constexpr const EventDescriptor* find_event(std::string_view name) {
    for (const auto& event : kEvents) {
        if (name == event.name) return &event;
    }
    return nullptr;
}

}  // namespace vt::events
