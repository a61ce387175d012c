#include "util/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "util/fd.h"
#include "util/os_error.h"

namespace vt::util {

namespace {

namespace ip = boost::asio::ip;

// Writes `address` in the table's form: four 32-bit words in network order,
// IPv4 in the first word only.
void put_address(const ip::address& address, __be32 (&words)[4]) {
    std::memset(words, 0, sizeof words);
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::memcpy(&words[0], bytes.data(), bytes.size());
    } else {
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(words, bytes.data(), bytes.size());
    }
}

// One address family for both ends: IPv4-mapped IPv6 addresses become IPv4,
// since the kernel looks such a socket up among the IPv4 ones.
ip::address plain(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    }
    return address;
}

}  // namespace

namespace {

struct SocketEntry {
    uid_t owner = 0;
    // Zero while no process holds the socket (not accepted yet, or closed and lingering).
    std::uint64_t inode = 0;
};

// The table's entry for the TCP socket whose own end is `own` and whose peer
// is `peer`, both loopback addresses of one family.
Result<SocketEntry> socket_entry(const ip::tcp::endpoint& own, const ip::tcp::endpoint& peer) {
    const ip::address own_address = plain(own.address());
    const ip::address peer_address = plain(peer.address());
    if (own_address.is_v4() != peer_address.is_v4()) return fail("the two ends have different address families");
    if (!own_address.is_loopback() || !peer_address.is_loopback()) return fail("the peer is not on this machine");

    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.body.sdiag_family = own_address.is_v4() ? AF_INET : AF_INET6;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = htons(own.port());
    request.body.id.idiag_dport = htons(peer.port());
    put_address(own_address, request.body.id.idiag_src);
    put_address(peer_address, request.body.id.idiag_dst);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    Fd table(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (table.get() < 0) return fail("cannot open the socket table: " + os_error_text(errno));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(table.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
        return fail("cannot ask the socket table: " + os_error_text(errno));
    }
    // The kernel answers while handling the request, so the answer is waiting.
    alignas(nlmsghdr) char answer[8192];
    const ssize_t n = ::recv(table.get(), answer, sizeof answer, MSG_DONTWAIT);
    if (n < 0) return fail("no answer from the socket table: " + os_error_text(errno));
    const auto* message = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(message, static_cast<unsigned>(n))) return fail("the socket table's answer is unreadable");
    if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return fail("the socket table's answer is unreadable");
        return fail("the peer's socket is not in the socket table: " + os_error_text(-error->error));
    }
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return fail("the socket table's answer is unreadable");
    }
    const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    return SocketEntry{static_cast<uid_t>(entry->idiag_uid), entry->idiag_inode};
}

// Every account with a socket listening on `port` at any local address, IPv4 or IPv6.
Result<std::vector<uid_t>> listening_port_owners(std::uint16_t port) {
    std::vector<uid_t> owners;
    for (const int family : {AF_INET, AF_INET6}) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 body;
        } request{};
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request.header.nlmsg_seq = 1;
        request.body.sdiag_family = static_cast<__u8>(family);
        request.body.sdiag_protocol = IPPROTO_TCP;
        request.body.idiag_states = 1u << TCP_LISTEN;

        Fd table(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
        if (table.get() < 0) return fail("cannot open the socket table: " + os_error_text(errno));
        // The kernel writes each part of the listing as it is read; a bound against hanging only.
        const timeval patience{1, 0};
        ::setsockopt(table.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(table.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
            return fail("cannot ask the socket table: " + os_error_text(errno));
        }
        for (bool done = false; !done;) {
            alignas(nlmsghdr) char answer[16384];
            const ssize_t n = ::recv(table.get(), answer, sizeof answer, 0);
            if (n < 0) return fail("no answer from the socket table: " + os_error_text(errno));
            if (n == 0) break;
            auto left = static_cast<unsigned>(n);
            for (auto* message = reinterpret_cast<const nlmsghdr*>(answer); NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
                if (message->nlmsg_type == NLMSG_DONE) {
                    done = true;
                    break;
                }
                if (message->nlmsg_type == NLMSG_ERROR) return fail("the socket table cannot be listed");
                if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
                const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
                if (ntohs(entry->id.idiag_sport) == port && entry->idiag_inode != 0) owners.push_back(static_cast<uid_t>(entry->idiag_uid));
            }
        }
    }
    return owners;
}

}  // namespace

Result<uid_t> loopback_peer_owner(const boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec) return fail("cannot read the local address: " + ec.message());
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return fail("cannot read the peer's address: " + ec.message());
    // The peer's socket: its own end is our remote end.
    VT_TRY(auto entry, socket_entry(remote, local));
    // A socket that no process holds any more (closed, or lingering after its
    // close) has no inode, and the table reports a lingering one's owner as 0.
    if (entry.inode == 0) return fail("the peer's socket is no longer open");
    return entry.owner;
}

Result<void> check_own_loopback_server(const ip::tcp::endpoint& local, const ip::tcp::endpoint& server) {
    const std::string held = "Port " + std::to_string(server.port()) + " is held by another account on this computer";
    const uid_t self = ::geteuid();
    // The server's socket of this connection, once its program has accepted it.
    auto entry = socket_entry(server, local);
    if (entry && entry->inode != 0) {
        if (entry->owner != self) return fail(held);
        return {};
    }
    // Not accepted yet (or the handshake not yet seen through on the server's
    // side): it waits on a listener, and every listener of the port must be ours.
    auto owners = listening_port_owners(server.port());
    if (!owners) return fail("Cannot tell which account holds port " + std::to_string(server.port()) + ": " + owners.error());
    if (owners->empty()) return fail(held);
    for (const uid_t owner : *owners) {
        if (owner != self) return fail(held);
    }
    return {};
}

Result<std::optional<uid_t>> listening_port_owner(std::uint16_t port) {
    VT_TRY(auto owners, listening_port_owners(port));
    if (owners.empty()) return std::optional<uid_t>{};
    return std::optional<uid_t>{owners.front()};
}

std::string port_holder_note(std::uint16_t port) {
    auto owner = listening_port_owner(port);
    if (!owner || !*owner || **owner == ::geteuid()) return "";
    std::string name;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> text(4096);
    if (::getpwuid_r(**owner, &entry, text.data(), text.size(), &found) == 0 && found) name = std::string(found->pw_name) + " ";
    return "; the port is held by another account: " + name + "(uid " + std::to_string(**owner) + ")";
}

}  // namespace vt::util
