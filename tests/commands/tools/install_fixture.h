#pragma once
// Fixtures for the installer tests: local bare repositories standing in for
// GitHub (through git's insteadOf in the temporary home's .gitconfig), and
// fake programs on PATH that record how they were called.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/run_awaitable.h"
#include "support/test_env.h"

namespace vt::test {

namespace fs = std::filesystem;

// Runs one coroutine to its end on a private runtime.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
    return run_awaitable(std::move(task));
}

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(const fs::path& p, const std::string& text, bool executable = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

inline void sh(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("fixture command failed: " + command);
}

// GitHub's clone addresses lead to bare repositories under `base`.
class LocalGithub {
public:
    explicit LocalGithub(const fs::path& home) : base_(home.parent_path() / "github") {
        fs::create_directories(base_);
        write_text(home / ".gitconfig", "[url \"file://" + base_.string() + "/\"]\n\tinsteadOf = https://github.com/\n");
    }

    // Publishes `files` (path → content) as owner/repo.
    void publish(const std::string& owner, const std::string& repo, const std::map<std::string, std::string>& files) {
        fs::path work = base_ / ("work-" + owner + "-" + repo);
        fs::remove_all(work);
        for (const auto& [path, content] : files) write_text(work / path, content);
        sh("cd '" + work.string() + "' && git init -q && git add -A && git -c user.name=t -c user.email=t@t commit -qm init");
        fs::create_directories(base_ / owner);
        fs::remove_all(base_ / owner / (repo + ".git"));
        sh("git clone -q --bare '" + work.string() + "' '" + (base_ / owner / (repo + ".git")).string() + "'");
    }
    // A repository whose tree the caller shapes (links, odd files) before publishing.
    fs::path work_tree(const std::string& owner, const std::string& repo) {
        fs::path work = base_ / ("work-" + owner + "-" + repo);
        fs::create_directories(work);
        return work;
    }
    void publish_work_tree(const std::string& owner, const std::string& repo) {
        fs::path work = base_ / ("work-" + owner + "-" + repo);
        sh("cd '" + work.string() + "' && git init -q && git add -A && git -c user.name=t -c user.email=t@t commit -qm init");
        fs::create_directories(base_ / owner);
        sh("git clone -q --bare '" + work.string() + "' '" + (base_ / owner / (repo + ".git")).string() + "'");
    }

private:
    fs::path base_;
};

// A folder of fake programs; each records "name arg1 arg2 ... @ cwd" in a log.
class FakeBin {
public:
    explicit FakeBin(const fs::path& dir) : dir_(dir), log_(dir.parent_path() / "calls.log") {
        fs::create_directories(dir_);
        fs::create_symlink("/usr/bin/git", dir_ / "git");
    }
    // `body` runs after the call is recorded; "$@" are the arguments.
    void add(const std::string& name, const std::string& body = "") {
        write_text(dir_ / name,
                   "#!/bin/sh\necho \"" + name + " $* @ $PWD\" >> '" + log_.string() + "'\n" +
                       "if [ \"$1\" = --version ]; then exit 0; fi\n" + body + "\n",
                   true);
    }
    std::string calls() const { return read_text(log_); }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
    fs::path log_;
};

}  // namespace vt::test
