#pragma once
// Paths the user picked in a dialog during this run: the only places the page's
// file operations reach. Writing a file takes a path picked in a save dialog.

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace vt::shell {

class PickedPaths {
public:
    enum class Dialog { Open, Save };

    void add(const std::filesystem::path& path, Dialog dialog = Dialog::Save) {
        std::lock_guard lock(mutex_);
        (dialog == Dialog::Save ? saved_ : opened_).insert(path.lexically_normal().string());
    }
    // Picked in a save dialog.
    bool contains(const std::filesystem::path& path) const {
        std::lock_guard lock(mutex_);
        return path.is_absolute() && saved_.count(path.lexically_normal().string()) != 0;
    }
    // Picked in any dialog.
    bool picked(const std::filesystem::path& path) const {
        std::lock_guard lock(mutex_);
        if (!path.is_absolute()) return false;
        auto key = path.lexically_normal().string();
        return saved_.count(key) != 0 || opened_.count(key) != 0;
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> saved_;
    std::set<std::string> opened_;
};

}  // namespace vt::shell
