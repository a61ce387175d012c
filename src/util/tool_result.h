#pragma once
// The answer record of the agent's shell, file, search and web-search tools,
// on the host or in a bot's container: every outcome, failures included, is
// one of these.

#include <string>

#include "util/json.h"

namespace vt {

struct ToolResult {
    bool success = false;
    std::string output;

    static ToolResult ok(std::string output) { return {true, std::move(output)}; }
    static ToolResult failure(std::string output) { return {false, std::move(output)}; }

    Json to_json() const {
        Json j;
        j["success"] = success;
        j["output"] = output;
        return j;
    }
};

}  // namespace vt
