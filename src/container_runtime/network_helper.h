#pragma once
// The short-lived curl helper through which a bot's container reaches the web:
// its run arguments, the curl configuration it reads on standard input, and the
// raw HTTP response it prints.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "util/result.h"

namespace vt::container_runtime {

inline constexpr const char* kWebHelperImage = "curlimages/curl:8.12.1";
inline constexpr std::uint64_t kHelperTimeoutMs = 15000;
inline constexpr const char* kHelperUser = "65532:65532";
inline constexpr const char* kHelperPidsLimit = "64";
inline constexpr std::size_t kHelperFetchLimit = 524288;
inline constexpr std::size_t kHelperSearchLimit = 262144;

// One raw HTTP response printed by the web helper.
struct NetworkHelperResponse {
    std::uint16_t status = 0;
    // Names trimmed and lower-cased; of repeated names the last value stands.
    std::map<std::string, std::string> headers;
    std::string body;

    std::optional<std::string> header(const std::string& name) const;
};

// The helper's run arguments, the same for every engine: it joins the network
// of `container_name` and reads curl's configuration from standard input.
std::vector<std::string> build_network_helper_args(std::string_view container_name);

// Escapes text for a double-quoted value of a curl configuration.
std::string escape_curl_config_value(std::string_view text);

// The curl configuration of one page request: a single hop, at most 524288
// bytes. `addresses` pin the host name to the addresses the host vetted.
std::string build_fetch_helper_config(const std::string& url, const std::string& host, std::uint16_t port,
                                      const std::vector<boost::asio::ip::address>& addresses);

// The curl configuration of a web search request.
std::string build_search_helper_config(std::string_view url, std::string_view api_key, std::string_view body, std::size_t max_size);

// Splits the helper's standard output into status, headers and body.
Result<NetworkHelperResponse> parse_http_response(std::string_view bytes);

}  // namespace vt::container_runtime
