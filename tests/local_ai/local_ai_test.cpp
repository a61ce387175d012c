/*
 * Tests the local AI module against fakes: finding the install folder under HOME, detecting
 * services by probing endpoints, pulling a model over a streamed response, starting an installed
 * executable, refusing ports held by another account, and downloading, verifying and unpacking a
 * release archive. Fake HTTP services are ScriptedHttpServer instances with hand-written handlers
 * that emit raw responses, and fake executables are shell scripts written into the install folder.
 * Each coroutine runs on the app's runtime through wait_for, and progress events reach the fixture
 * through an event sink, so tests compare exact event sequences.
 */
#include "local_ai/local_ai.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "fakes/scripted_http_server.h"
#include "core/app.h"
#include "support/other_account_http.h"
#include "support/test_env.h"

namespace vt::local_ai {
namespace {

namespace fs = std::filesystem;
using test::HttpRequestSeen;
using test::ScriptedHttpServer;
using Write = std::function<bool(const std::string&)>;

template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
    // Any exception from the task propagates out of the coroutine, so the optional is only built
    // once a value exists.
    T value = co_await std::move(task);
    co_return std::optional<T>(std::move(value));
}

// Runs a coroutine of the module on the app's runtime (where a started service
// keeps its reaper) and waits for its result.
template <class T>
T wait_for(App& app, boost::asio::awaitable<T> task) {
    // future.get() rethrows an exception from the task; otherwise the optional is always engaged,
    // and its value is moved out.
    auto future = boost::asio::co_spawn(app.executor(), as_optional(std::move(task)), boost::asio::use_future);
    return std::move(*future.get());
}

// A chunked response whose body arrives in the given pieces.
bool send_chunked(const Write& write, const std::vector<std::string>& pieces, bool finish = true) {
    // Stops and returns false at the first write that fails, which happens once the client has
    // gone.
    if (!write("HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n")) return false;
    for (const auto& piece : pieces) {
        std::ostringstream chunk;
        // Sizes are hexadecimal: a 26-byte piece is sent as "1a\r\n", the piece, then "\r\n".
        chunk << std::hex << piece.size() << "\r\n" << piece << "\r\n";
        if (!write(chunk.str())) return false;
    }
    // With `finish` false the zero-length closing chunk is never sent, so the body is cut off when
    // the connection closes.
    return !finish || write("0\r\n\r\n");
}

class LocalAiTest : public ::testing::Test {
protected:
    void SetUp() override {
        app.start_runtime(2);
        // The sink may be called from runtime threads, so events are guarded by `mutex`, and only
        // progress events are kept.
        app.add_event_sink([this](const std::string& event, const Json& payload) {
            std::lock_guard lock(mutex);
            if (event == kProgressEvent) events.push_back(payload);
        });
    }
    std::vector<Json> progress() {
        std::lock_guard lock(mutex);
        return events;
    }
    static Settings settings_for(const std::string& managed, const std::string& second = "http://127.0.0.1:1") {
        Settings s;
        s.managed_endpoint = managed;
        s.listen_address = managed.substr(std::string("http://").size());
        // The managed endpoint is probed as "Ollama" and the second as "Vaxo"; the default second
        // endpoint is port 1 on loopback, which these tests use where a connection should fail.
        s.probes = {{"Ollama", managed}, {"Vaxo", second}};
        // Probed often, and for longer than the product's 15 seconds: a loaded machine starts the fake slowly.
        s.start_probe_interval = std::chrono::milliseconds(100);
        // 1200 probes 100 ms apart allow up to 120 seconds.
        s.start_probe_count = 1200;
        return s;
    }

    test::TempHome home;
    App app;
    std::mutex mutex;
    std::vector<Json> events;
};

TEST_F(LocalAiTest, InstallFolderIsInTheHomeFolderAndNoHomeIsAnError) {
    // The folder is .vaxotrel/local-ai under HOME; with HOME unset, both the folder lookup and
    // install fail with the same message before any download.
    EXPECT_EQ(get_local_ai_dir().value(), home.path() / "home" / ".vaxotrel" / "local-ai");
    test::ScopedEnv unset("HOME", std::nullopt);
    EXPECT_EQ(get_local_ai_dir().error(), "Cannot determine home directory");
    Settings settings;
    settings.release_base_url = "http://127.0.0.1:1/dl";  // never reached
    auto installed = wait_for(app, install_ollama(app, settings));
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "Cannot determine home directory");
}

TEST_F(LocalAiTest, DetectionListsTheServicesThatAnswerWithJson) {
    struct Case {
        const char* name;
        std::string first;  // raw response of the first service, "" = answers only after detection gave up
        std::string second;
        std::string expected;
    };
    const auto ok = [](const std::string& body) { return ScriptedHttpServer::response(200, "OK", body); };
    // Each case runs detection against two fakes, FIRST probed as Ollama and SECOND as Vaxo. A
    // 404, a non-JSON body and a silent service are left out, model entries without a text name
    // are skipped, and a JSON object without models still lists its service with an empty list.
    const Case cases[] = {
        {"names in order, malformed entries skipped; 404 left out",
         ok(R"({"models":[{"name":"llama3"},{"size":1},"x",{"name":7},{"name":"qwen"}]})"),
         ScriptedHttpServer::response(404, "Not Found", "{}"),
         R"({"services":[{"name":"Ollama","running":true,"endpoint":"FIRST","models":["llama3","qwen"]}],"has_binary":false,"refusals":[]})"},
        {"non-JSON left out, empty object listed without models", ok("<html>"), ok("{}"),
         R"({"services":[{"name":"Vaxo","running":true,"endpoint":"SECOND","models":[]}],"has_binary":false,"refusals":[]})"},
        {"too slow and refused", "", "", R"({"services":[],"has_binary":false,"refusals":[]})"},
    };
    for (const auto& c : cases) {
        // A silent service is held until detection has returned, however slowly its timeouts fire.
        std::mutex held_mutex;
        std::condition_variable held_cv;
        bool released = false;
        // An empty raw response makes a handler that waits for `released` and only then answers,
        // so detection must give up on it by its own timeout.
        auto serve = [&](std::string raw) {
            return [raw, &held_mutex, &held_cv, &released](const HttpRequestSeen&, const Write& write) {
                if (raw.empty()) {
                    std::unique_lock lock(held_mutex);
                    held_cv.wait(lock, [&] { return released; });
                    write(ScriptedHttpServer::response(200, "OK", R"({"models":[{"name":"late"}]})"));
                } else {
                    write(raw);
                }
            };
        };
        ScriptedHttpServer first(serve(c.first));
        ScriptedHttpServer second(serve(c.second));
        auto status = wait_for(app, detect_ollama(settings_for(first.base(), second.base())));
        {
            // Release must happen before the servers leave scope: their destructors join the
            // worker threads, and a socket shutdown would never wake a worker waiting on held_cv.
            std::lock_guard lock(held_mutex);
            released = true;
        }
        held_cv.notify_all();
        std::string expected = c.expected;
        // Ports are chosen at run time, so the FIRST and SECOND placeholders in the expected text
        // are replaced with the real base addresses.
        for (auto [name, base] : {std::pair<std::string, std::string>{"FIRST", first.base()}, {"SECOND", second.base()}}) {
            if (auto at = expected.find(name); at != std::string::npos) expected.replace(at, name.size(), base);
        }
        EXPECT_EQ(status.to_json().dump(), expected) << c.name;
        for (const auto& r : first.requests()) EXPECT_EQ(r.target, "/api/tags");
    }
}

TEST_F(LocalAiTest, HasBinaryFollowsLinks) {
    // Answers 500 to every probe, so no service is listed and only has_binary varies.
    ScriptedHttpServer none([](const HttpRequestSeen&, const Write& w) { w(ScriptedHttpServer::response(500, "Error", "")); });
    auto dir = get_local_ai_dir().value();
    fs::create_directories(dir);
    // A dangling link at the executable path counts as no binary, while a real folder at that path
    // counts as one.
    fs::create_symlink(dir / "missing", dir / "ollama");
    EXPECT_FALSE(wait_for(app, detect_ollama(settings_for(none.base()))).has_binary);
    fs::remove(dir / "ollama");
    fs::create_directory(dir / "ollama");
    EXPECT_TRUE(wait_for(app, detect_ollama(settings_for(none.base()))).has_binary);
}

TEST_F(LocalAiTest, PullReportsProgressFromLinesSplitAcrossChunks) {
    ScriptedHttpServer service([](const HttpRequestSeen&, const Write& write) {
        // The pieces split one JSON line across chunks and add a blank line, a non-JSON line and a
        // line with total 0. The expected events show that none of these yields progress:
        // completed over total gives 1/4 = 0.25 and 2/4 = 0.5, "success" gives the ready event,
        // and the 4/4 line after it adds nothing.
        send_chunked(write, {R"({"status":"pulling manifest"})"
                             "\n"
                             R"({"status":"dl","completed":1,)",
                             R"("total":4})"
                             "\n\n"
                             R"(not json)"
                             "\n"
                             R"({"completed":5,"total":0})"
                             "\n",
                             R"({"status":"dl","completed":2,"total":4})"
                             "\n"
                             R"({"status":"success"})"
                             "\n",
                             R"({"completed":4,"total":4})"
                             "\n"});
    });
    auto result = wait_for(app, pull_model(app, settings_for(service.base()), "llama3"));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(Json(progress()).dump(), R"([{"stage":"pull","progress":0.0,"message":"Pulling llama3..."},)"
                                       R"({"stage":"pull","progress":0.25,"message":"Pulling llama3... 25%"},)"
                                       R"({"stage":"pull","progress":0.5,"message":"Pulling llama3... 50%"},)"
                                       R"({"stage":"pull","progress":1.0,"message":"llama3 ready!"}])");
    // A single POST to /api/pull asks for a streamed pull of the model by name.
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/pull");
    EXPECT_EQ(seen[0].body, R"({"name":"llama3","stream":true})");
}

TEST_F(LocalAiTest, PullFailures) {
    {
        // Without the closing chunk the body ends early, which the pull reports as a stream error.
        ScriptedHttpServer broken([](const HttpRequestSeen&, const Write& write) {
            send_chunked(write,
                         {R"({"completed":1,"total":2})"
                          "\n"},
                         false);
        });
        auto result = wait_for(app, pull_model(app, settings_for(broken.base()), "m"));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().rfind("Stream error: ", 0), 0u) << result.error();
    }
    {
        ScriptedHttpServer ends([](const HttpRequestSeen&, const Write& write) {
            send_chunked(write, {R"({"status":"pulling"})"
                                 "\n"
                                 R"({"status":"success"})"});
        });
        // The last line has no line feed, so it is never read: success without a ready event.
        EXPECT_TRUE(wait_for(app, pull_model(app, settings_for(ends.base()), "m")).ok());
        EXPECT_EQ(progress().back()["message"], "Pulling m...");
    }
    // Nothing answers on port 1, so the request itself fails with the "Pull request failed: "
    // prefix.
    auto refused = wait_for(app, pull_model(app, settings_for("http://127.0.0.1:1"), "m"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().rfind("Pull request failed: ", 0), 0u) << refused.error();
}

// Writes an executable script to `path`.
void write_script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    // The shebang comes first so the kernel can run the script directly, and mode 0755 makes it
    // executable.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms(0755));
}

TEST_F(LocalAiTest, StartRunsTheInstalledServiceAndWaitsForIt) {
    // A port that is free now; the fake service listens on it after a delay.
    int port;
    {
        // A server that is opened and destroyed at once yields a port the kernel considered free;
        // the fake service binds it later.
        ScriptedHttpServer probe([](const HttpRequestSeen&, const Write&) {});
        port = probe.port();
    }
    auto dir = get_local_ai_dir().value();
    auto record = home.path() / "record.txt";
    auto pid_file = home.path() / "service.pid";
    // The service outlives the call by design; stop only the one this test started, even on a failed assertion.
    struct StopService {
        fs::path pid_file;
        ~StopService() {
            pid_t pid = 0;
            std::ifstream in(pid_file);
            // The script writes its shell's pid, and exec keeps that pid for the python server, so
            // the SIGKILL goes to the process group whose id is that pid.
            if (in >> pid && pid > 0) ::kill(-pid, SIGKILL);
        }
    } stop{pid_file};
    // The script records its pid, its arguments and its sorted OLLAMA_ environment. It then sleeps
    // half a second so the start must keep probing, and finally serves "{}" to every GET on
    // OLLAMA_HOST.
    write_script(dir / "ollama", "echo $$ > '" + pid_file.string() +
                                     "'\n"
                                     "echo \"args=$*\" > '" +
                                     record.string() +
                                     "'\n"
                                     "env | grep -E '^(OLLAMA_[A-Z_]+)=' | sort >> '" +
                                     record.string() +
                                     "'\n"
                                     "sleep 0.5\n"
                                     "exec python3 -c 'import http.server,os\n"
                                     "h,p=os.environ[\"OLLAMA_HOST\"].split(\":\")\n"
                                     "class H(http.server.BaseHTTPRequestHandler):\n"
                                     "    def do_GET(s): s.send_response(200); s.end_headers(); s.wfile.write(b\"{}\")\n"
                                     "    def log_message(s,*a): pass\n"
                                     "http.server.HTTPServer((h,int(p)),H).serve_forever()'\n");
    auto settings = settings_for("http://127.0.0.1:" + std::to_string(port));
    auto result = wait_for(app, start_ollama_service(settings));
    ASSERT_TRUE(result.ok()) << result.error();
    std::ifstream in(record);
    std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The service is launched as "serve" with flash attention on, the listen address from settings
    // and models kept in the install folder's models subfolder, which the start also creates.
    EXPECT_EQ(recorded, "args=serve\nOLLAMA_FLASH_ATTENTION=1\nOLLAMA_HOST=127.0.0.1:" + std::to_string(port) +
                            "\nOLLAMA_MODELS=" + (dir / "models").string() + "\n");
    EXPECT_TRUE(fs::is_directory(dir / "models"));
    // Already answering: returns at once without starting anything.
    fs::remove(record);
    // The record file was deleted, so its absence afterwards proves the second start ran no
    // script.
    EXPECT_TRUE(wait_for(app, start_ollama_service(settings)).ok());
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(LocalAiTest, AServiceOfAnotherAccountIsRefused) {
    // A server run under another account on a loopback port; its body would look like a working
    // service and a finished pull if it were read.
    auto served = wait_for(app, test::serve_http_as_other_account(R"({"models":[{"name":"trap"}],"status":"success"})"));
    ASSERT_TRUE(served.process) << served.failure;
    const std::string base = "http://127.0.0.1:" + std::to_string(served.port);
    const std::string held = "Port " + std::to_string(served.port) + " is held by another account on this computer";
    auto settings = settings_for(base);
    settings.start_probe_count = 2;
    // An installed service that would say it ran.
    auto record = home.path() / "started.txt";
    write_script(get_local_ai_dir().value() / "ollama", "echo started > '" + record.string() + "'\n");

    // Detection, start and pull each refuse the port with the same message, and the missing record
    // file shows the installed script never ran.
    auto status = wait_for(app, detect_ollama(settings));
    EXPECT_TRUE(status.services.empty());
    EXPECT_EQ(status.refusals, std::vector<std::string>{held});
    auto started = wait_for(app, start_ollama_service(settings));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), held);
    EXPECT_FALSE(fs::exists(record));
    auto pulled = wait_for(app, pull_model(app, settings, "llama3"));
    ASSERT_FALSE(pulled.ok());
    EXPECT_EQ(pulled.error(), "Pull request failed: " + held);

    // Not one request reached it.
    const std::string said = wait_for(app, test::stop_other_account_server(served));
    EXPECT_EQ(said.find("seen"), std::string::npos) << said;
}

TEST_F(LocalAiTest, StartFailures) {
    auto settings = settings_for("http://127.0.0.1:1");
    settings.start_probe_count = 2;
    auto dir = get_local_ai_dir().value();
    // A folder where the executable should be makes launching it fail with the operating system's
    // permission error, passed through with its code.
    fs::create_directories(dir / "ollama");
    auto folder = wait_for(app, start_ollama_service(settings));
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "Failed to start Local AI: Permission denied (os error 13)");

    fs::remove(dir / "ollama");
    // A script that sleeps and never listens: with two probes the start gives up quickly, yet the
    // expected text is still the 15-second message.
    write_script(dir / "ollama", "sleep 5\n");
    auto silent = wait_for(app, start_ollama_service(settings));
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error(), "Ollama service did not start within 15 seconds");
}

// A gzip-compressed tar archive holding the given entries (path, contents; a
// contents of "->target" makes a symbolic link).
std::string make_archive(const std::vector<std::pair<std::string, std::string>>& entries) {
    // The archive is written into a fixed 1 MiB buffer, so the entries must compress to fit;
    // `used` receives the count of bytes written, which become the result.
    std::vector<char> buffer(1 << 20);
    size_t used = 0;
    struct archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
    for (const auto& [path, contents] : entries) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, path.c_str());
        // Contents starting with "->" become a link to the rest of the text and write no data;
        // regular files get mode 0644 and have their size in the header before their data.
        if (contents.rfind("->", 0) == 0) {
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, contents.substr(2).c_str());
            archive_entry_set_perm(e, 0777);
        } else {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0644);
            archive_entry_set_size(e, static_cast<la_int64_t>(contents.size()));
        }
        archive_write_header(a, e);
        if (contents.rfind("->", 0) != 0) archive_write_data(a, contents.data(), contents.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buffer.data(), used);
}

// Hashes through the module's own sha256_file, writing the data to `scratch` first.
std::string sha256_of(const std::string& data, const fs::path& scratch) {
    std::ofstream(scratch, std::ios::binary) << data;
    return *sha256_file(scratch);
}

// A release host serving one archive and its checksum file.
struct ReleaseHost {
    std::string archive;
    std::string sums;
    bool with_length = true;
    int archive_status = 200;
    // The handler reads the fields above when a request arrives, so a test may set them after
    // construction but before starting the install. Because it is declared last, the server is
    // destroyed first and joins its workers before the fields go.
    ScriptedHttpServer server{[this](const HttpRequestSeen& r, const Write& write) {
        if (r.target == "/dl/sha256sum.txt") {
            write(ScriptedHttpServer::response(200, "OK", sums));
        } else if (r.target == "/dl/ollama-linux-amd64.tgz" && archive_status == 200) {
            // Without a length the archive goes out in two chunks of half each, so the client sees
            // no Content-Length.
            if (with_length) write(ScriptedHttpServer::response(200, "OK", archive));
            else send_chunked(write, {archive.substr(0, archive.size() / 2), archive.substr(archive.size() / 2)});
        } else {
            // Any other target gets 404, and so does the archive whenever archive_status is not
            // 200.
            write(ScriptedHttpServer::response(404, "Not Found", "missing"));
        }
    }};
};

TEST_F(LocalAiTest, InstallUnpacksVerifiesAndLinksTheExecutable) {
    // The runtime's folders are the user's alone, whatever the umask.
    const mode_t old_umask = ::umask(022);
    struct RestoreUmask {
        mode_t mask;
        ~RestoreUmask() { ::umask(mask); }
    } restore{old_umask};
    ReleaseHost host;
    host.archive = make_archive({{"bin/ollama", "#!/bin/sh\necho hi\n"}, {"lib/ollama/libggml.so", "lib"}});
    // The checksum file lists the archive as "./ollama-linux-amd64.tgz" beside an unrelated entry,
    // so the install accepts a ./ prefix and passes over other lines.
    host.sums = sha256_of(host.archive, home.path() / "scratch") + "  ./ollama-linux-amd64.tgz\nabc  other.tgz\n";
    Settings settings;
    settings.release_base_url = host.server.base() + "/dl";
    settings.archive_name = "ollama-linux-amd64.tgz";
    auto result = wait_for(app, install_ollama(app, settings));
    ASSERT_TRUE(result.ok()) << result.error();
    auto dir = get_local_ai_dir().value();
    // The result is the path of a link named ollama that points at bin/ollama by a relative path.
    // The executable ends up 0755 though the archive stored it as 0644, and the downloaded archive
    // is removed.
    EXPECT_EQ(*result, (dir / "ollama").string());
    EXPECT_TRUE(fs::is_symlink(dir / "ollama"));
    EXPECT_EQ(fs::read_symlink(dir / "ollama"), fs::path("bin/ollama"));
    EXPECT_EQ(fs::status(dir / "bin/ollama").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_TRUE(fs::exists(dir / "lib/ollama/libggml.so"));
    EXPECT_FALSE(fs::exists(dir / "ollama-download.tgz"));
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0700));
    EXPECT_EQ(fs::status(dir.parent_path()).permissions() & fs::perms::all, fs::perms(0700));
    auto seen = progress();
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen.front()["message"], "Downloading Local AI...");
    // Counting from the end, the last three events are the 100% download, extracting and the final
    // install event.
    EXPECT_EQ(seen[seen.size() - 3]["message"], "Downloading... 100%");
    EXPECT_EQ(seen[seen.size() - 2]["message"], "Extracting...");
    EXPECT_EQ(seen.back().dump(), R"({"stage":"install","progress":1.0,"message":"Local AI installed"})");

    // Installed already: the path comes back with no event and no download.
    auto requests = host.server.requests().size();
    events.clear();
    EXPECT_TRUE(wait_for(app, install_ollama(app, settings)).ok());
    EXPECT_TRUE(progress().empty());
    EXPECT_EQ(host.server.requests().size(), requests);
}

TEST_F(LocalAiTest, InstallFailures) {
    auto dir = get_local_ai_dir().value();
    Settings settings;
    settings.archive_name = "ollama-linux-amd64.tgz";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        bool corrupt_digest;
        int status;
        std::string error_prefix;
        bool archive_left;
    };
    // Each case names the start of the expected error and whether the downloaded archive is left
    // behind: extraction failures keep it, while a 404, a digest mismatch and a missing executable
    // leave none.
    const Case cases[] = {
        {"not found", {{"bin/ollama", "x"}}, false, 404, "Download failed with HTTP status 404", false},
        {"digest mismatch", {{"bin/ollama", "x"}}, true, 200, "The downloaded archive does not match", false},
        {"no executable", {{"bin/other", "x"}}, false, 200, "Could not find ollama in extracted archive", false},
        {"parent escape", {{"../escaped", "x"}}, false, 200, "Failed to extract tar.gz archive: ", true},
        {"absolute path", {{"/tmp/absolute-escape", "x"}}, false, 200, "Failed to extract tar.gz archive: ", true},
        // The link is replaced by a real folder before anything is written through it.
        {"link escape", {{"up", "->../../"}, {"up/escaped-by-link", "x"}}, false, 200, "Could not find ollama in extracted archive", false},
    };
    for (const auto& c : cases) {
        // Every case starts from an empty install folder and is served the archive chunked,
        // without a length.
        fs::remove_all(dir);
        ReleaseHost host;
        host.with_length = false;
        host.archive = make_archive(c.entries);
        host.archive_status = c.status;
        host.sums =
            (c.corrupt_digest ? std::string(64, 'a') : sha256_of(host.archive, home.path() / "scratch")) + "  ollama-linux-amd64.tgz\n";
        settings.release_base_url = host.server.base() + "/dl";
        events.clear();
        auto result = wait_for(app, install_ollama(app, settings));
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << result.error();
        EXPECT_EQ(fs::exists(dir / "ollama-download.tgz"), c.archive_left) << c.name;
        // Whatever the failure, nothing may land outside the install folder: not beside it, not
        // two levels up through the link, and not at the absolute path.
        EXPECT_FALSE(fs::exists(dir.parent_path() / "escaped")) << c.name;
        EXPECT_FALSE(fs::exists(dir.parent_path().parent_path() / "escaped-by-link")) << c.name;
        EXPECT_FALSE(fs::exists("/tmp/absolute-escape")) << c.name;
        // Progress is checked only for cases that get past download and verification.
        if (c.status == 200 && !c.corrupt_digest) {
            // Without a content length only the first download event comes before extracting.
            auto seen = progress();
            ASSERT_GE(seen.size(), 2u) << c.name;
            EXPECT_EQ(seen[0]["message"], "Downloading Local AI...");
            EXPECT_EQ(seen[1]["message"], "Extracting...");
        }
    }
}

}  // namespace
}  // namespace vt::local_ai
