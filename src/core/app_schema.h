#pragma once
// The schema of the app database ("vaxo-trel.db"): its numbered versions, read
// from src/core/schema/versions.sql (built into the executable), and the runner
// that brings a database up to the newest of them.
//
// Each version is applied in one transaction with its row in `_migrations`, so a
// stop anywhere leaves the version before it whole. A database an earlier release
// left inside a version (it ran the statements one by one and wrote the row last)
// is finished: a column the version adds that is already there is not added
// again, and a table rebuild that stopped halfway ("<name>_old" still there) is
// first put back as it was before the rebuild.

#include <sqlite3.h>

#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace vt::schema {

struct SchemaVersion {
    int number = 0;
    // Each statement's text, without its ";".
    std::vector<std::string> statements;
    // "-- @rename-if-present A B": table A becomes B when there is one.
    std::optional<std::pair<std::string, std::string>> rename_if_present;
};

// Reads the versions file's text: "-- @version N" starts a version, numbers rise.
Result<std::vector<SchemaVersion>> parse_versions(std::string_view text);

// The app's versions, from the file built into the executable.
const std::vector<SchemaVersion>& app_versions();
int latest_version();

// Applies the versions the database has not recorded yet, oldest first, up to
// `up_to`. The connection's foreign keys are off while it runs and as they were
// after; a version that leaves a reference dangling that was not before fails.
Result<void> apply_versions(sqlite3* db, const std::vector<SchemaVersion>& versions, int up_to = INT_MAX);

// The app's versions, all of them.
Result<void> apply_app_schema(sqlite3* db);

// The highest version recorded in the database; 0 for none.
Result<int> recorded_version(sqlite3* db);

}  // namespace vt::schema
