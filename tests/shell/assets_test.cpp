#include "shell/assets.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(Assets, LookupFallbacks) {
    auto index = assets::lookup("/index.html");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->content_type, "text/html");
    EXPECT_NE(index->body.find("<div id=\"root\">"), std::string::npos);

    // Directory, bare path and unknown routes fall back to the single page.
    for (const char* path : {"/", "/index", "/settings/providers", "/nope.js"}) {
        auto asset = assets::lookup(path);
        ASSERT_TRUE(asset) << path;
        EXPECT_EQ(asset->path, "/index.html") << path;
    }

    // A real script is found under its own path with its own type.
    std::string script;
    for (std::size_t i = 0; i < assets::kEntryCount; ++i) {
        std::string p = assets::kEntries[i].path;
        if (p.size() > 3 && p.substr(p.size() - 3) == ".js") script = p;
    }
    ASSERT_FALSE(script.empty());
    auto js = assets::lookup(script + "?v=1");
    ASSERT_TRUE(js);
    EXPECT_EQ(js->path, script);
    EXPECT_EQ(js->content_type, "text/javascript");
    EXPECT_FALSE(js->body.empty());
}

TEST(Assets, ContentSecurityPolicyAllowsOnlyOwnScripts) {
    auto csp = assets::content_security_policy("ws://127.0.0.1:5000");
    EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
    EXPECT_NE(csp.find("connect-src 'self' ws://127.0.0.1:5000"), std::string::npos);
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
    // No other page may frame the app's.
    EXPECT_NE(csp.find("; frame-ancestors 'none';"), std::string::npos);
    // Styles and fonts come from the app alone: no outside host hears of each start.
    EXPECT_EQ(csp.find("https:"), std::string::npos);
}

}  // namespace
}  // namespace vt
