#pragma once

namespace vt {
class CommandRegistry;

// Every command of the backend, one line per subsystem.
void register_all_commands(CommandRegistry& registry);
}  // namespace vt
