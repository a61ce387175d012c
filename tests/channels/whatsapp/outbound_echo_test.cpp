/*
 * Drives the outbound echo queue by hand, with fixed instants. A send is tracked as a pending
 * record by chat and text, confirmed with a message id, or cleared when it fails. Each incoming
 * echo consumes at most one matching record. The last test checks the self-chat address rewrite
 * separately.
 */
#include "channels/whatsapp/outbound_echo.h"

#include <gtest/gtest.h>

namespace wa = vt::channels::whatsapp;
using vt::channels::whatsapp_backend::JidAddress;
using namespace std::chrono_literals;

namespace {
// Every time below is an offset from this default instant, so expiry can be checked to the
// nanosecond.
const wa::Instant t0{};
}

TEST(OutboundEcho, SendThenEchoByIdAndEchoBeforeConfirm) {
    wa::OutboundQueue q;
    // echo after the send is confirmed: found by id, even with a different text
    wa::track_pending_outbound_echo(q, "wa:1@s.whatsapp.net", "hi", t0);
    // Confirming turns the pending record into a confirmed one: still one record, now carrying the
    // id and the confirmation time.
    wa::confirm_outbound_echo(q, "wa:1@s.whatsapp.net", "hi", "ID1", t0 + 1s);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q.front().message_id, "ID1");
    EXPECT_EQ(q.front().sent_at, t0 + 1s);
    // The id alone does not match; the chat must match too. A miss leaves the record in place.
    EXPECT_FALSE(wa::should_ignore_outbound_echo(q, "wa:2@s.whatsapp.net", "ID1", "hi", t0 + 2s));
    EXPECT_TRUE(wa::should_ignore_outbound_echo(q, "wa:1@s.whatsapp.net", "ID1", "edited", t0 + 2s));
    EXPECT_TRUE(q.empty());

    // echo before the confirmation consumes the pending record; confirm then appends a confirmed one
    wa::track_pending_outbound_echo(q, "wa:c", "yo", t0);
    // A pending record has no id yet, so it matches by chat and exact text, whatever id the echo
    // carries.
    EXPECT_TRUE(wa::should_ignore_outbound_echo(q, "wa:c", "OTHER", "yo", t0));
    EXPECT_TRUE(q.empty());
    // With nothing pending, confirm appends a new confirmed record.
    wa::confirm_outbound_echo(q, "wa:c", "yo", "ID2", t0 + 1s);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q.back().message_id, "ID2");
    // texts compare exactly
    EXPECT_FALSE(wa::should_ignore_outbound_echo(q, "wa:c", "X", "Yo", t0 + 1s));
}

TEST(OutboundEcho, TwoSameSendsConsumeOneRecordEach) {
    wa::OutboundQueue q;
    wa::track_pending_outbound_echo(q, "wa:c", "same", t0);
    wa::track_pending_outbound_echo(q, "wa:c", "same", t0 + 1s);
    // The two pending records are identical; the later one gets the id and the older stays
    // pending.
    wa::confirm_outbound_echo(q, "wa:c", "same", "B", t0 + 2s);  // newest pending confirmed
    ASSERT_EQ(q.size(), 2u);
    EXPECT_FALSE(q[0].message_id.has_value());
    EXPECT_EQ(q[1].message_id, "B");
    // "A" can only match the pending record, by text. "B" matches the confirmed one. "C" finds
    // nothing left.
    EXPECT_TRUE(wa::should_ignore_outbound_echo(q, "wa:c", "A", "same", t0 + 3s));
    EXPECT_TRUE(wa::should_ignore_outbound_echo(q, "wa:c", "B", "same", t0 + 3s));
    EXPECT_FALSE(wa::should_ignore_outbound_echo(q, "wa:c", "C", "same", t0 + 3s));
}

TEST(OutboundEcho, FailedSendLeavesNoRecord) {
    wa::OutboundQueue q;
    wa::track_pending_outbound_echo(q, "wa:c", "old", t0);
    wa::confirm_outbound_echo(q, "wa:c", "old", "ID", t0);
    wa::track_pending_outbound_echo(q, "wa:c", "hello", t0);
    wa::clear_pending_outbound_echo(q, "wa:c", "hello");
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q.front().message_id, "ID");
    wa::clear_pending_outbound_echo(q, "wa:c", "old");  // confirmed records are not pending
    EXPECT_EQ(q.size(), 1u);
    // Nothing remains of the failed "hello", so the same text typed on the phone gets through.
    EXPECT_FALSE(wa::should_ignore_outbound_echo(q, "wa:c", "PHONE", "hello", t0 + 1s));
}

TEST(OutboundEcho, ExpiryIsStrictAndPrunesOnlyFromFront) {
    wa::OutboundQueue q;
    wa::track_pending_outbound_echo(q, "wa:c", "a", t0);
    // Exactly ten seconds old still matches, because the window is inclusive.
    EXPECT_TRUE(wa::should_ignore_outbound_echo(q, "wa:c", "x", "a", t0 + 10s));

    wa::track_pending_outbound_echo(q, "wa:c", "a", t0);
    // One nanosecond later the record no longer matches, and the check also prunes it.
    EXPECT_FALSE(wa::should_ignore_outbound_echo(q, "wa:c", "x", "a", t0 + 10s + 1ns));
    EXPECT_TRUE(q.empty());

    // an expired record behind a live one stays until it reaches the front
    wa::track_pending_outbound_echo(q, "wa:c", "live", t0 + 5s);
    wa::confirm_outbound_echo(q, "wa:c", "old", "OLD", t0);  // confirmed long ago, queued behind the live one
    wa::track_pending_outbound_echo(q, "wa:c", "new", t0 + 12s);
    EXPECT_EQ(q.size(), 3u);
    // At t0+12s the front record is only 7s old, so pruning stops there. The 12s-old "OLD" behind
    // it is still matched by its id.
    EXPECT_TRUE(wa::should_ignore_outbound_echo(q, "wa:c", "OLD", "", t0 + 12s));
}

TEST(OutboundEcho, SelfChatRedirect) {
    const JidAddress pn{"491", "s.whatsapp.net", 0, 0, 0};
    const JidAddress pn_dev{"491", "s.whatsapp.net", 1, 7, 0};
    const JidAddress lid{"888", "lid", 0, 3, 0};
    const JidAddress other{"555", "s.whatsapp.net", 0, 2, 0};
    struct Case {
        const char* name;
        JidAddress target;
        std::optional<JidAddress> own_pn;
        std::optional<JidAddress> own_lid;
        JidAddress expected;
    };
    const Case cases[] = {
        {"own number with device", pn_dev, pn_dev, lid, pn},
        {"own number plain", pn, pn, std::nullopt, pn},
        {"own lid with number known", JidAddress{"888", "lid", 0, 5, 0}, pn_dev, lid, pn},
        {"own lid without number", lid, std::nullopt, lid, lid},
        {"other chat keeps device", other, pn, lid, other},
        {"nothing known", pn_dev, std::nullopt, std::nullopt, pn_dev},
        {"same user other server", JidAddress{"491", "lid", 0, 1, 0}, pn, std::nullopt, JidAddress{"491", "lid", 0, 1, 0}},
    };
    // User and server are kept. The own number, or the own lid when the number is known, becomes
    // the own number with the last three fields zeroed. Matching needs both user and server, so
    // "491" on lid is left unchanged.
    for (const auto& c : cases) EXPECT_EQ(wa::resolve_outbound_chat_jid(c.target, c.own_pn, c.own_lid), c.expected) << c.name;
}
