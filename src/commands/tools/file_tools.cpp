#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commands/tools/host_tools.h"
#include "util/child_process.h"
#include "util/utf8.h"

namespace vt::commands::tools {

namespace {

// Creates `dir` and every missing parent; an existing folder is no failure.
Result<void> create_dir_all(const std::string& dir) {
    if (dir.empty()) return {};
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    int error = errno;
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    if (error != ENOENT) return fail(os_error_text(error));
    auto slash = dir.find_last_not_of('/');
    slash = slash == std::string::npos ? std::string::npos : dir.rfind('/', slash);
    if (slash == std::string::npos || slash == 0) return fail(os_error_text(error));
    VT_TRY_VOID(create_dir_all(dir.substr(0, slash)));
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    error = errno;
    if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return fail(os_error_text(error));
}

// Replaces the file's whole contents, creating it when missing.
Result<void> write_whole_file(const std::string& path, std::string_view content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error_text(errno));
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            return fail(os_error_text(error));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && errno != EINTR) return fail(os_error_text(errno));
    return {};
}

// The folder that holds the path's last component, or empty when the path has
// no folder part or its folder is the root. Trailing separators and "."
// components are no components, so the parent of "a/b/" is "a", never "a/b".
std::string parent_folder(std::string_view path) {
    for (;;) {
        while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
        if (path.size() > 2 && path.ends_with("/.")) {
            path.remove_suffix(1);
            continue;
        }
        break;
    }
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    path = path.substr(0, slash);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

bool has_metadata(const std::string& path) {
    struct stat info {};
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::string access_denied_text(const std::string& path) { return "Access denied: path '" + path + "' is blocked for security reasons"; }

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t stop = end > start && text[end - 1] == '\r' ? end - 1 : end;
        lines.push_back(text.substr(start, stop - start));
        start = end + 1;
    }
    return lines;
}

Result<std::string> read_text_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) return fail(os_error_text(EINVAL));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    std::string data;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) data.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            return fail(os_error_text(error));
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!utf8::is_valid(data)) return fail("stream did not contain valid UTF-8");
    return data;
}

ToolResult read_file(const std::string& path, std::optional<std::uint64_t> start_line, std::optional<std::uint64_t> end_line,
                     const MountAllowlist& allowlist) {
    if (policies::mount::is_path_blocked_by_policy(path, allowlist)) return ToolResult::failure(access_denied_text(path));
    if (!has_metadata(path)) return ToolResult::failure("File not found: " + path);
    auto text = read_text_file(path);
    if (!text) return ToolResult::failure("Error reading file: " + text.error());

    auto lines = split_lines(*text);
    std::uint64_t first = start_line && *start_line >= 1 ? *start_line - 1 : 0;
    std::uint64_t end = end_line && *end_line <= lines.size() ? *end_line : lines.size();
    std::string out;
    for (std::uint64_t i = first; i < end; ++i) {
        if (i > first) out.push_back('\n');
        out += std::to_string(i + 1);
        out.push_back('\t');
        out += lines[i];
    }
    return ToolResult::ok(std::move(out));
}

ToolResult write_file(const std::string& path, const std::string& content, const MountAllowlist& allowlist) {
    if (policies::mount::is_path_blocked_by_policy(path, allowlist)) return ToolResult::failure(access_denied_text(path));
    if (path.find('\0') != std::string::npos) return ToolResult::failure("Error writing file: " + os_error_text(EINVAL));
    if (std::string parent = parent_folder(path); !parent.empty()) {
        struct stat info {};
        if (::stat(parent.c_str(), &info) != 0) {
            auto created = create_dir_all(parent);
            if (!created) return ToolResult::failure("Error creating directories: " + created.error());
        }
    }
    auto written = write_whole_file(path, content);
    if (!written) return ToolResult::failure("Error writing file: " + written.error());
    return ToolResult::ok("Successfully wrote " + std::to_string(content.size()) + " bytes to " + path);
}

ToolResult edit_file(const std::string& path, const std::string& old_text, const std::string& new_text,
                     const MountAllowlist& allowlist) {
    if (policies::mount::is_path_blocked_by_policy(path, allowlist)) return ToolResult::failure(access_denied_text(path));
    if (!has_metadata(path)) return ToolResult::failure("File not found: " + path);
    auto text = read_text_file(path);
    if (!text) return ToolResult::failure("Error reading file: " + text.error());

    std::size_t count = 0;
    std::size_t found = std::string::npos;
    if (old_text.empty()) {
        // An empty text occurs at every character boundary.
        count = 1;
        for (unsigned char c : *text) count += (c & 0xC0) != 0x80 ? 1 : 0;
        found = 0;
    } else {
        for (std::size_t at = text->find(old_text); at != std::string::npos; at = text->find(old_text, at + old_text.size())) {
            if (count++ == 0) found = at;
        }
    }
    if (count == 0) return ToolResult::failure("old_text not found in file");
    if (count > 1) {
        return ToolResult::failure("old_text found " + std::to_string(count) + " times \u2014 must be unique. Provide more context.");
    }
    text->replace(found, old_text.size(), new_text);
    auto written = write_whole_file(path, *text);
    if (!written) return ToolResult::failure("Error writing file: " + written.error());
    return ToolResult::ok("Successfully edited " + path);
}

}  // namespace vt::commands::tools
