/*
 * Resolves host names by running a blocking lookup, getaddrinfo by default, as a job on the lookup
 * share of the blocking pool and awaiting its result. pooled_resolver keeps the lookup in a
 * shared_ptr, so every copy of the returned resolver and every job still running use the same
 * function object.
 */
#include "util/name_resolver.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <netdb.h>
#include <sys/socket.h>

#include "util/blocking.h"
#include "util/os_error.h"

namespace vt {

namespace {

namespace ip = boost::asio::ip;

Result<std::vector<ip::address>> resolve_now(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    // AF_UNSPEC asks for IPv4 and IPv6 alike; SOCK_STREAM keeps one entry per address instead of
    // one per socket type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &answer);
    if (rc != 0) {
        // With EAI_SYSTEM the reason is in errno.
        if (rc == EAI_SYSTEM) return fail(os_error_text(errno));
        return fail(::gai_strerror(rc));
    }
    std::vector<ip::address> addresses;
    // Only IPv4 and IPv6 entries are kept, copied as raw network-order bytes and with the IPv6
    // scope id; the port in each entry is dropped.
    for (addrinfo* a = answer; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), &in->sin_addr, 4);
            addresses.emplace_back(ip::address_v4(bytes));
        } else if (a->ai_family == AF_INET6) {
            auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &in6->sin6_addr, 16);
            addresses.emplace_back(ip::address_v6(bytes, in6->sin6_scope_id));
        }
    }
    ::freeaddrinfo(answer);
    return addresses;
}

struct ResolveNow {
    std::shared_ptr<const BlockingLookup> lookup;
    std::string host;
    std::uint16_t port;
    // The job owns copies of host and port, so it needs nothing from its caller's frame while it
    // runs on the pool.
    Result<std::vector<ip::address>> operator()() const { return (*lookup)(host, port); }
};

// A plain function, not a coroutine: GCC 12 (docs/ARCHITECTURE.md).
boost::asio::awaitable<Result<std::vector<ip::address>>> resolve_on_pool(std::shared_ptr<const BlockingLookup> lookup, std::string host,
                                                                         std::uint16_t port) {
    return run_blocking(lookup_share(), ResolveNow{std::move(lookup), std::move(host), port});
}

}  // namespace

BlockingShare& lookup_share() {
    // Never destroyed, as the pool: jobs may still run while the process exits.
    static auto* share = new BlockingShare(kLookupThreads);
    return *share;
}

NameResolver pooled_resolver(BlockingLookup lookup) {
    auto shared = std::make_shared<const BlockingLookup>(std::move(lookup));
    return [shared](std::string host, std::uint16_t port) { return resolve_on_pool(shared, std::move(host), port); };
}

NameResolver system_resolver() { return pooled_resolver(&resolve_now); }

}  // namespace vt
