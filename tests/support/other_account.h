#pragma once
// A second account of the machine for tests that need a peer that is not the
// test's own user (a client of another account, a file another account owns).
//
// The tests run as root or as an account with sudo. As root, setpriv starts the
// program under the other account at once; otherwise it goes through `sudo -n`
// first, which fails at once, saying why, where sudo would ask for a password.
//
// The program runs with sudo's reset environment and under an account that may
// not enter the test's folders (the tree may sit in a home only its owner can
// open): give it everything it reads on its command line or standard input, not
// as a path into the tree, and name files it writes in a folder it may enter.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/child_process.h"

namespace vt::test {

// The other account: nobody, which owns nothing and belongs to no group of the test's.
inline constexpr int kOtherAccountUid = 65534;
inline constexpr int kOtherAccount = kOtherAccountUid;

// Where `program` is found on the test's own PATH (itself when it names a path or
// is found nowhere): sudo replaces PATH with its own.
inline std::string program_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / program;
        if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
    return program;
}

// The command line that runs `command` (a program and its arguments) as account
// `uid`, with the group of the same id and no supplementary groups.
inline std::vector<std::string> as_other_account(const std::vector<std::string>& command, int uid = kOtherAccountUid) {
    std::vector<std::string> line;
    if (::geteuid() != 0) line = {program_path("sudo"), "-n", "--"};
    const std::string id = std::to_string(uid);
    line.insert(line.end(), {program_path("setpriv"), "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
    if (!command.empty()) {
        line.push_back(program_path(command.front()));
        line.insert(line.end(), command.begin() + 1, command.end());
    }
    return line;
}

// Makes `options` start its program, with its arguments, as the other account.
inline void as_other_account(SpawnOptions& options) {
    std::vector<std::string> command{options.executable};
    command.insert(command.end(), options.arguments.begin(), options.arguments.end());
    auto line = as_other_account(command);
    options.executable = line.front();
    options.arguments.assign(line.begin() + 1, line.end());
}

}  // namespace vt::test
