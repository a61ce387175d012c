/*
 * Serves the front end embedded in the executable. lookup normalises a request path and tries a
 * fixed series of candidate table paths. load decompresses the matching entry's slice of blob()
 * with Brotli into a body of the recorded size. content_type_for picks a MIME type from the path's
 * suffix, and content_security_policy builds the header text.
 */
#include "shell/assets.h"

#include <cstring>

#include <brotli/decode.h>

namespace vt::assets {
namespace {

// A linear scan for an exact match, so the table needs no order; nullptr when no path matches.
const Entry* find(std::string_view path) {
    for (std::size_t i = 0; i < kEntryCount; ++i) {
        if (path == kEntries[i].path) return &kEntries[i];
    }
    return nullptr;
}

std::optional<Asset> load(const Entry& entry) {
    // The body is sized to the uncompressed length first, so the decoder writes straight into it.
    Asset asset{entry.path, content_type_for(entry.path), std::string(entry.size, '\0')};
    std::size_t decoded = entry.size;
    auto status =
        BrotliDecoderDecompress(entry.compressed_size, blob() + entry.offset, &decoded, reinterpret_cast<uint8_t*>(asset.body.data()));
    // A failed decode, or one whose length differs from the table's, counts as no asset, never as
    // a short body.
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size) return std::nullopt;
    return asset;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<Asset> lookup(std::string_view raw_path) {
    std::string path(raw_path);
    // Cuts off the query and fragment: "/app.js?v=2#x" becomes "/app.js".
    if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
    if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
    if (path == "/") path = "/index.html";
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    // For "/settings/" the candidates are "/settings/", "/settings.html", "/settings/index.html",
    // then "/index.html". The first found is loaded, and a failed decode there returns nullopt
    // without trying later ones.
    for (const std::string& candidate : {path, trimmed + ".html", trimmed + "/index.html", std::string("/index.html")}) {
        if (const Entry* entry = find(candidate)) return load(*entry);
    }
    return std::nullopt;
}

std::string content_type_for(std::string_view path) {
    struct Kind {
        const char* ext;
        const char* type;
    };
    static const Kind kinds[] = {
        {".html", "text/html"},        {".js", "text/javascript"},   {".mjs", "text/javascript"}, {".css", "text/css"},
        {".json", "application/json"}, {".svg", "image/svg+xml"},    {".png", "image/png"},       {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},       {".gif", "image/gif"},        {".webp", "image/webp"},     {".ico", "image/x-icon"},
        {".woff", "font/woff"},        {".woff2", "font/woff2"},     {".ttf", "font/ttf"},        {".txt", "text/plain"},
        {".wasm", "application/wasm"}, {".map", "application/json"},
    };
    for (const auto& kind : kinds) {
        // The first suffix that matches wins, and the match is case-sensitive, so "LOGO.PNG" gets
        // application/octet-stream.
        if (ends_with(path, kind.ext)) return kind.type;
    }
    return "application/octet-stream";
}

std::string content_security_policy(std::string_view ipc_origin) {
    std::string connect = "connect-src 'self'";
    if (!ipc_origin.empty()) connect += " " + std::string(ipc_origin);
    return "default-src 'self'; script-src 'self'; "
           "style-src 'self' 'unsafe-inline'; "
           "font-src 'self' data:; img-src 'self' data: blob:; " +
           connect + "; object-src 'none'; frame-src 'none'; frame-ancestors 'none'; base-uri 'self'; form-action 'none'";
}

}  // namespace vt::assets
