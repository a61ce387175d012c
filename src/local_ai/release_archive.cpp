/*
 * Supplies install's release helpers: the archive name from the kernel's machine type, the
 * published digest for that name in a checksum listing, a file's SHA-256 through OpenSSL, and
 * unpacking of a gzip tar through libarchive. Install calls digest_for first, then sha256_file,
 * then extract_archive. Extraction reads one header at a time and refuses any entry or hard-link
 * target that is absolute or contains "..". It then rewrites each name onto the resolved
 * destination and copies the data blocks through a disk writer that refuses dot-dot and link
 * traversal.
 */
#include "local_ai/local_ai.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include "util/archive_library.h"
#include "util/openssl_library.h"
#include "util/os_error.h"
#include "util/text_trim.h"

// The runtime's release archive: which one fits this machine, its checksum
// checked, and its entries unpacked without landing outside the destination.
namespace vt::local_ai {

namespace fs = std::filesystem;

std::string default_archive_name() {
    struct utsname info {};
    // If uname fails, the name falls back to x86_64. Any machine other than aarch64 or arm64 maps
    // to amd64, so "x86_64" gives "ollama-linux-amd64.tgz".
    std::string machine = ::uname(&info) == 0 ? info.machine : "x86_64";
    std::string arch = (machine == "aarch64" || machine == "arm64") ? "arm64" : "amd64";
    return "ollama-linux-" + arch + ".tgz";
}

std::optional<std::string> digest_for(const std::string& checksums, const std::string& file) {
    std::istringstream lines(checksums);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string digest, name;
        // Each line gives its first two whitespace-separated fields. A leading "*" and then a
        // leading "./" are stripped from the name, so "<hex>  ./a.tgz" matches "a.tgz".
        if (!(fields >> digest >> name)) continue;
        if (!name.empty() && name[0] == '*') name.erase(0, 1);
        if (name.rfind("./", 0) == 0) name.erase(0, 2);
        // The first line with a 64-character digest wins; it is lower-cased to compare with
        // sha256_file's output.
        if (name == file && digest.size() == 64) {
            return text::ascii_lower(digest);
        }
    }
    return std::nullopt;
}

Result<std::string> sha256_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("Failed to read " + path.string());
    VT_TRY_VOID(require_openssl());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 16);
    // Reads 64 KiB at a time; the last, partial read is still hashed through gcount.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    static const char* hex = "0123456789abcdef";
    std::string text;
    // Each byte becomes two lower-case hex digits, high nibble first, so SHA-256's 32 bytes give
    // 64 characters.
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

Result<void> extract_archive(const fs::path& archive_path, const fs::path& destination) {
    if (auto ready = require_archive(); !ready) return fail("Failed to extract tar.gz archive: " + ready.error());
    int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("Failed to open tar.gz archive: " + os_error_text(errno));
    std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
    std::unique_ptr<struct archive, decltype(&archive_write_free)> writer(archive_write_disk_new(), archive_write_free);
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // Entries never land outside the destination: no "..", no absolute paths, no escaping links.
    // Entries are placed under the destination by hand (the process's folder is
    // shared by every thread); absolute names and ".." are refused here and by the
    // writer, and nothing is written through a link.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_UNLINK);
    std::error_code canonical_error;
    // The destination is resolved through any existing links first, so the rewritten entry paths
    // are absolute under the real folder.
    const fs::path root = fs::weakly_canonical(destination, canonical_error);
    // Checked on the names as stored in the archive, before they are rewritten, and for hard-link
    // targets as well as entry names.
    auto inside = [](const std::string& name) {
        if (name.empty() || name[0] == '/') return false;
        for (const auto& part : fs::path(name)) {
            if (part == "..") return false;
        }
        return true;
    };
    auto failure = [&](struct archive* a) { return fail(std::string("Failed to extract tar.gz archive: ") + archive_error_string(a)); };
    if (archive_read_open_fd(reader.get(), fd, 1 << 16) != ARCHIVE_OK) {
        auto error = failure(reader.get());
        ::close(fd);
        return error;
    }
    Result<void> result;
    for (;;) {
        struct archive_entry* entry = nullptr;
        int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
            result = failure(reader.get());
            break;
        }
        // A missing pathname becomes empty, which the check below refuses.
        const std::string relative = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        const char* hardlink = archive_entry_hardlink(entry);
        if (!inside(relative) || (hardlink && !inside(hardlink))) {
            result = fail("Failed to extract tar.gz archive: entry '" + relative + "' would land outside the destination");
            break;
        }
        const std::string target = (root / relative).string();
        archive_entry_set_pathname(entry, target.c_str());
        if (hardlink) {
            const std::string link_target = (root / hardlink).string();
            archive_entry_set_hardlink(entry, link_target.c_str());
        }
        r = archive_write_header(writer.get(), entry);
        if (r < ARCHIVE_WARN) {
            result = failure(writer.get());
            break;
        }
        // Only entries with data copy blocks; folders and links go straight to finish_entry.
        if (archive_entry_size(entry) > 0) {
            const void* block;
            size_t size;
            la_int64_t offset;
            while ((r = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
                    // A writer failure is turned into ARCHIVE_FATAL so the error message is taken
                    // from the writer rather than the reader.
                    r = ARCHIVE_FATAL;
                    break;
                }
            }
            if (r != ARCHIVE_EOF) {
                result = failure(r == ARCHIVE_FATAL ? writer.get() : reader.get());
                break;
            }
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
            result = failure(writer.get());
            break;
        }
    }
    // Both handles and the descriptor are closed on every path; result holds the first failure, if
    // any.
    archive_read_close(reader.get());
    archive_write_close(writer.get());
    ::close(fd);
    return result;
}

}  // namespace vt::local_ai
