#pragma once
// The processes a command (or the whole app) started, found through /proc and
// ended to the last one, also those that left the command's process group or
// session. Only system calls and storage the caller gives: the group keeper
// runs this in a forked copy of the app, where nothing may allocate.
//
// A process is an owner's when it is one of the owner's roots (a child not yet
// reaped), carries the owner's marker in its environment (every child gets one
// and passes it on), descends from one of those, or, while the app is alive and
// adopts what its children leave, is such an orphan in one of the owner's groups.

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace vt::process_tree {

struct Entry {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    unsigned long long start = 0;  // clock ticks after boot
    char state = 0;                // 'Z' once ended and not yet reaped
    bool owned = false;
};

// Calls `each(name, type)` for every entry of the open folder `dir` (its `d_type`),
// read with getdents64 into a buffer on the stack: nothing is allocated.
template <typename Each>
void for_each_entry(int dir, const Each& each) {
    alignas(8) char buffer[8192];
    for (;;) {
        long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (long at = 0; at < n;) {
            // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
            std::uint16_t length;
            __builtin_memcpy(&length, buffer + at + 16, sizeof length);
            const unsigned char type = static_cast<unsigned char>(buffer[at + 18]);
            const char* name = buffer + at + 19;
            at += length;
            each(name, type);
        }
    }
}

// Process `pid` as /proc/PID/stat says; false once it is gone.
bool read_entry(pid_t pid, Entry& entry);

// Every process /proc lists, in ascending ids, into `table` (at most
// `capacity`). The count read, or -1 when /proc cannot be read.
int read_all(Entry* table, int capacity);

// The children of the calling process (of any of its threads), up to `capacity`,
// into `table`. The count read.
int read_own_children(Entry* table, int capacity);

// Whether the environment process `pid` started its program with holds the
// variable `text` ("NAME=value") whole, or, with `prefix`, one that begins with it.
bool environment_holds(pid_t pid, const char* text, std::size_t length, bool prefix);

struct Owner {
    // "NAME=value" in the environment of the owner's processes.
    const char* marker = nullptr;
    std::size_t marker_length = 0;
    bool marker_prefix = false;
    // Children not reaped yet: they and everything below them are the owner's.
    const pid_t* roots = nullptr;
    int root_count = 0;
    // Groups the owner's children led. One is ended whole only while it holds a
    // process of the owner's: an emptied group's id may have gone to someone else.
    const pid_t* groups = nullptr;
    int group_count = 0;
    // The app when it is alive and adopts what its children leave (a child
    // subreaper): only its own children's environments need reading. 0 reads
    // every process's environment.
    pid_t adopter = 0;
    // Never ended (the caller, the app, the keeper).
    const pid_t* spared = nullptr;
    int spared_count = 0;
};

// Sends SIGKILL to every process of `owner`, and again to what they start
// meanwhile, until none is left alive. `table` is room for one reading of
// /proc. Answers how many signals it sent.
int end_owned(const Owner& owner, Entry* table, int capacity);

}  // namespace vt::process_tree
