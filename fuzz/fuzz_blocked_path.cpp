// The blocked-path text checks: a place that is blocked stays blocked in every
// form that names it ("./", "//", "x/../", upper case, a trailing "/" or ".")
// and below it; a path whose lexical form, read by a small reference, holds a
// blocked pattern is blocked; the lexical form agrees with the reference.
//
// Input: a path; its bytes also choose where the variants are made.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "permissions/permissions.h"

using vt::fuzz::shown;
using vt::permissions::is_path_blocked;
using vt::permissions::is_place_blocked;

namespace {

bool ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c == 0 || c >= 0x80) return false;
    }
    return true;
}

// "a//b/./c/x/../d" -> "a/b/c/d": the path as the file system would walk it
// when no link is involved, in ASCII lower case.
std::string lexical(std::string_view path) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string name(path.substr(start, end - start));
        start = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == ".." && !names.empty() && names.back() != "..") names.pop_back();
        else names.push_back(name);
    }
    std::string out = path.starts_with("/") ? "/" : "";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? "/" : "") + names[i];
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
}

bool contains_pattern(std::string_view lower) {
    for (auto pattern : vt::permissions::kBlockedPatterns) {
        if (lower.find(pattern) != std::string_view::npos) return true;
    }
    return false;
}

// Forms of `path` that name the same place; `choice` picks the slash they change.
std::vector<std::string> same_place(const std::string& path, unsigned choice) {
    std::vector<std::string> out;
    std::vector<std::size_t> slashes;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '/') slashes.push_back(i);
    }
    if (!slashes.empty()) {
        std::size_t at = slashes[choice % slashes.size()];
        out.push_back(path.substr(0, at) + "/." + path.substr(at));      // a/./b
        out.push_back(path.substr(0, at) + "/" + path.substr(at));       // a//b
        out.push_back(path.substr(0, at) + "/zz/.." + path.substr(at));  // a/zz/../b
        std::string every = path;                                        // every slash doubled
        for (std::size_t i = every.size(); i-- > 0;) {
            if (every[i] == '/') every.insert(i, "/");
        }
        out.push_back(every);
    }
    if (!path.starts_with("/")) out.push_back("./" + path);
    out.push_back(path + "/");
    out.push_back(path + "/.");
    std::string upper = path;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    out.push_back(upper);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path(reinterpret_cast<const char*>(data), size);
    const bool blocked = is_place_blocked(path);
    unsigned choice = 0;
    for (unsigned char c : path) choice = choice * 31 + c;

    // The written text alone is part of the judgement.
    FUZZ_CHECK(!is_path_blocked(path) || blocked, shown(path));
    // Variants must keep what the place itself is; the written text alone may
    // stop naming a pattern ("a/.docker/config.json/.." names "a/.docker").
    bool place_blocked = is_path_blocked(vt::permissions::lexical_form(path));
    FUZZ_CHECK(!place_blocked || blocked, shown(path));
    if (ascii(path)) {
        const std::string place = lexical(path);
        place_blocked = contains_pattern(place);
        // A path that names a blocked place is blocked.
        FUZZ_CHECK(!place_blocked || blocked, shown(path) + " names " + shown(place));
        // The lexical form names the same place as the reference reads it.
        std::string form = vt::permissions::lexical_form(path);
        FUZZ_CHECK(lexical(form) == place || (place.starts_with("/..") || place.starts_with("..")),
                   shown(path) + " -> " + shown(form) + ", expected " + shown(place));
    }
    if (!place_blocked) return 0;
    for (const auto& variant : same_place(path, choice)) {
        FUZZ_CHECK(is_place_blocked(variant), shown(path) + " is blocked but " + shown(variant) + " is not");
    }
    // Everything below a blocked place is blocked.
    FUZZ_CHECK(is_place_blocked(path + "/notes.txt"), shown(path));
    return 0;
}
