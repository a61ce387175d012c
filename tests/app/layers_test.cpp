// The backend's folders include one another as the table "Backend (`src/`)" of
// docs/ARCHITECTURE.md says, and nothing else: the table is read from the
// document itself, so changing the layers means changing the table.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

// What one folder may include besides itself.
struct Allowed {
    bool everything = false;
    std::set<std::string> folders;
    std::set<std::string> files;  // single headers of a folder otherwise closed to it
};

struct Table {
    std::map<std::string, Allowed> rules;  // by folder, without the trailing slash
    std::vector<std::string> problems;     // entries the table's reader could not place
};

std::string trim(std::string text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string> cells_of(const std::string& row) {
    std::vector<std::string> cells;
    std::string cell;
    for (std::size_t i = 1; i < row.size(); ++i) {
        if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
            cell += '|';
            ++i;
        } else if (row[i] == '|') {
            cells.push_back(trim(cell));
            cell.clear();
        } else {
            cell += row[i];
        }
    }
    return cells;
}

// Reads the table that follows `heading`: `| \`folder/\`, \`folder/\` | holds | includes |`,
// the includes being "nothing", "everything", or folders of the table separated by
// commas, each possibly followed by a note in parentheses, or "`folder/file.h` only".
Table read_table(const std::string& document, const std::string& heading) {
    Table table;
    std::istringstream in(document);
    std::string line;
    while (std::getline(in, line) && line != heading) {}
    if (!in) {
        table.problems.push_back("no heading " + heading);
        return table;
    }
    const std::regex quoted("`([^`]+)`");
    std::map<std::string, std::string> includes;  // as written, by folder
    bool started = false;
    while (std::getline(in, line)) {
        if (line.starts_with("|")) {
            started = true;
            const auto cells = cells_of(line);
            if (cells.size() != 3 || cells[0].find('`') == std::string::npos) continue;  // the head and its rule
            for (auto it = std::sregex_iterator(cells[0].begin(), cells[0].end(), quoted); it != std::sregex_iterator(); ++it) {
                std::string folder = (*it)[1];
                if (folder.ends_with('/')) folder.pop_back();
                includes[folder] = cells[2];
            }
        } else if (started) {
            break;
        }
    }
    for (const auto& [folder, text] : includes) {
        Allowed& allowed = table.rules[folder];
        std::istringstream items(std::regex_replace(text, std::regex(R"(\([^)]*\))"), ""));
        for (std::string item; std::getline(items, item, ',');) {
            item = trim(item);
            std::smatch header;
            if (item == "nothing") {
            } else if (item == "everything") {
                allowed.everything = true;
            } else if (std::regex_match(item, header, std::regex("`([^`]+\\.h)` only"))) {
                allowed.files.insert(header[1]);
            } else if (includes.contains(item)) {
                allowed.folders.insert(item);
            } else {
                table.problems.push_back(folder + "/: \"" + item + "\" is no folder of the table");
            }
        }
    }
    return table;
}

// The table's folder that holds `path` (relative to src/): the longest that prefixes it.
std::optional<std::string> folder_of(const Table& table, const std::string& path) {
    std::optional<std::string> best;
    for (const auto& [folder, rule] : table.rules) {
        if (path.starts_with(folder + "/") && (!best || folder.size() > best->size())) best = folder;
    }
    return best;
}

// Every include of `sources` (text by path relative to src/) that the table does
// not allow, and every source in a folder the table does not name.
std::vector<std::string> layer_faults(const Table& table, const std::map<std::string, std::string>& sources) {
    std::vector<std::string> faults = table.problems;
    const std::regex include(R"(^\s*#\s*include\s*["<]([^">]+)[">])");
    for (const auto& [path, text] : sources) {
        if (path.find('/') == std::string::npos) continue;  // main.cpp, the program's entry
        const auto from = folder_of(table, path);
        if (!from) {
            faults.push_back(path + ": its folder is not in the table");
            continue;
        }
        const Allowed& allowed = table.rules.at(*from);
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            std::smatch match;
            if (!std::regex_search(line, match, include)) continue;
            const std::string target = match[1];
            const auto to = folder_of(table, target);
            if (!to || *to == *from || allowed.everything || allowed.folders.contains(*to) || allowed.files.contains(target)) continue;
            faults.push_back(path + " includes " + target + ", but " + *from + "/ may not include " + *to + "/");
        }
    }
    return faults;
}

using test::read_file;

const std::string kHeading = "### Backend (`src/`)";

TEST(LayersTest, ReaderFindsWhatTheTableForbids) {
    const std::string document = kHeading +
                                 "\n\n| Folder | Holds | Includes |\n|---|---|---|\n"
                                 "| `util/` | Primitives. | nothing |\n"
                                 "| `core/` | The app. | util |\n"
                                 "| `a/`, `b/` | Two. | core (`App`, its folders), util |\n"
                                 "| `c/` | One header. | `a/one.h` only |\n"
                                 "| `top/` | All. | everything |\n"
                                 "| `odd/` | A typo. | the others |\n\nProse.\n| `late/` | After the table. | util |\n";
    const Table table = read_table(document, kHeading);
    EXPECT_FALSE(table.rules.contains("late"));
    const std::map<std::string, std::string> sources = {
        {"main.cpp", "#include \"top/run.h\"\n"},
        {"util/u.h", "#include <vector>\n#include \"util/other.h\"\n"},
        {"util/v.cpp", "#include \"core/app.h\"\n"},
        {"core/app.cpp", "#include \"core/app.h\"\n#include \"util/u.h\"\n"},
        {"a/x.cpp", "#include \"b/y.h\"\n  #  include \"core/app.h\"\n#include \"c/z.h\"\n"},
        {"c/z.cpp", "#include \"a/one.h\"\n#include \"a/two.h\"\n"},
        {"top/run.cpp", "#include \"a/x.h\"\n#include \"c/z.h\"\n"},
        {"d/w.cpp", "#include \"util/u.h\"\n"},
    };
    EXPECT_EQ(layer_faults(table, sources), (std::vector<std::string>{
                                                "odd/: \"the others\" is no folder of the table",
                                                "a/x.cpp includes b/y.h, but a/ may not include b/",
                                                "a/x.cpp includes c/z.h, but a/ may not include c/",
                                                "c/z.cpp includes a/two.h, but c/ may not include a/",
                                                "d/w.cpp: its folder is not in the table",
                                                "util/v.cpp includes core/app.h, but util/ may not include core/",
                                            }));
}

TEST(LayersTest, SourcesFollowTheArchitectureTable) {
    const fs::path root = VT_SOURCE_DIR;
    const Table table = read_table(read_file(root / "docs/ARCHITECTURE.md"), kHeading);
    ASSERT_GT(table.rules.size(), 10u) << "the table under " << kHeading << " in docs/ARCHITECTURE.md";
    std::map<std::string, std::string> sources;
    for (const auto& entry : fs::recursive_directory_iterator(root / "src")) {
        const auto extension = entry.path().extension();
        if (entry.is_regular_file() && (extension == ".cpp" || extension == ".h")) {
            sources[fs::relative(entry.path(), root / "src").string()] = read_file(entry.path());
        }
    }
    ASSERT_GT(sources.size(), 100u);
    const auto faults = layer_faults(table, sources);
    std::string listed;
    for (const auto& fault : faults) listed += fault + "\n";
    EXPECT_TRUE(faults.empty()) << listed;
}

}  // namespace
}  // namespace vt
