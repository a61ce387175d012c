#include "util/command_cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

#include "util/child_process_tree.h"

namespace vt::command_cgroup {

namespace {

constexpr const char* kPrefix = "vaxotrel-";
// Folders below a command's own (a command may make some) that are still removed.
constexpr int kMaxDepth = 16;

// "folder/name" into `out` (PATH_MAX bytes); false when it does not fit.
bool join(char* out, const char* folder, const char* name) {
    std::size_t at = 0;
    for (const char* part = folder; *part; ++part) {
        if (at + 1 >= PATH_MAX) return false;
        out[at++] = *part;
    }
    if (at + 1 >= PATH_MAX) return false;
    out[at++] = '/';
    for (const char* part = name; *part; ++part) {
        if (at + 1 >= PATH_MAX) return false;
        out[at++] = *part;
    }
    out[at] = '\0';
    return true;
}

// Whether a process is left in `folder` or below it; false once the folder is gone.
bool populated(const char* folder) {
    char path[PATH_MAX];
    if (!join(path, folder, "cgroup.events")) return false;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[256];
    ssize_t n;
    do {
        n = ::read(fd, text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    // "populated 1" on a line of its own.
    constexpr char kKey[] = "populated ";
    for (ssize_t i = 0; i + static_cast<ssize_t>(sizeof kKey) <= n; ++i) {
        if ((i == 0 || text[i - 1] == '\n') && __builtin_memcmp(text + i, kKey, sizeof kKey - 1) == 0)
            return text[i + sizeof kKey - 1] == '1';
    }
    return false;
}

// Removes `folder` and the folders below it, deepest first.
bool remove_tree(const char* folder, int depth) {
    if (depth < kMaxDepth) {
        int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return errno == ENOENT;
        process_tree::for_each_entry(dir, [&](const char* name, unsigned char type) {
            if (type != DT_DIR || name[0] == '.') return;
            char below[PATH_MAX];
            if (join(below, folder, name)) (void)remove_tree(below, depth + 1);
        });
        ::close(dir);
    }
    return ::rmdir(folder) == 0 || errno == ENOENT;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A path of /proc/self/mountinfo, whose space, tab, line feed and backslash come as octal escapes.
std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3') {
            out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The folder of the app's own cgroup in the mounted cgroup2 hierarchy, or "" where
// there is none. `mount` gets the folder the hierarchy is mounted on.
std::string own_cgroup_folder(std::string& mount) {
    std::string own;
    {
        std::istringstream lines(read_text("/proc/self/cgroup"));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("0::", 0) == 0) own = line.substr(3);
        }
    }
    if (own.empty() || own.front() != '/') return "";
    std::istringstream lines(read_text("/proc/self/mountinfo"));
    for (std::string line; std::getline(lines, line);) {
        // ID PARENT MAJOR:MINOR ROOT MOUNT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type;
        tail >> type;
        if (type != "cgroup2") continue;
        std::istringstream head(line.substr(0, dash));
        std::string id, parent, device, root, point;
        head >> id >> parent >> device >> root >> point;
        root = unescape(root);
        point = unescape(point);
        // A mount of part of the hierarchy shows only what lies below its root.
        if (root != "/") {
            if (own.rfind(root, 0) != 0 || (own.size() > root.size() && own[root.size()] != '/')) continue;
            own = own.substr(root.size());
        }
        mount = point;
        while (own.size() > 1 && own.back() == '/') own.pop_back();
        return own == "/" || own.empty() ? point : point + own;
    }
    return "";
}

// Whether `name` is the folder of an app ("vaxotrel-PID.START") that no longer runs.
bool names_dead_app(const std::string& name) {
    if (name.rfind(kPrefix, 0) != 0) return false;
    const std::string rest = name.substr(std::char_traits<char>::length(kPrefix));
    const auto dot = rest.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == rest.size()) return false;
    const std::string id = rest.substr(0, dot);
    const std::string start = rest.substr(dot + 1);
    for (const std::string* digits : {&id, &start}) {
        if (digits->size() > 19) return false;
        for (char c : *digits) {
            if (c < '0' || c > '9') return false;
        }
    }
    const unsigned long long pid = std::stoull(id);
    if (pid == 0 || pid > INT_MAX) return false;
    process_tree::Entry entry;
    return !process_tree::read_entry(static_cast<pid_t>(pid), entry) || entry.start != std::stoull(start);
}

// Ends and removes what a dead app of this account left in `place`: only folders
// whose name holds the id and start time of an app that no longer runs.
void clean_leftovers(const std::string& place) {
    int dir = ::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    std::vector<std::string> dead;
    process_tree::for_each_entry(dir, [&](const char* entry, unsigned char) {
        const std::string name = entry;
        struct stat info {};
        if (!names_dead_app(name) || ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) dead.push_back(place + "/" + name);
    });
    ::close(dir);
    for (const auto& folder : dead) (void)end_whole(folder.c_str());
}

bool writable(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

std::string make_app_folder() {
    std::string mount;
    const std::string own = own_cgroup_folder(mount);
    if (own.empty()) return "";
    process_tree::Entry self;
    if (!process_tree::read_entry(::getpid(), self)) return "";
    const std::string name = kPrefix + std::to_string(::getpid()) + "." + std::to_string(self.start);
    // Inside the app's own cgroup when it takes folders of processes: only the root takes
    // them while it hands controllers down; elsewhere, beside it.
    std::vector<std::string> places;
    const bool at_root = own == mount;
    std::string handed = read_text(own + "/cgroup.subtree_control");
    const bool hands_down = handed.find_first_not_of(" \n") != std::string::npos;
    if (at_root || !hands_down) places.push_back(own);
    if (!at_root) places.push_back(own.substr(0, own.rfind('/')));
    for (const auto& place : places) {
        // Moving a process needs the right to write where it is and where it goes.
        if (!writable(place) || !writable(place + "/cgroup.procs")) continue;
        clean_leftovers(place);
        const std::string folder = place + "/" + name;
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) continue;
        // No cgroup.kill (Linux before 5.14): a cgroup would not end its processes at once.
        if (::access((folder + "/cgroup.kill").c_str(), W_OK) != 0) {
            ::rmdir(folder.c_str());
            return "";
        }
        return folder;
    }
    return "";
}

}  // namespace

const char* app_folder() {
    static const std::string folder = make_app_folder();
    return folder.empty() ? nullptr : folder.c_str();
}

std::optional<std::string> make() {
    const char* app = app_folder();
    if (!app) return std::nullopt;
    static std::atomic<std::uint64_t> serials{0};
    std::string folder = std::string(app) + "/command-" + std::to_string(++serials);
    if (::mkdir(folder.c_str(), 0755) != 0) return std::nullopt;
    return folder;
}

bool end_whole(const char* folder) {
    char path[PATH_MAX];
    if (!join(path, folder, "cgroup.kill")) return false;
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT && ::access(folder, F_OK) != 0;
    ssize_t n;
    do {
        n = ::write(fd, "1", 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    // The kill reaches every process at once; each leaves as it is next scheduled.
    for (int wait = 0; wait < 2500 && populated(folder); ++wait) {
        timespec pause{0, 2 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    return remove_tree(folder, 0);
}

bool remove_if_empty(const char* folder) { return !populated(folder) && remove_tree(folder, 0); }

}  // namespace vt::command_cgroup
