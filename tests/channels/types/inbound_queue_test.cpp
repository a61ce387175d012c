// The bridge's inbound queue on its own: several producers held up by a full
// queue at once, then let through by each kind of consumer the code has.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "channels/types/inbound_queue.h"
#include "support/eventually.h"
#include "util/detached_task.h"

namespace vt {
namespace {

namespace asio = boost::asio;
using channels::InboundMessage;
using channels::InboundQueue;
using channels::InboundSender;

constexpr std::size_t kCapacity = 4;
constexpr int kProducers = 3;
constexpr int kEach = 40;
constexpr std::size_t kTotal = kProducers * kEach;

asio::awaitable<void> produce(InboundSender sender, int producer, std::atomic<int>* handed_over) {
    for (int i = 0; i < kEach; ++i) {
        InboundMessage message{"ch", "telegram", "tg:1", std::to_string(producer), "s", std::to_string(i)};
        co_await sender.send(std::move(message));
        ++*handed_over;
    }
}

asio::awaitable<void> consume(std::shared_ptr<InboundQueue> queue, std::vector<InboundMessage>* received, std::atomic<std::size_t>* count) {
    while (received->size() < kTotal) {
        InboundMessage message = co_await queue->receive();
        received->push_back(std::move(message));
        ++*count;
    }
}

TEST(InboundQueue, ProducersWaitingOnAFullQueueAllGetThroughInOrder) {
    // The bridge takes messages in a coroutine; the tests take them from their own thread.
    for (bool coroutine_consumer : {true, false}) {
        SCOPED_TRACE(coroutine_consumer ? "coroutine consumer" : "plain-thread consumer");
        asio::io_context runtime;
        auto queue = std::make_shared<InboundQueue>(runtime.get_executor(), kCapacity);
        std::atomic<int> handed_over{0};
        for (int p = 0; p < kProducers; ++p) {
            asio::co_spawn(runtime, produce(InboundSender(queue), p, &handed_over), detached_logged("test producer"));
        }
        // Nothing takes messages yet: the producers fill the queue, then all of them wait for room.
        runtime.poll();
        EXPECT_EQ(handed_over.load(), static_cast<int>(kCapacity));

        std::vector<InboundMessage> received;
        std::atomic<std::size_t> count{0};
        if (coroutine_consumer) asio::co_spawn(runtime, consume(queue, &received, &count), detached_logged("test consumer"));
        std::thread runtime_thread([&] { runtime.run(); });
        bool all_arrived = coroutine_consumer ? test::eventually([&] { return count.load() == kTotal; }) : test::eventually([&] {
            while (auto message = queue->try_receive()) received.push_back(std::move(*message));
            return received.size() == kTotal;
        });
        if (!all_arrived) runtime.stop();
        runtime_thread.join();
        ASSERT_TRUE(all_arrived) << "arrived: " << (coroutine_consumer ? count.load() : received.size()) << " of " << kTotal;
        EXPECT_EQ(handed_over.load(), static_cast<int>(kTotal));

        // Producers interleave, but each one's messages come in the order it sent them.
        std::map<std::string, std::vector<std::string>> by_producer;
        for (const auto& message : received) by_producer[message.sender].push_back(message.prompt);
        ASSERT_EQ(by_producer.size(), static_cast<std::size_t>(kProducers));
        std::vector<std::string> in_order;
        for (int i = 0; i < kEach; ++i) in_order.push_back(std::to_string(i));
        for (const auto& [producer, prompts] : by_producer) EXPECT_EQ(prompts, in_order) << "producer " << producer;
        EXPECT_FALSE(queue->try_receive());
    }
}

}  // namespace
}  // namespace vt
