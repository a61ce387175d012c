#pragma once
// Registration of the shell's plugin operations ("plugin:KIND|OPERATION"), in
// plugin order: SQL, HTTP, shell/opener, file system, dialog, development
// bridge, process, updater; then the app and credential operations.

namespace vt {
class App;
class CommandRegistry;
}  // namespace vt

namespace vt::shell {

void register_plugins(App& app, CommandRegistry& registry);

// Each plugin's own registration.
void register_app_plugin(CommandRegistry& registry);

}  // namespace vt::shell
