/*
 * Turns display text into a slug that is safe as a folder name, and says whether a slug can name a
 * folder of its own.
 */
#include "commands/tools/installs/slug.h"

namespace vt::commands::tools {

std::string sanitize_slug(std::string_view text) {
    std::string out;
    bool in_run = false;
    for (char c : text) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        // Every byte of a multi-byte character falls in the same run, so it yields one "-".
        if (keep) {
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
            in_run = false;
        } else if (!in_run) {
            out.push_back('-');
            in_run = true;
        }
    }
    // Leading and trailing "-" are trimmed: " Héllo, World! " gives "-h-llo-world-" and then
    // "h-llo-world"; text with nothing kept gives "", which slug_names_folder rejects.
    std::size_t start = out.find_first_not_of('-');
    if (start == std::string::npos) return {};
    return out.substr(start, out.find_last_not_of('-') - start + 1);
}

bool slug_names_folder(std::string_view slug) { return !slug.empty() && slug != "." && slug != ".."; }

}  // namespace vt::commands::tools
