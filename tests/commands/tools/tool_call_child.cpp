// Calls one host tool through the registry in a process of its own, whose
// address space may grow by at most `headroom` bytes past what it holds once
// set up, so a tool that reads without bound fails here instead of exhausting
// the machine. Writes "1" or "0" (whether the tool succeeded) and then the
// tool's output to standard output; exits with 0 once the tool answered.
//
//   tool_call_child <managed folder> <command> <arguments as JSON> <headroom>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "commands/tools/host_tools.h"
#include "support/test_env.h"
#include "util/blocking.h"

namespace {

std::uint64_t address_space_now() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <managed folder> <command> <arguments as JSON> <headroom>\n", argv[0]);
        return 64;
    }
    auto args = vt::Json::parse(argv[3], nullptr, false);
    if (args.is_discarded()) {
        std::fprintf(stderr, "the arguments are no JSON\n");
        return 64;
    }
    vt::App app;
    vt::CommandRegistry registry;
    app.manage(std::make_shared<vt::policies::mount::MountPolicyState>(argv[1]));
    vt::commands::tools::register_host_tools(registry);
    app.start_runtime(1);
    // The threads the call runs on start before the limit, which then bounds what the call itself takes.
    (void)vt::blocking_pool();
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, address_space_now() + std::stoull(argv[4]));
    if (::setrlimit(RLIMIT_AS, &limit) != 0) {
        std::perror("setrlimit");
        return 2;
    }
    auto answer = vt::test::call(app, registry, argv[2], std::move(args), std::chrono::seconds(3600));
    const std::string text = std::string(answer.ok && answer.value.value("success", false) ? "1" : "0") +
                             (answer.ok ? answer.value.value("output", std::string()) : answer.value.dump());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return answer.ok ? 0 : 3;
}
