#pragma once
// One process-wide logging setup. Each logger is named after its target (the
// module path of the code that logs, e.g. "vaxo_trel_lib::commands::tools");
// messages start with a bracketed component tag such as "[bridge]".

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace vt::log {

// Target of the chat client's own low-level records and of the tracing layer;
// both are quieter (warn) unless the filter variable says otherwise.
inline constexpr std::string_view kDiscordClientTarget = "discord_client";
inline constexpr std::string_view kTracingTarget = "tracing";

// Installs the sink and the filter: SPDLOG_LEVEL decides when set (spdlog's own
// syntax, e.g. "debug" or "info,discord_client=debug"); otherwise info for all,
// warn for the two targets above. SPDLOG_STYLE: "always", "never" or "auto".
void init_from_env();

// The logger of a target, created on first use with the configured level.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace vt::log
