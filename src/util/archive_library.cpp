// The archive_* functions this program calls, defined here under their own
// names and forwarded to libarchive, opened on the first call: it and the
// compression libraries it brings are needed only to unpack a download.
#include "util/archive_library.h"

#include <archive.h>
#include <archive_entry.h>

#include <string>

#include "util/lazy_library.h"

namespace vt {
namespace {

// The library is opened by this exact name, and the same name is passed to bind_function with each
// symbol it binds.
constexpr const char* kSoname = "libarchive.so.13";

// clang-format off
#define VT_ARCHIVE_FUNCTIONS(X)                                                                                  \
    X(archive_read_new) X(archive_read_support_filter_gzip) X(archive_read_support_format_tar)                   \
    X(archive_read_open_fd) X(archive_read_next_header) X(archive_read_data_block) X(archive_read_close)         \
    X(archive_read_free) X(archive_write_disk_new) X(archive_write_disk_set_options) X(archive_write_header)     \
    X(archive_write_data_block) X(archive_write_finish_entry) X(archive_write_close) X(archive_write_free)       \
    X(archive_error_string) X(archive_entry_pathname) X(archive_entry_set_pathname) X(archive_entry_hardlink)   \
    X(archive_entry_set_hardlink) X(archive_entry_size)
// clang-format on

struct ArchiveApi {
// Each listed function gets a pointer field of exactly the type its libarchive declaration has, so
// a signature that differs from the header fails to compile; it stays null until bound.
#define VT_ARCHIVE_FIELD(name) decltype(&::name) name = nullptr;
    VT_ARCHIVE_FUNCTIONS(VT_ARCHIVE_FIELD)
#undef VT_ARCHIVE_FIELD
    std::string error;  // why libarchive cannot be used; empty when every function was found
};

// The table is built once, by a static local's initializer, which C++ runs only once even when
// threads race; a library that fails to open leaves its reason in `error` for the rest of the
// process.
const ArchiveApi& archive_api() {
    static const ArchiveApi api = [] {
        ArchiveApi loaded;
        auto library = open_library(kSoname);
        if (!library) {
            loaded.error = library.error();
            return loaded;
        }
// Each function is looked up by its spelled name (#name) and written into its own field, with
// `error` passed along for the message when it cannot be bound.
#define VT_ARCHIVE_BIND(name) bind_function(*library, kSoname, #name, loaded.name, loaded.error);
        VT_ARCHIVE_FUNCTIONS(VT_ARCHIVE_BIND)
#undef VT_ARCHIVE_BIND
        return loaded;
    }();
    return api;
}

// The table, or null when libarchive cannot be used.
const ArchiveApi* archive_library() {
    const ArchiveApi& api = archive_api();
    // Any error rejects the whole table, so callers get null rather than a table with some
    // functions bound.
    return api.error.empty() ? &api : nullptr;
}

}  // namespace

// The first call here triggers the one load; on failure the message reads "Archives cannot be
// unpacked: " followed by the stored reason.
Result<void> require_archive() {
    if (archive_library()) return {};
    return fail("Archives cannot be unpacked: " + archive_api().error);
}

}  // namespace vt

using vt::archive_library;

// clang-format off
#define VT_ARCHIVE_FORWARD(ret, name, params, args, fallback) \
    VT_FORWARD_TO_LIBRARY(archive_library, ret, name, params, args, fallback)
// clang-format on

extern "C" {

// Each forwarder defines a libarchive function with C linkage under its own name and signature and
// calls through the table; the last argument is the value returned while the table is null, and
// archive_error_string returns the load reason then.
VT_ARCHIVE_FORWARD(archive*, archive_read_new, (), (), nullptr)
VT_ARCHIVE_FORWARD(int, archive_read_support_filter_gzip, (archive * a), (a), ARCHIVE_FATAL)
VT_ARCHIVE_FORWARD(int, archive_read_support_format_tar, (archive * a), (a), ARCHIVE_FATAL)
VT_ARCHIVE_FORWARD(int, archive_read_open_fd, (archive * a, int fd, size_t block_size), (a, fd, block_size), ARCHIVE_FATAL)
VT_ARCHIVE_FORWARD(int, archive_read_next_header, (archive * a, archive_entry** entry), (a, entry), ARCHIVE_FATAL)
VT_ARCHIVE_FORWARD(int, archive_read_data_block, (archive * a, const void** block, size_t* size, la_int64_t* offset),
                   (a, block, size, offset), ARCHIVE_FATAL)
VT_ARCHIVE_FORWARD(int, archive_read_close, (archive * a), (a), ARCHIVE_FATAL)
VT_ARCHIVE_FORWARD(int, archive_read_free, (archive * a), (a), ARCHIVE_FATAL)
VT_ARCHIVE_FORWARD(archive*, archive_write_disk_new, (), (), nullptr)
VT_ARCHIVE_FORWARD(int, archive_write_disk_set_options, (archive * a, int flags), (a, flags), ARCHIVE_FATAL)
VT_ARCHIVE_FORWARD(int, archive_write_header, (archive * a, archive_entry* entry), (a, entry), ARCHIVE_FATAL)
VT_ARCHIVE_FORWARD(la_ssize_t, archive_write_data_block, (archive * a, const void* block, size_t size, la_int64_t offset),
                   (a, block, size, offset), ARCHIVE_FATAL)
VT_ARCHIVE_FORWARD(int, archive_write_finish_entry, (archive * a), (a), ARCHIVE_FATAL)
VT_ARCHIVE_FORWARD(int, archive_write_close, (archive * a), (a), ARCHIVE_FATAL)
VT_ARCHIVE_FORWARD(int, archive_write_free, (archive * a), (a), ARCHIVE_FATAL)
VT_ARCHIVE_FORWARD(const char*, archive_error_string, (archive * a), (a), vt::archive_api().error.c_str())
VT_ARCHIVE_FORWARD(const char*, archive_entry_pathname, (archive_entry * entry), (entry), nullptr)
VT_ARCHIVE_FORWARD(void, archive_entry_set_pathname, (archive_entry * entry, const char* path), (entry, path), void())
VT_ARCHIVE_FORWARD(const char*, archive_entry_hardlink, (archive_entry * entry), (entry), nullptr)
VT_ARCHIVE_FORWARD(void, archive_entry_set_hardlink, (archive_entry * entry, const char* path), (entry, path), void())
VT_ARCHIVE_FORWARD(la_int64_t, archive_entry_size, (archive_entry * entry), (entry), 0)

}  // extern "C"
