#include "shell/profile_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "util/app_folders.h"
#include "util/json.h"
#include "util/log.h"
#include "util/os_error.h"

namespace vt::shell {
namespace {

auto logger() { return log::get("vaxo_trel_lib::shell"); }

// What the app holding the lock wrote of itself; empty when nothing can be read yet.
Json read_record(int fd) {
    std::string text;
    char buffer[1024];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || text.size() > 16384) break;
        text.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    Json record = Json::parse(text, nullptr, false);
    return record.is_object() ? record : Json::object();
}

std::string already_running(const Json& record) {
    std::string where;
    if (record.contains("pid") && record["pid"].is_number_integer()) where = "process " + std::to_string(record["pid"].get<long long>());
    if (record.contains("address") && record["address"].is_string()) {
        where += (where.empty() ? "" : ", ") + std::string("listening on ") + record["address"].get<std::string>();
    } else if (record.value("mode", "") == "window") {
        where += (where.empty() ? "" : ", ") + std::string("in its window");
    }
    return "VaxoTrel is already running on this profile" + (where.empty() ? std::string() : " (" + where + ")") +
           ". Use that one, or close it before starting another.";
}

}  // namespace

Result<ProfileLock> ProfileLock::take(const std::filesystem::path& config_dir, const std::string& mode) {
    ProfileLock lock;
    lock.mode_ = mode;
    const auto path = config_dir / kProfileLockFile;
    (void)util::make_owner_only_folder(config_dir, util::Existing::Kept);
    // Not inherited by the programs the app starts, which could otherwise hold the profile after it.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A read-only folder with the file already there can still be locked.
    if (fd < 0 && (errno == EROFS || errno == EACCES || errno == EPERM)) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        logger()->warn("[shell] cannot open {}; a second app on this profile will not be noticed: {}", path.string(), os_error_text(errno));
        return lock;
    }
    lock.fd_ = Fd(fd);
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno == EWOULDBLOCK) return fail(already_running(read_record(fd)));
        logger()->warn("[shell] cannot lock {}; a second app on this profile will not be noticed: {}", path.string(), os_error_text(errno));
        lock.fd_.reset();
        return lock;
    }
    lock.write_record();
    return lock;
}

void ProfileLock::record_address(const std::string& address) {
    address_ = address;
    write_record();
}

void ProfileLock::write_record() {
    if (fd_.get() < 0) return;
    Json record = {{"pid", static_cast<long long>(::getpid())}, {"mode", mode_}};
    if (!address_.empty()) record["address"] = address_;
    const std::string text = record.dump();
    // Only the holder writes; a reader that comes between the two steps finds no address, as when none was given.
    if (::ftruncate(fd_.get(), 0) != 0) return;
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::pwrite(fd_.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace vt::shell
