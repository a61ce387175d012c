#pragma once
// How the agent's web tools name themselves and which content they ask for,
// whether the request leaves from the host or from a bot's network helper.

namespace vt {

inline constexpr const char* kWebUserAgent = "VaxoTrel/0.1.2";
inline constexpr const char* kWebAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,text/plain;q=0.8,application/json;q=0.8,*/*;q=0.2";

}  // namespace vt
