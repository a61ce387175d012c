#include "app/run.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "commands/workspace/workspace.h"
#include "core/app.h"
#include "core/command_registry.h"
#include "app/commands.h"
#include "app/setup.h"
#include "mcp_client/mcp_connection.h"
#include "shell/app_config.h"
#include "shell/headless_server.h"
#include "shell/plugins/plugins.h"
#include "shell/profile_lock.h"
#include "shell/window.h"
#include "util/app_exit.h"
#include "util/app_folders.h"
#include "util/child_process.h"
#include "util/log.h"
#include "util/os_error.h"

namespace vt {
namespace {

struct Options {
    bool headless = false;
    bool headless_auto = false;
    int port = 0;
};

bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--headless") {
            options.headless = true;
        } else if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            long port = std::strtol(argv[++i], &end, 10);
            if (!end || *end || port < 0 || port > 65535) {
                std::fprintf(stderr, "invalid port: %s\n", argv[i]);
                return false;
            }
            options.port = static_cast<int>(port);
        } else if (arg.rfind("--port=", 0) == 0) {
            options.port = std::atoi(arg.c_str() + 7);
        } else {
            std::fprintf(stderr, "usage: vaxo-trel [--headless] [--port N]\n");
            return false;
        }
    }
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!options.headless && !(display && *display) && !(wayland && *wayland)) {
        options.headless = true;
        options.headless_auto = true;
    }
    return true;
}

// The soft open-file limit goes up to the hard one, as servers do: the limit a
// desktop session starts programs with (often 1024) is soon reached by clients
// of the app's listeners, and then the app's own files, children and pages fail.
void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        log::get("vaxo_trel_lib::shell")->warn("[shell] cannot raise the open-file limit from {}: {}", before, os_error_text(errno));
    }
}

// The compiled-in context is validated on a short-lived thread with an 8 MiB stack.
void build_context_on_big_stack() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    auto body = [](void*) -> void* {
        try {
            (void)shell::app_config();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "The compiled-in application context failed during creation: %s\n", e.what());
            std::exit(101);
        }
        return nullptr;
    };
    if (pthread_create(&thread, &attr, body, nullptr) != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        std::exit(101);
    }
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// The setup step, then the development bridge, which serves commands too.
// Answers the exit status of a failed setup, else 0.
int run_setup(App& app, SetupTasks tasks = SetupTasks::StartNow) {
    auto setup_result = setup(app, tasks);
    if (!setup_result) {
        std::fprintf(stderr, "Failed to setup app: %s\n", setup_result.error().c_str());
        return 1;
    }
    shell::start_dev_bridge();
    return 0;
}

int run_headless(App& app, const CommandRegistry& registry, const Options& options, std::optional<shell::ProfileLock>& profile) {
    // The loop and the server live until the process exits, as the app does: the
    // runtime's tasks go on while the main thread leaves (a channel's poller routes
    // a message, a page's call is answered) and reach both, through the server's
    // event sink and the pages' links, which post to the loop.
    auto& loop = *new boost::asio::io_context();
    // Everything is set up before the first call can arrive. The stale-container
    // clean-up, whose container engine processes take far more time than the first
    // call, waits until that call is answered, or a second without one.
    if (int status = run_setup(app, SetupTasks::HoldCleanup)) return status;
    // Made before the address is printed: whoever reads that line may rely on a running
    // backend, and the signal set's own descriptors could be out of reach after it.
    boost::asio::signal_set signals(loop, SIGINT, SIGTERM);
    signals.async_wait([&loop](const boost::system::error_code&, int) { loop.stop(); });
    auto& server = *new shell::HeadlessServer(app, registry, loop);
    auto port = server.start(static_cast<std::uint16_t>(options.port));
    if (!port) {
        std::fprintf(stderr, "%s\n", port.error().c_str());
        return 1;
    }
    // A second start on this profile names it (without the token).
    if (profile) profile->record_address(server.origin());
    std::cout << "VaxoTrel listening on " << server.url() << std::endl;
    server.after_first_message([&app] { start_stale_container_cleanup(app); });
    boost::asio::steady_timer cleanup_due(loop, std::chrono::seconds(1));
    cleanup_due.async_wait([&app](const boost::system::error_code& error) {
        if (!error) start_stale_container_cleanup(app);
    });
    loop.run();
    return 0;
}

// In window mode the toolkit owns the main thread: SIGINT and SIGTERM are taken
// on a thread of their own, and the app leaves as when its window closes.
void leave_on_signals() {
    std::thread([] {
        boost::asio::io_context loop;
        boost::asio::signal_set signals(loop, SIGINT, SIGTERM);
        signals.async_wait([](const boost::system::error_code& error, int) {
            if (error) return;
            before_exit();
            exit_now(0);
        });
        loop.run();
    }).detach();
}

}  // namespace

int run(int argc, char** argv) {
    // Broken pipes surface as write errors, never as a signal that ends the app.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread: the keeper is forked from the app while it is still small.
    start_child_group_keeper();
    log::init_from_env();
    raise_open_file_limit();
    Options options;
    if (!parse_options(argc, argv, options)) return 2;
    log::get("vaxo_trel_lib::shell")->debug("[shell] process started");

    // One app per profile: a second start says where the first one runs and
    // ends before it opens anything of the profile. Held until the process ends.
    std::optional<shell::ProfileLock> profile;
    if (auto config = util::config_folder()) {
        auto taken = shell::ProfileLock::take(*config, options.headless ? "headless" : "window");
        if (!taken) {
            std::fprintf(stderr, "%s\n", taken.error().c_str());
            return 1;
        }
        profile.emplace(std::move(*taken));
    }

    // The window module maps the toolkit's libraries, which takes a while: that
    // runs beside the rest of start-up and is waited for just before the window.
    std::thread window_loader;
    Result<void> window_loaded;
    if (!options.headless) window_loader = std::thread([&window_loaded] { window_loaded = shell::load_window_module(); });

    // The app object lives until the process exits; nothing is torn down.
    auto* app = new App();
    app->manage(std::make_shared<WorkspaceState>());
    auto* registry = new CommandRegistry();
    shell::register_plugins(*app, *registry);
    register_all_commands(*registry);
    build_context_on_big_stack();
    app->start_runtime();

    int status;
    if (options.headless) {
        if (options.headless_auto) log::get("vaxo_trel_lib")->info("[shell] no display found; starting in headless mode");
        status = run_headless(*app, *registry, options, profile);
    } else {
        // Milestones of the window's start (bench/window_start.sh reads them).
        log::get("vaxo_trel_lib::shell")->debug("[shell] app ready");
        window_loader.join();
        if (!window_loaded) {
            std::fprintf(stderr, "%s\n", window_loaded.error().c_str());
            std::fflush(stderr);
            std::_Exit(1);
        }
        log::get("vaxo_trel_lib::shell")->debug("[shell] window module loaded");
        leave_on_signals();
        status = shell::run_window(
            *app, *registry, shell::WindowOptions{}, [app] { return run_setup(*app, SetupTasks::Hold); },
            [app] { start_setup_tasks(*app); });
    }
    // Nothing the app started runs on after it, and the database is whole in its file.
    before_exit();
    std::fflush(stdout);
    std::fflush(stderr);
    // The MCP servers the app started end with it, whatever they make of their input.
    mcp_client::end_servers_at_exit();
    // Tasks may still be running: leave without tearing the service objects down.
    exit_now(status);
}

}  // namespace vt
