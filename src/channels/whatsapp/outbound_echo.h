#pragma once
// Records of recently sent texts, so the client's echo of our own reply is not taken as a prompt.

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "channels/whatsapp/adapter_state.h"
#include "channels/whatsapp_backend/session_state.h"

namespace vt::channels::whatsapp {

using Instant = std::chrono::steady_clock::time_point;
using OutboundQueue = std::deque<RecentOutboundMessage>;

inline constexpr std::chrono::seconds kOutboundEchoLifetime{10};

void track_pending_outbound_echo(OutboundQueue& queue, const std::string& chat_id, const std::string& text, Instant now);
void confirm_outbound_echo(OutboundQueue& queue, const std::string& chat_id, const std::string& text, const std::string& message_id,
                           Instant now);
void clear_pending_outbound_echo(OutboundQueue& queue, const std::string& chat_id, const std::string& text);
bool should_ignore_outbound_echo(OutboundQueue& queue, const std::string& chat_id, const std::string& message_id, const std::string& text,
                                 Instant now);

// Replies to the account's own chat go to its phone-number address without device part.
whatsapp_backend::JidAddress resolve_outbound_chat_jid(const whatsapp_backend::JidAddress& target,
                                                       const std::optional<whatsapp_backend::JidAddress>& own_pn,
                                                       const std::optional<whatsapp_backend::JidAddress>& own_lid);

}  // namespace vt::channels::whatsapp
