#pragma once
// Who is at the other end of a loopback TCP connection. A loopback port is
// open to every account of the machine; the kernel's socket table tells which
// account owns the socket that connected, so a server can answer its own user
// alone.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "util/result.h"

namespace vt::util {

// The user id owning the peer socket of the connected `socket`, whose two ends
// are on this machine (IPv4 or IPv6 loopback, IPv4-mapped forms included),
// read from the kernel's socket table (the sock_diag netlink query for the
// peer's TCP socket by its four-tuple). Fails with the reason when the table
// cannot be asked, holds no such socket, or the socket is no longer held open
// by any process (closed at once, or lingering after its close), since the
// owner of such a socket cannot be told.
Result<uid_t> loopback_peer_owner(const boost::asio::ip::tcp::socket& socket);

// Whether the server end of a connection this process made from `local` to
// `server` (loopback addresses) belongs to this process's own account: the
// server's socket when its program has accepted the connection, else every
// socket listening on the port. A loopback port is open to every account, so a
// client that hands a local service its data checks first. Fails with "Port N
// is held by another account on this computer", or with the reason the owner
// cannot be told.
Result<void> check_own_loopback_server(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& server);

// The user id owning a TCP socket that listens on `port` at any local address,
// IPv4 or IPv6, from the same table; nothing when no socket listens there. Fails
// with the reason when the table cannot be listed.
Result<std::optional<uid_t>> listening_port_owner(std::uint16_t port);

// For a listener that could not take `port`: when another account holds it,
// "; the port is held by another account: NAME (uid N)" (the name left out
// when the account has none), since clients of that port would reach that
// account's program and hand it whatever they send. Empty otherwise.
std::string port_holder_note(std::uint16_t port);

}  // namespace vt::util
