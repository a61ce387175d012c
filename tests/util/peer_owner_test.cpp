#include "util/peer_owner.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

namespace vt::util {
namespace {

namespace ip = boost::asio::ip;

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
        for (uid_t owner : {self, uid_t{65534}}) {
            SCOPED_TRACE(std::string(c.connect) + " as " + std::to_string(owner));
            boost::asio::io_context io;
            ip::tcp::acceptor acceptor(io, {ip::make_address(c.listen), 0});
            const ip::tcp::endpoint target(ip::make_address(c.connect), acceptor.local_endpoint().port());
            // The kernel records the file-system uid of the thread that makes a socket;
            // the test runs as root, so it can make one as another account.
            ip::tcp::socket client(io);
            ::setfsuid(owner);
            client.open(target.protocol());
            ::setfsuid(self);
            ASSERT_EQ(static_cast<uid_t>(::setfsuid(self)), self);
            client.connect(target);
            ip::tcp::socket served = acceptor.accept();

            auto found = loopback_peer_owner(served);
            ASSERT_TRUE(found) << found.error();
            EXPECT_EQ(*found, owner);
            client.close();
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
