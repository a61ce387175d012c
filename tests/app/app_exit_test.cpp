// The app's ways out, seen from outside: a real backend runs a command for its
// page, then ends cleanly or is killed, and nothing the command started runs on.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "fakes/fake_telegram.h"
#include "support/eventually.h"
#include "support/test_env.h"
#include "util/json.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// Whether process `pid` still runs (a zombie has ended).
bool running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    return stat && line.find(") Z") == std::string::npos;
}

// The process id a command wrote to `file`, once it is there.
int pid_in(const fs::path& file) {
    int pid = 0;
    EXPECT_TRUE(test::eventually([&] {
        std::ifstream in(file);
        return static_cast<bool>(in >> pid);
    })) << file;
    return pid;
}

// Asks `backend`, as its page does, to run `command` in `folder`; the answer is not awaited.
std::unique_ptr<websocket::stream<tcp::socket>> run_for_page(boost::asio::io_context& io, const test::HeadlessProcess& backend,
                                                             const std::string& command, const fs::path& folder) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
    ws->next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(backend.port())));
    ws->handshake("127.0.0.1:" + std::to_string(backend.port()), "/ipc?token=" + backend.token());
    Json call{{"kind", "invoke"},
              {"id", 1},
              {"cmd", "tool_bash"},
              {"args", {{"command", command}, {"cwd", folder.string()}, {"timeoutMs", 600000}}}};
    ws->write(boost::asio::buffer(call.dump()));
    return ws;
}

// The command: its shell, then a sleep in the background whose id it notes, then a file
// written only if the shell is still there when the sleep ends.
const std::string kCommand =
    "echo $$ > sh.part && mv sh.part sh.pid; sleep 600 & echo $! > bg.part && mv bg.part bg.pid; wait; touch after";

TEST(AppExitTest, NothingACommandStartedOutlivesAKilledApp) {
    test::TempHome home;
    const fs::path folder = home.path() / "home";
    auto backend = std::make_unique<test::HeadlessProcess>();
    boost::asio::io_context io;
    auto page = run_for_page(io, *backend, kCommand, folder);
    const int shell = pid_in(folder / "sh.pid"), background = pid_in(folder / "bg.pid");
    ASSERT_TRUE(running(shell) && running(background));

    // Killed: the app has no way out of its own.
    ASSERT_EQ(::kill(backend->pid(), SIGKILL), 0);
    EXPECT_TRUE(test::eventually([&] { return !running(shell) && !running(background); }));
    EXPECT_FALSE(fs::exists(folder / "after"));
    if (running(background)) ::kill(background, SIGKILL);
    if (running(shell)) ::kill(shell, SIGKILL);
}

TEST(AppExitTest, NothingACommandStartedOutlivesACleanStop) {
    test::TempHome home;
    const fs::path folder = home.path() / "home";
    auto backend = std::make_unique<test::HeadlessProcess>();
    boost::asio::io_context io;
    auto page = run_for_page(io, *backend, kCommand, folder);
    const int shell = pid_in(folder / "sh.pid"), background = pid_in(folder / "bg.pid");
    ASSERT_TRUE(running(shell) && running(background));

    // SIGTERM, and the app is waited for.
    backend.reset();
    EXPECT_TRUE(test::eventually([&] { return !running(shell) && !running(background); }));
    EXPECT_FALSE(fs::exists(folder / "after"));
    if (running(background)) ::kill(background, SIGKILL);
    if (running(shell)) ::kill(shell, SIGKILL);
}

// One page's connection to a backend: calls answered in turn, events passed over.
class Page {
public:
    Page(boost::asio::io_context& io, const test::HeadlessProcess& backend) : ws_(io) {
        ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(backend.port())));
        ws_.handshake("127.0.0.1:" + std::to_string(backend.port()), "/ipc?token=" + backend.token());
    }
    // Sends a call; its answer is not awaited.
    int send(const std::string& cmd, Json args) {
        const int id = ++next_id_;
        ws_.write(boost::asio::buffer(Json{{"kind", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump()));
        return id;
    }
    // The answer's message (its "value" or "error").
    Json call(const std::string& cmd, Json args = Json::object()) {
        const int id = send(cmd, std::move(args));
        for (;;) {
            boost::beast::flat_buffer buffer;
            ws_.read(buffer);
            auto message = Json::parse(boost::beast::buffers_to_string(buffer.data()));
            if (message.value("id", -1) == id) return message;
        }
    }

private:
    websocket::stream<tcp::socket> ws_;
    int next_id_ = 0;
};

const std::string kTelegramToken = "123:shutdown";

// What the sanitizers reported into files "<prefix>.<pid>" in `folder` (empty when nothing).
std::string sanitizer_reports(const fs::path& folder) {
    std::string text;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind("sanitizer.", 0) != 0) continue;
        std::ifstream in(entry.path());
        text += entry.path().filename().string() + ":\n" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    return text;
}

// `name`'s sanitizer options with the report written whole to files of the test's own:
// a report on standard error may still be being written when the process is gone.
std::string with_log_path(const char* name, const fs::path& prefix) {
    const char* options = std::getenv(name);
    return (options && *options ? std::string(options) + ":" : std::string()) + "log_path=" + prefix.string();
}

// When, in a round, the app is told to end while a bot's Telegram channel is connected.
enum class Moment {
    Polling,          // its long poll is waiting for updates
    PromptsArriving,  // messages for the bot come in and are routed to the page as prompts
    ReplyAnswered,    // a reply the page sent is answered by Telegram just as the app ends
};

// Ends the app (SIGTERM, its clean way out) again and again while a bot's channel
// polls and its prompts and replies are under way: tasks of the runtime go on while
// the main thread leaves, and none may reach what the way out has let go.
TEST(AppExitTest, EndsCleanlyWhileABotsChannelPollsAndPromptsAreUnderWay) {
    constexpr int kRounds = 21;
    const Moment moments[] = {Moment::Polling, Moment::PromptsArriving, Moment::ReplyAnswered};
    for (int round = 0; round < kRounds; ++round) {
        const Moment moment = moments[round % 3];
        SCOPED_TRACE("round " + std::to_string(round) + ", moment " + std::to_string(static_cast<int>(moment)));
        test::TempHome home;
        test::FakeTelegram telegram{kTelegramToken};
        const fs::path prefix = home.path() / "sanitizer";
        auto backend = std::make_unique<test::HeadlessProcess>(std::map<std::string, std::string>{
            {"VT_TELEGRAM_API_BASE", telegram.base()},
            {"ASAN_OPTIONS", with_log_path("ASAN_OPTIONS", prefix)},
            {"UBSAN_OPTIONS", with_log_path("UBSAN_OPTIONS", prefix)},
        });
        boost::asio::io_context io;
        Page page(io, *backend);
        ASSERT_EQ(page.call("connect_channel", {{"id", "tg"}, {"name", "Telegram"}, {"platform", "telegram"}, {"token", kTelegramToken}})
                      .value("error", Json()),
                  Json());
        ASSERT_EQ(page.call("claim_bot_processing")["value"], Json(true));
        const Json binding = {{"channel_id", "tg"}, {"platform", "telegram"}, {"chat_id", "tg:77"}};
        ASSERT_TRUE(page.call("create_bot", {{"params", {{"channel_binding", binding}}}})["value"].contains("id"));
        ASSERT_TRUE(telegram.wait_for_calls("getUpdates", 1));

        // Messages for the bot keep coming until the app has ended (bounded: at most 20,000).
        std::atomic<bool> ended = false;
        std::thread sender;
        if (moment == Moment::PromptsArriving) {
            sender = std::thread([&] {
                for (int n = 0; n < 20000 && !ended; ++n) {
                    telegram.push_update({{"chat", {{"id", 77}}},
                                          {"from", {{"id", 8}, {"is_bot", false}, {"first_name", "Ann"}}},
                                          {"text", "prompt " + std::to_string(n)}});
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
            ASSERT_TRUE(telegram.wait_for_calls("getUpdates", 4));
        } else if (moment == Moment::ReplyAnswered) {
            telegram.hold_send_message();
            page.send("send_channel_message", {{"channelId", "tg"}, {"chatId", "tg:77"}, {"text", "a reply"}});
            ASSERT_TRUE(telegram.wait_for_calls("sendMessage", 1));
        }

        const pid_t pid = backend->pid();
        std::thread answer;
        if (moment == Moment::ReplyAnswered) {
            // The answer comes a little after the signal, later in each round, over the app's way out.
            answer = std::thread([&telegram, delay = std::chrono::milliseconds(round / 3)] {
                std::this_thread::sleep_for(delay);
                telegram.release_held_send();
            });
        }
        const int status = backend->stop();
        ended = true;
        if (sender.joinable()) sender.join();
        if (answer.joinable()) answer.join();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << pid << " ended with status " << status;
        EXPECT_EQ(sanitizer_reports(home.path()), "");
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace vt
