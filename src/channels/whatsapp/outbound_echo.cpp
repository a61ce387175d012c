/*
 * Keeps the adapter's list of recent outbound texts so that copies of its own messages coming back
 * from WhatsApp can be recognised and skipped. A send is tracked as pending, then confirmed with
 * the message id it got or cleared when it failed. An incoming message is matched by id, else by
 * text against a pending record, and the match is consumed. Records older than
 * kOutboundEchoLifetime are pruned from the oldest end.
 */
#include "channels/whatsapp/outbound_echo.h"

#include <algorithm>

namespace vt::channels::whatsapp {
namespace {

// Drops expired records from the front only; a live front record stops the pruning.
void prune(OutboundQueue& queue, Instant now) {
    while (!queue.empty() && now - queue.front().sent_at > kOutboundEchoLifetime) queue.pop_front();
}

// Searches from the back, so among equal pending sends the newest is chosen.
OutboundQueue::reverse_iterator newest_pending(OutboundQueue& queue, const std::string& chat_id, const std::string& text) {
    return std::find_if(queue.rbegin(), queue.rend(),
                        [&](const RecentOutboundMessage& m) { return !m.message_id && m.chat_id == chat_id && m.text == text; });
}

bool same_user(const whatsapp_backend::JidAddress& a, const whatsapp_backend::JidAddress& b) {
    return a.user == b.user && a.server == b.server;
}

}  // namespace

void track_pending_outbound_echo(OutboundQueue& queue, const std::string& chat_id, const std::string& text, Instant now) {
    prune(queue, now);
    queue.push_back(RecentOutboundMessage{chat_id, text, std::nullopt, now});
}

void confirm_outbound_echo(OutboundQueue& queue, const std::string& chat_id, const std::string& text, const std::string& message_id,
                           Instant now) {
    prune(queue, now);
    auto it = newest_pending(queue, chat_id, text);
    if (it != queue.rend()) {
        it->message_id = message_id;
        // sent_at is reset so the lifetime counts from confirmation.
        it->sent_at = now;
        return;
    }
    // A record already pruned or cleared is added back as confirmed.
    queue.push_back(RecentOutboundMessage{chat_id, text, message_id, now});
}

void clear_pending_outbound_echo(OutboundQueue& queue, const std::string& chat_id, const std::string& text) {
    auto it = newest_pending(queue, chat_id, text);
    // std::next(it).base() is the forward iterator to the same element the reverse iterator points
    // at.
    if (it != queue.rend()) queue.erase(std::next(it).base());
}

bool should_ignore_outbound_echo(OutboundQueue& queue, const std::string& chat_id, const std::string& message_id, const std::string& text,
                                 Instant now) {
    prune(queue, now);
    auto it = std::find_if(queue.begin(), queue.end(), [&](const RecentOutboundMessage& m) {
        return m.message_id && m.chat_id == chat_id && *m.message_id == message_id;
    });
    if (it == queue.end()) {
        it = std::find_if(queue.begin(), queue.end(),
                          [&](const RecentOutboundMessage& m) { return !m.message_id && m.chat_id == chat_id && m.text == text; });
    }
    if (it == queue.end()) return false;
    // Each record suppresses a single echo.
    queue.erase(it);
    return true;
}

whatsapp_backend::JidAddress resolve_outbound_chat_jid(const whatsapp_backend::JidAddress& target,
                                                       const std::optional<whatsapp_backend::JidAddress>& own_pn,
                                                       const std::optional<whatsapp_backend::JidAddress>& own_lid) {
    const bool to_own_pn = own_pn && same_user(*own_pn, target);
    // A match on the own LID also needs the phone number, since the destination is built from it.
    const bool to_own_lid = own_lid && own_pn && same_user(*own_lid, target);
    if (!to_own_pn && !to_own_lid) return target;
    auto dest = *own_pn;
    dest.device = 0;
    dest.agent = 0;
    return dest;
}

}  // namespace vt::channels::whatsapp
