#pragma once
// Running a test's helper program as another account of the machine (nobody):
// through setpriv when the tests run as root, through `sudo -n` under an
// account with sudo.

#include <unistd.h>

#include <string>
#include <vector>

#include "util/child_process.h"

namespace vt::test {

inline constexpr int kOtherAccount = 65534;

// Makes `options` start its program, with its arguments, as the other account.
inline void as_other_account(SpawnOptions& options) {
    const std::string id = std::to_string(kOtherAccount);
    std::vector<std::string> prefix = {"--reuid=" + id, "--regid=" + id, "--clear-groups", options.executable};
    if (::geteuid() != 0) prefix.insert(prefix.begin(), {"-n", "setpriv"});
    options.arguments.insert(options.arguments.begin(), prefix.begin(), prefix.end());
    options.executable = ::geteuid() == 0 ? "setpriv" : "sudo";
}

}  // namespace vt::test
