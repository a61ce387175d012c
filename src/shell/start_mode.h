#pragma once
// The colour mode the user last chose, read from the page's database before the page runs, so the
// first frame (the window's colour and the start-up screen) is drawn in it rather than in light.

#include <filesystem>
#include <string>

namespace vt {
class App;
}

namespace vt::shell {

// True when the stored "theme" setting is "dark". A missing, locked or unreadable database
// counts as the default light mode; the file is opened read-only and never created.
bool stored_dark_mode(const std::filesystem::path& database);
bool stored_dark_mode(const App& app);

// The start page with the stored mode on its root element; any other text is given back as it is.
std::string page_in_mode(std::string html, bool dark);

}  // namespace vt::shell
