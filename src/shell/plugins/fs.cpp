// File-system plugin: only paths the user picked in a dialog during this run.
// Writing a text file takes a path picked in a save dialog; the other
// operations take a path picked in an open or a save dialog.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/command_registry.h"
#include "shell/plugins/picked_paths.h"
#include "shell/plugins/plugins.h"
#include "util/fd.h"
#include "util/os_error.h"
#include "util/uuid.h"

namespace vt::shell {
namespace {

namespace fs = std::filesystem;

// Far above any file the page has reason to read whole; one read cannot take the process's memory.
constexpr std::uintmax_t kMaxReadBytes = 32u << 20;

// Written whole or not at all: the bytes go to a new file beside the chosen one,
// which takes its place once complete and synced. When the writing fails (a full
// disk) the file that was there stays as it was, no file is left where there was
// none, and the new one is removed. A link is written through, as before: what it
// leads to is replaced. A file that was there keeps its permission bits; a new
// one gets 0644 less the umask.
Result<void> write_all(const std::string& path, const std::string& contents) {
    fs::path target = path;
    if (std::error_code missing; fs::is_symlink(fs::symlink_status(target, missing))) {
        std::error_code ec;
        target = fs::weakly_canonical(target, ec);
        if (ec) return fail("failed to open file at path: " + path + " with error: " + ec.message());
    }
    struct stat existing {};
    const bool was_there = ::stat(target.c_str(), &existing) == 0;
    const fs::path temporary = target.parent_path() / ("." + target.filename().string() + "." + util::new_uuid_v4() + ".part");
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) return fail("failed to open file at path: " + path + " with error: " + os_error_text(errno));
    auto failed = [&](int err) {
        fd.reset();
        ::unlink(temporary.c_str());
        return fail("failed to write file at path: " + path + " with error: " + os_error_text(err));
    };
    if (was_there && ::fchmod(fd.get(), existing.st_mode & 07777) != 0) return failed(errno);
    for (std::size_t done = 0; done < contents.size();) {
        ssize_t n = ::write(fd.get(), contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failed(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return failed(errno);
    if (::close(fd.release()) != 0) return failed(errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0) return failed(errno);
    return {};
}

// The path of a call, when the user picked it.
Result<std::string> picked_path(const PickedPaths& picked, const Args& args) {
    VT_TRY(auto path, args.text("path"));
    if (!picked.picked(path)) return fail("forbidden path: " + path + " was not picked in a dialog");
    return path;
}

Result<std::string> read_whole(const std::string& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return fail("failed to open file at path: " + path + " with error: " + ec.message());
    if (size > kMaxReadBytes) {
        return fail("failed to read file at path: " + path + " with error: the file is larger than " + std::to_string(kMaxReadBytes >> 20) +
                    " MiB");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("failed to open file at path: " + path + " with error: " + os_error_text(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return fail("failed to read file at path: " + path);
    return text.str();
}

boost::asio::awaitable<Result<Json>> write_text_file(std::shared_ptr<PickedPaths> picked, CommandContext ctx) {
    auto path = ctx.args.path("path");
    if (!path) co_return std::move(path).take_error();
    auto contents = ctx.args.text("contents");
    if (!contents) co_return std::move(contents).take_error();
    if (!picked->contains(*path)) co_return fail("forbidden path: " + *path + " was not picked in a save dialog");
    auto written = write_all(*path, *contents);
    if (!written) co_return std::move(written).take_error();
    co_return Json(nullptr);
}

Result<Json> exists(const PickedPaths& picked, CommandContext& ctx) {
    VT_TRY(auto path, picked_path(picked, ctx.args));
    std::error_code ec;
    return Json(fs::exists(fs::symlink_status(path, ec)));
}

Result<Json> make_folder(const PickedPaths& picked, CommandContext& ctx) {
    VT_TRY(auto path, picked_path(picked, ctx.args));
    const Json& raw = ctx.args.raw();
    bool recursive = raw.contains("options") && raw["options"].is_object() && raw["options"].value("recursive", false);
    std::error_code ec;
    if (recursive) {
        fs::create_directories(path, ec);
    } else if (!fs::create_directory(path, ec) && !ec) {
        // Already there: the system's mkdir fails the same way.
        ec = std::make_error_code(std::errc::file_exists);
    }
    if (ec) return fail("failed to create directory at path: " + path + " with error: " + ec.message());
    return Json(nullptr);
}

Result<Json> read_dir(const PickedPaths& picked, CommandContext& ctx) {
    VT_TRY(auto path, picked_path(picked, ctx.args));
    std::error_code ec;
    Json entries = Json::array();
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        auto link = it->symlink_status(kind);
        auto target = it->status(kind);
        Json entry;
        entry["name"] = it->path().filename().string();
        entry["isDirectory"] = fs::is_directory(target);
        entry["isFile"] = fs::is_regular_file(target);
        entry["isSymlink"] = fs::is_symlink(link);
        entries.push_back(std::move(entry));
    }
    if (ec) return fail("failed to read directory at path: " + path + " with error: " + ec.message());
    return entries;
}

Result<Json> read_file(const PickedPaths& picked, CommandContext& ctx) {
    VT_TRY(auto path, picked_path(picked, ctx.args));
    VT_TRY(auto bytes, read_whole(path));
    Json list = Json::array();
    for (unsigned char byte : bytes) list.push_back(byte);
    return list;
}

Result<Json> read_text_file(const PickedPaths& picked, CommandContext& ctx) {
    VT_TRY(auto path, picked_path(picked, ctx.args));
    VT_TRY(auto text, read_whole(path));
    return Json(std::move(text));
}

using Operation = Result<Json> (*)(const PickedPaths&, CommandContext&);

boost::asio::awaitable<Result<Json>> run(Operation operation, std::shared_ptr<PickedPaths> picked, CommandContext ctx) {
    co_return operation(*picked, ctx);
}

}  // namespace

void register_fs_plugin(CommandRegistry& registry, std::shared_ptr<PickedPaths> picked) {
    registry.add_async("plugin:fs|write_text_file", [picked](CommandContext ctx) { return write_text_file(picked, std::move(ctx)); });
    // On the runtime: a slow disk never holds up the thread that delivered the call.
    const std::pair<const char*, Operation> operations[] = {
        {"plugin:fs|exists", exists},
        {"plugin:fs|mkdir", make_folder},
        {"plugin:fs|read_dir", read_dir},
        {"plugin:fs|read_file", read_file},
        {"plugin:fs|read_text_file", read_text_file},
    };
    for (const auto& [name, operation] : operations) {
        registry.add_async(name, [picked, operation](CommandContext ctx) { return run(operation, picked, std::move(ctx)); });
    }
}

}  // namespace vt::shell
