#pragma once
// A cgroup (version 2) of its own for each host command, where the machine lets
// the user's account make one: everything the command starts lands in it, also
// what left its process group, its session and its environment, and one write
// to its cgroup.kill ends all of it at once.
//
// The app's commands get their folders under one folder of the app's,
// "vaxotrel-<app's id>.<app's start time>": inside the app's own cgroup when
// this account may make folders there, else beside it. Where neither can be
// made, or the kernel has no cgroup.kill (before Linux 5.14), nothing here is
// used and the commands run as before (child_process.h ends them through their
// markers and groups).

#include <optional>
#include <string>

namespace vt::command_cgroup {

// The app's folder ("/sys/fs/cgroup/.../vaxotrel-PID.START"), made on the first
// call, or nullptr where commands cannot get cgroups. The first call also ends
// and removes what a dead app of this account left in the same place. Thread safe.
const char* app_folder();

// A new empty folder for one command under app_folder(), or nullopt.
std::optional<std::string> make();

// Ends every process in `folder` and below it at once, waits (a few seconds at
// most) until none is left and removes the folder and those below it. False when
// something is left. Only system calls: the group keeper runs this in a forked
// copy of the app.
bool end_whole(const char* folder);

// Removes `folder` (and the folders below it) when no process is left in it;
// false when one is, or it cannot be removed. Only system calls.
bool remove_if_empty(const char* folder);

}  // namespace vt::command_cgroup
