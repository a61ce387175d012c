#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "channels/types/platforms.h"
#include "util/json.h"

namespace vt::channels {
namespace {

// The page's tests read the same table: a platform added on one side only, or
// one whose needs (a token, a code to scan, a trigger word) differ, fails there or here.
TEST(Platforms, TableSharedWithThePage) {
    std::ifstream file(std::string(VT_SOURCE_DIR) + "/ui/src/test/names/platforms.json");
    ASSERT_TRUE(file);
    const Json table = Json::parse(file);
    ASSERT_EQ(table.size(), kPlatforms.size());
    for (std::size_t i = 0; i < kPlatforms.size(); ++i) {
        const auto& row = table[i];
        const auto& platform = kPlatforms[i];
        EXPECT_EQ(platform.name, row["name"].get<std::string>());
        EXPECT_EQ(platform.label, row["label"].get<std::string>()) << platform.name;
        EXPECT_EQ(platform.chat_id_prefix, row["chatIdPrefix"].get<std::string>()) << platform.name;
        EXPECT_EQ(chat_id_prefix(platform.name), row["chatIdPrefix"].get<std::string>()) << platform.name;
        EXPECT_EQ(platform.needs_token, row["needsToken"].get<bool>()) << platform.name;
        EXPECT_EQ(platform.pairs_by_code, row["pairsByCode"].get<bool>()) << platform.name;
        EXPECT_EQ(platform.takes_trigger_word, row["takesTriggerWord"].get<bool>()) << platform.name;
        EXPECT_EQ(find_platform(row["name"].get<std::string>()), &platform);
    }
    // Wire names are matched exactly, as stored bindings hold them.
    EXPECT_EQ(find_platform("Discord"), nullptr);
    EXPECT_EQ(find_platform(""), nullptr);
}

}  // namespace
}  // namespace vt::channels
