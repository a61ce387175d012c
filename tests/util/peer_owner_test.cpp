#include "util/peer_owner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "support/other_account.h"
#include "util/child_process.h"

namespace vt::util {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> work) {
    auto done = asio::co_spawn(io, std::move(work), asio::use_future);
    io.restart();
    io.run();
    return done.get();
}

// A client of the other account: bash, started as that account, opens a connection
// to `target`, says "connected" and holds it until its input ends. Answers the
// process, or nothing and why.
struct OtherClient {
    std::unique_ptr<ChildProcess> process;
    std::string failure;
};
asio::awaitable<OtherClient> connect_as_other_account(ip::tcp::endpoint target) {
    const auto command = test::as_other_account({"bash", "-c", R"(exec 3<>"/dev/tcp/$0/$1" && echo connected && cat >/dev/null)",
                                                 target.address().to_string(), std::to_string(target.port())});
    SpawnOptions options;
    options.executable = command.front();
    options.arguments.assign(command.begin() + 1, command.end());
    auto child = ChildProcess::spawn(co_await asio::this_coro::executor, options);
    if (!child) co_return OtherClient{nullptr, "cannot start: " + child.error()};
    auto said = co_await (*child)->read_line();
    if (said != "connected") co_return OtherClient{nullptr, said.value_or("") + co_await (*child)->read_all_stderr()};
    co_return OtherClient{std::move(*child), ""};
}

// The owner is the account that opened the peer's socket, over IPv4, IPv6 and an
// IPv6 client reaching an IPv4 address; a peer socket closed already has none.
TEST(LoopbackPeerOwner, TheAccountThatOpenedThePeerSocket) {
    struct Case {
        const char* listen;
        const char* connect;
    };
    const Case cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"::", "::ffff:127.0.0.1"}};
    const uid_t self = ::geteuid();
    for (const auto& c : cases) {
        for (uid_t owner : {self, uid_t{test::kOtherAccountUid}}) {
            SCOPED_TRACE(std::string(c.connect) + " as " + std::to_string(owner));
            asio::io_context io;
            ip::tcp::acceptor acceptor(io, {ip::make_address(c.listen), 0});
            const ip::tcp::endpoint target(ip::make_address(c.connect), acceptor.local_endpoint().port());
            ip::tcp::socket client(io);
            std::unique_ptr<ChildProcess> other;
            if (owner == self) {
                client.connect(target);
            } else {
                auto started = run_on(io, connect_as_other_account(target));
                ASSERT_TRUE(started.process) << started.failure;
                other = std::move(started.process);
            }
            ip::tcp::socket served = acceptor.accept();

            auto found = loopback_peer_owner(served);
            ASSERT_TRUE(found) << found.error();
            EXPECT_EQ(*found, owner);
            if (other) {
                other->close_stdin();
                EXPECT_TRUE(run_on(io, other->wait()).success());
            } else {
                client.close();
            }
            auto gone = loopback_peer_owner(served);
            EXPECT_FALSE(gone);
        }
    }
}

// A listening socket's owner is found by its port alone, whatever local address it
// listens on; once it is closed, or where nothing listens, there is none.
TEST(ListeningPortOwner, TheAccountListeningOnThePort) {
    for (const char* address : {"127.0.0.1", "0.0.0.0", "::1", "::"}) {
        SCOPED_TRACE(address);
        boost::asio::io_context io;
        ip::tcp::acceptor acceptor(io, {ip::make_address(address), 0});
        const auto port = acceptor.local_endpoint().port();
        auto found = listening_port_owner(port);
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(*found, std::optional<uid_t>(::geteuid()));

        // A connection made from that port's listener is not listening.
        ip::tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        ip::tcp::socket served = acceptor.accept();
        acceptor.close();
        found = listening_port_owner(port);
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(*found, std::nullopt);
    }
}

}  // namespace
}  // namespace vt::util
