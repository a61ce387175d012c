/*
 * Sends every logger through one stderr color sink, made on first need under g_mutex with one
 * pattern, so all named loggers share its output and colors. init_from_env installs the default
 * logger and the levels, and get returns the registered logger for a name or makes one on that
 * sink.
 */
#include "util/log.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace vt::log {
namespace {

std::mutex g_mutex;
spdlog::sink_ptr g_sink;

// Callers hold g_mutex.
spdlog::sink_ptr sink() {
    if (!g_sink) {
        auto mode = spdlog::color_mode::automatic;
        // Only "always" and "never" change the color mode; any other value leaves it automatic.
        if (const char* style = std::getenv("SPDLOG_STYLE")) {
            std::string s = style;
            if (s == "always") mode = spdlog::color_mode::always;
            else if (s == "never") mode = spdlog::color_mode::never;
        }
        auto s = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
        s->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v");
        g_sink = s;
    }
    return g_sink;
}

}  // namespace

void init_from_env() {
    {
        std::lock_guard lock(g_mutex);
        (void)sink();
    }
    spdlog::set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc);
    auto root = std::make_shared<spdlog::logger>("vaxo_trel", sink());
    spdlog::set_default_logger(root);
    const char* filter = std::getenv("SPDLOG_LEVEL");
    if (filter && *filter) {
        spdlog::cfg::load_env_levels();
    } else {
        // The global level is set first, so the two loggers made by get start at info before being
        // lowered to warn.
        spdlog::set_level(spdlog::level::info);
        for (auto target : {kDiscordClientTarget, kTracingTarget}) get(target)->set_level(spdlog::level::warn);
    }
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    std::lock_guard lock(g_mutex);
    // Checked again under the lock, since another thread may have made this logger after the first
    // lookup.
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, sink());
    // Picks up the level configured for this name, or the global one.
    spdlog::initialize_logger(logger);
    return logger;
}

}  // namespace vt::log
