#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commands/tools/host_tools.h"
#include "util/os_error.h"
#include "util/fd.h"
#include "util/path_landing.h"
#include "util/utf8.h"

namespace vt::commands::tools {

namespace {

// Writes all of `content` to `file`, then closes it.
Result<void> write_all(Fd file, std::string_view content) {
    VT_TRY_VOID(util::write_all(file.get(), content));
    if (::close(file.release()) != 0 && errno != EINTR) return fail(os_error_text(errno));
    return {};
}

// The rest of `file` as UTF-8 text.
Result<std::string> read_text(const Fd& file) {
    std::string data;
    struct stat info {};
    if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode)) data.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    if (!utf8::is_valid(data)) return fail("stream did not contain valid UTF-8");
    return data;
}

bool has_metadata(const std::string& path) {
    struct stat info {};
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0;
}

// The checked landing of an existing file, opened for reading through its
// folder without following any link, so a link swapped in after the check is
// refused; the folder stays open for writing back.
struct OpenedFile {
    Fd folder;
    Fd file;
};

Result<OpenedFile> open_checked_for_reading(const Result<util::PathLanding>& landing) {
    if (!landing) return fail(landing.error());
    VT_TRY(auto folder, util::open_landing_folder(landing->path, false));
    VT_TRY(auto file, util::open_landing_file(folder, landing->path, O_RDONLY));
    return OpenedFile{std::move(folder), std::move(file)};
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

ToolResult read_file(const std::string& path, std::optional<std::uint64_t> start_line, std::optional<std::uint64_t> end_line,
                     const MountAllowlist& allowlist, const AfterCheck& after_check) {
    auto landing = util::path_landing(path);
    if (policies::mount::is_path_blocked_by_policy(path, landing, allowlist)) return ToolResult::failure(access_denied_text(path));
    if (after_check) after_check();
    if (!has_metadata(path)) return ToolResult::failure("File not found: " + path);
    auto opened = open_checked_for_reading(landing);
    if (!opened) return ToolResult::failure("Error reading file: " + opened.error());
    auto text = read_text(opened->file);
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

ToolResult write_file(const std::string& path, const std::string& content, const MountAllowlist& allowlist, const AfterCheck& after_check) {
    auto landing = util::path_landing(path);
    if (policies::mount::is_path_blocked_by_policy(path, landing, allowlist)) return ToolResult::failure(access_denied_text(path));
    if (after_check) after_check();
    if (!landing) return ToolResult::failure("Error writing file: " + landing.error());
    // The file goes exactly where it was judged: no link met on the way is followed.
    auto folder = util::open_landing_folder(landing->path, !landing->missing_behind_link);
    if (!folder) return ToolResult::failure("Error creating directories: " + folder.error());
    auto file = util::open_landing_file(*folder, landing->path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!file) return ToolResult::failure("Error writing file: " + file.error());
    auto written = write_all(std::move(*file), content);
    if (!written) return ToolResult::failure("Error writing file: " + written.error());
    return ToolResult::ok("Successfully wrote " + std::to_string(content.size()) + " bytes to " + path);
}

ToolResult edit_file(const std::string& path, const std::string& old_text, const std::string& new_text, const MountAllowlist& allowlist,
                     const AfterCheck& after_check) {
    auto landing = util::path_landing(path);
    if (policies::mount::is_path_blocked_by_policy(path, landing, allowlist)) return ToolResult::failure(access_denied_text(path));
    if (after_check) after_check();
    if (!has_metadata(path)) return ToolResult::failure("File not found: " + path);
    // Read and written back in the folder that was judged, without following links.
    auto opened = open_checked_for_reading(landing);
    if (!opened) return ToolResult::failure("Error reading file: " + opened.error());
    auto text = read_text(opened->file);
    if (!text) return ToolResult::failure("Error reading file: " + text.error());
    opened->file.reset();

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
    auto out = util::open_landing_file(opened->folder, landing->path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!out) return ToolResult::failure("Error writing file: " + out.error());
    auto written = write_all(std::move(*out), *text);
    if (!written) return ToolResult::failure("Error writing file: " + written.error());
    return ToolResult::ok("Successfully edited " + path);
}

}  // namespace vt::commands::tools
