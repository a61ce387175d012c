// The window lives in a module beside the executable: headless runs never map the
// toolkit, and a missing or broken module in window mode ends start-up with one
// sentence instead of a crash.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/test_env.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

TEST(WindowModule, HeadlessMapsNoToolkitLibrary) {
    test::TempHome home;
    test::HeadlessProcess backend;
    std::ifstream maps("/proc/" + std::to_string(backend.pid()) + "/maps");
    std::stringstream text;
    text << maps.rdbuf();
    ASSERT_NE(text.str().find("vaxo-trel"), std::string::npos);
    for (const char* library :
         {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libgst", "libsecret", "libgio-2", "vaxo-trel-window"}) {
        EXPECT_EQ(text.str().find(library), std::string::npos) << library << " is mapped";
    }
    // Nor the libraries opened on first use: no request, extraction, TLS connection or digest was made.
    for (const char* library : {"libcurl", "libarchive", "libgnutls", "libkrb5", "libldap", "libssl", "libcrypto"}) {
        EXPECT_EQ(text.str().find(library), std::string::npos) << library << " is mapped";
    }
}

TEST(WindowModule, AMissingOrBrokenModuleEndsStartUpWithOneSentence) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;  // puts (or leaves out) the module
        const char* sentence_start;
    };
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, "Cannot open the window: the window module could not be loaded ("},
        {"not a library", [](const fs::path& m) { std::ofstream(m) << "not a shared object"; },
         "Cannot open the window: the window module could not be loaded ("},
        {"a library without the entry point", [](const fs::path& m) { fs::copy_file("/lib/x86_64-linux-gnu/libz.so.1", m); },
         "Cannot open the window: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempHome home;
        fs::path dir = home.path() / "app";
        fs::create_directories(dir);
        fs::copy_file(test::binary_path(), dir / "vaxo-trel");
        fs::permissions(dir / "vaxo-trel", fs::perms::owner_all);
        c.plant(dir / "vaxo-trel-window.so");
        auto run = test::run_until_exit({}, {{"DISPLAY", ":97"}, {"WAYLAND_DISPLAY", ""}}, (dir / "vaxo-trel").string());
        ASSERT_TRUE(WIFEXITED(run.status)) << "ended by a signal: " << run.stderr_text;
        EXPECT_EQ(WEXITSTATUS(run.status), 1);
        const std::string& err = run.stderr_text;
        EXPECT_EQ(err.rfind(c.sentence_start, 0), 0u) << err;
        EXPECT_NE(err.find("vaxo-trel-window.so"), std::string::npos) << err;
        // One line, and nothing was started.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        EXPECT_FALSE(fs::exists(home.path() / "config" / "VaxoTrel" / "dev-bridge.json"));
    }
}

}  // namespace
}  // namespace vt
