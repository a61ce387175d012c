#include "util/child_process_tree.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace vt::process_tree {

namespace {

// "/proc/PID/NAME" into `out` (room for 64 bytes).
void proc_path(char* out, pid_t pid, const char* name) {
    char digits[16];
    int n = 0;
    auto value = static_cast<unsigned long>(pid);
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < 16);
    const char* head = "/proc/";
    int at = 0;
    while (*head) out[at++] = *head++;
    while (n > 0) out[at++] = digits[--n];
    out[at++] = '/';
    while (*name && at < 62) out[at++] = *name++;
    out[at] = '\0';
}

// The unsigned number at `*at`, which moves past it; false when none is there.
bool take_number(const char*& at, const char* end, unsigned long long& value) {
    while (at < end && *at == ' ') ++at;
    if (at >= end || *at < '0' || *at > '9') return false;
    value = 0;
    while (at < end && *at >= '0' && *at <= '9') value = value * 10 + static_cast<unsigned>(*at++ - '0');
    return true;
}

bool skip_field(const char*& at, const char* end) {
    while (at < end && *at == ' ') ++at;
    if (at >= end) return false;
    while (at < end && *at != ' ') ++at;
    return true;
}

pid_t parse_pid(const char* name) {
    long value = 0;
    if (*name == '\0') return 0;
    for (; *name; ++name) {
        if (*name < '0' || *name > '9' || value > 100000000) return 0;
        value = value * 10 + (*name - '0');
    }
    return static_cast<pid_t>(value);
}

bool listed(const pid_t* ids, int count, pid_t id) {
    for (int i = 0; i < count; ++i) {
        if (ids[i] == id) return true;
    }
    return false;
}

// The entry of process `pid` in `table` (ascending ids), or nullptr.
Entry* find(Entry* table, int count, pid_t pid) {
    int low = 0;
    int high = count;
    while (low < high) {
        int mid = low + (high - low) / 2;
        if (table[mid].pid < pid) low = mid + 1;
        else high = mid;
    }
    return low < count && table[low].pid == pid ? &table[low] : nullptr;
}

bool alive(const Entry& e) { return e.state != 'Z' && e.state != 'X' && e.state != 'x'; }

}  // namespace

bool read_entry(pid_t pid, Entry& entry) {
    char path[64];
    proc_path(path, pid, "stat");
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    ssize_t n;
    do {
        n = ::read(fd, text, sizeof text);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    const char* end = text + n;
    // The program's name (in parentheses) may hold spaces and parentheses: the fields follow the last ')'.
    const char* at = end;
    while (at > text && at[-1] != ')') --at;
    if (at == text) return false;
    while (at < end && *at == ' ') ++at;
    if (at >= end) return false;
    entry = Entry{};
    entry.pid = pid;
    entry.state = *at++;
    unsigned long long parent = 0;
    unsigned long long group = 0;
    unsigned long long session = 0;
    if (!take_number(at, end, parent) || !take_number(at, end, group) || !take_number(at, end, session)) return false;
    // Fields 7 to 21 (terminal ... item real value), then the start time.
    for (int field = 7; field <= 21; ++field) {
        if (!skip_field(at, end)) return false;
    }
    if (!take_number(at, end, entry.start)) return false;
    entry.parent = static_cast<pid_t>(parent);
    entry.group = static_cast<pid_t>(group);
    entry.session = static_cast<pid_t>(session);
    return true;
}

int read_all(Entry* table, int capacity) {
    int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    int count = 0;
    for_each_entry(dir, [&](const char* name, unsigned char) {
        pid_t pid = parse_pid(name);
        if (pid <= 0 || count >= capacity) return;
        if (read_entry(pid, table[count])) ++count;
    });
    ::close(dir);
    // /proc lists in ascending ids; kept so, in case a reading interleaves.
    for (int i = 1; i < count; ++i) {
        for (int j = i; j > 0 && table[j - 1].pid > table[j].pid; --j) {
            Entry swap = table[j];
            table[j] = table[j - 1];
            table[j - 1] = swap;
        }
    }
    return count;
}

int read_own_children(Entry* table, int capacity) {
    const pid_t self = ::getpid();
    char path[64];
    proc_path(path, self, "task");
    int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    int count = 0;
    bool listed_children = false;
    for_each_entry(dir, [&](const char* name, unsigned char) {
        if (parse_pid(name) <= 0) return;
        // "children" of each thread: the ids separated by spaces.
        char file[96];
        int used = 0;
        for (const char* part = path; *part;) file[used++] = *part++;
        file[used++] = '/';
        for (const char* part = name; *part && used < 80;) file[used++] = *part++;
        for (const char* part = "/children"; *part;) file[used++] = *part++;
        file[used] = '\0';
        int fd = ::openat(AT_FDCWD, file, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        listed_children = true;
        char text[4096];
        ssize_t got = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (got <= 0) return;
        const char* cursor = text;
        const char* end = text + got;
        unsigned long long id = 0;
        while (count < capacity && take_number(cursor, end, id)) {
            if (read_entry(static_cast<pid_t>(id), table[count])) ++count;
        }
    });
    ::close(dir);
    if (listed_children) return count;
    // A kernel without the children lists: every process, keeping the calling one's children.
    int all = read_all(table, capacity);
    count = 0;
    for (int i = 0; i < all; ++i) {
        if (table[i].parent == self) table[count++] = table[i];
    }
    return count;
}

bool environment_holds(pid_t pid, const char* text, std::size_t length, bool prefix) {
    char path[64];
    proc_path(path, pid, "environ");
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[4096];
    std::size_t matched = 0;  // bytes of the current variable that equal `text`
    bool matching = true;     // the current variable agrees with `text` so far
    bool found = false;
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A last variable without its NUL.
            if (n == 0 && matching && matched == length) found = true;
            break;
        }
        for (ssize_t i = 0; i < n && !found; ++i) {
            char c = chunk[i];
            if (c == '\0') {
                if (matching && matched == length) found = true;
                matched = 0;
                matching = true;
            } else if (matching) {
                if (matched < length && c == text[matched]) {
                    if (++matched == length && prefix) found = true;
                } else {
                    matching = false;
                }
            }
        }
        if (found) break;
    }
    ::close(fd);
    return found;
}

int end_owned(const Owner& owner, Entry* table, int capacity) {
    int signalled = 0;
    const pid_t self = ::getpid();
    // Each pass ends what the last one saw; what those started meanwhile carries the marker or a
    // parent of the owner's, and the next pass finds it. Bounded, for a process that cannot die.
    for (int pass = 0; pass < 200; ++pass) {
        int count = read_all(table, capacity);
        if (count < 0) break;
        for (int i = 0; i < count; ++i) {
            Entry& e = table[i];
            e.owned = false;
            if (!alive(e) || e.pid == self || e.pid == 1 || listed(owner.spared, owner.spared_count, e.pid)) continue;
            if (listed(owner.roots, owner.root_count, e.pid)) {
                e.owned = true;
            } else if (owner.adopter != 0 && e.parent == owner.adopter && listed(owner.groups, owner.group_count, e.group)) {
                // Left behind by a child that led this group, and adopted by the app.
                e.owned = true;
            } else if ((owner.adopter == 0 || e.parent == owner.adopter) && owner.marker_length > 0) {
                e.owned = environment_holds(e.pid, owner.marker, owner.marker_length, owner.marker_prefix);
            }
        }
        // Everything below a process of the owner's is the owner's.
        for (bool more = true; more;) {
            more = false;
            for (int i = 0; i < count; ++i) {
                Entry& e = table[i];
                if (e.owned || !alive(e) || e.pid == self || e.pid == 1 || listed(owner.spared, owner.spared_count, e.pid)) continue;
                const Entry* parent = find(table, count, e.parent);
                if (parent && parent->owned) {
                    e.owned = true;
                    more = true;
                }
            }
        }
        int now = 0;
        for (int g = 0; g < owner.group_count; ++g) {
            const pid_t group = owner.groups[g];
            bool holds_owned = false;
            for (int i = 0; i < count && !holds_owned; ++i) holds_owned = table[i].owned && table[i].group == group;
            if (!holds_owned) continue;
            // All at once, so no member forks past the end; each member is then the owner's.
            if (::kill(-group, SIGKILL) == 0) ++now;
            for (int i = 0; i < count; ++i) {
                const Entry& e = table[i];
                if (e.group == group && alive(e) && e.pid != self && !listed(owner.spared, owner.spared_count, e.pid))
                    table[i].owned = true;
            }
        }
        for (int i = 0; i < count; ++i) {
            if (table[i].owned && ::kill(table[i].pid, SIGKILL) == 0) ++now;
        }
        if (now == 0) break;
        signalled += now;
        // A killed process shows as running until it is scheduled once more.
        timespec pause{0, 2 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    return signalled;
}

}  // namespace vt::process_tree
