#pragma once
// The built front end, compressed into the executable and looked up by path.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vt::assets {

struct Entry {
    const char* path;
    std::size_t offset;
    std::size_t compressed_size;
    std::size_t size;
};

// Filled in by the generated table.
extern const Entry kEntries[];
extern const std::size_t kEntryCount;
const unsigned char* blob();

struct Asset {
    std::string path;  // the table path that matched
    std::string content_type;
    std::string body;  // decompressed
};

// Looks `path` up as given, then with ".html", then with "/index.html", and
// finally answers "/index.html" (the single-page application's routes).
std::optional<Asset> lookup(std::string_view path);

std::string content_type_for(std::string_view path);

// The header the shell sends with every page of the app. `ipc_origin` is the
// WebSocket origin of headless mode, or empty in the window.
std::string content_security_policy(std::string_view ipc_origin);

}  // namespace vt::assets
