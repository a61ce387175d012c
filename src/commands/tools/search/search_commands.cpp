/*
 * Registers the two search commands. Each command reads its arguments, builds a sliced search
 * whose tuning carries the shared `after_check` hook and the `hiddenAllowed` flag, and runs it on
 * the host tool share one slice of steps at a time. The search's result then becomes the command's
 * answer.
 */
#include "commands/tools/search/search_commands.h"

#include "commands/tools/search/search_tools.h"
#include "core/command_registry.h"

namespace vt::commands::tools {

namespace {

// Read on every call and passed by value, so each search keeps the allowlist that held when it
// began.
MountAllowlist current(CommandContext& ctx) { return ctx.app.state<policies::mount::MountPolicyState>().current_allowlist(); }

boost::asio::awaitable<Result<Json>> tool_glob(CommandContext ctx, AfterCheck after_check) {
    VT_CO_TRY(auto pattern, ctx.args.text("pattern"));
    VT_CO_TRY(auto cwd, ctx.args.optional_path("cwd"));
    VT_CO_TRY(auto workspace, ctx.args.optional_path("workspace"));
    VT_CO_TRY(auto hidden_allowed, ctx.args.optional_boolean("hiddenAllowed"));
    GlobTuning tuning;
    tuning.after_check = std::move(after_check);
    tuning.hidden_allowed = hidden_allowed.value_or(false);
    // Without `cwd` the walk starts at "."; a pattern that does not compile comes back as a failed
    // answer, not an argument error.
    auto search = sliced_glob(std::move(pattern), cwd.value_or("."), current(ctx), std::move(tuning), std::move(workspace));
    auto work = search_in_slices(host_tool_share(), std::move(search), kSearchSlice, ctx.cancel);
    co_return reading_answer(co_await std::move(work));
}

boost::asio::awaitable<Result<Json>> tool_grep(CommandContext ctx, AfterCheck after_check) {
    VT_CO_TRY(auto pattern, ctx.args.text("pattern"));
    VT_CO_TRY(auto path, ctx.args.path("path"));
    VT_CO_TRY(auto include_glob, ctx.args.optional_text("includeGlob"));
    VT_CO_TRY(auto case_insensitive, ctx.args.optional_boolean("caseInsensitive"));
    VT_CO_TRY(auto workspace, ctx.args.optional_path("workspace"));
    VT_CO_TRY(auto hidden_allowed, ctx.args.optional_boolean("hiddenAllowed"));
    GrepTuning tuning;
    tuning.after_check = std::move(after_check);
    tuning.hidden_allowed = hidden_allowed.value_or(false);
    // Unlike glob's `cwd`, `path` is required; case is matched exactly unless `caseInsensitive` is
    // true.
    auto search = sliced_grep(std::move(pattern), std::move(path), std::move(include_glob), case_insensitive.value_or(false), current(ctx),
                              std::move(tuning), std::move(workspace));
    // Cancelling is checked only between slices, so a stop waits for at most one slice of
    // `kSearchSlice` steps.
    auto work = search_in_slices(host_tool_share(), std::move(search), kSearchSlice, ctx.cancel);
    co_return reading_answer(co_await std::move(work));
}

}  // namespace

void register_search_commands(CommandRegistry& registry, AfterCheck after_check) {
    // The walks go a slice at a time on the blocking pool, so a huge tree never holds a runtime thread.
    registry.add_async("tool_glob", [after_check](CommandContext ctx) { return tool_glob(std::move(ctx), after_check); });
    // Each lambda holds its own copy of `after_check`, which is copied again into every call's
    // tuning.
    registry.add_async("tool_grep", [after_check](CommandContext ctx) { return tool_grep(std::move(ctx), after_check); });
}

}  // namespace vt::commands::tools
