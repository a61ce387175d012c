#pragma once
// Paths the user picked in a save dialog during this run: the only places the
// page may write a file to.

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace vt::shell {

class PickedPaths {
public:
    void add(const std::filesystem::path& path) {
        std::lock_guard lock(mutex_);
        picked_.insert(path.lexically_normal().string());
    }
    bool contains(const std::filesystem::path& path) const {
        std::lock_guard lock(mutex_);
        return path.is_absolute() && picked_.count(path.lexically_normal().string()) != 0;
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> picked_;
};

}  // namespace vt::shell
