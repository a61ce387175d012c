// Reading JSON from outside: one line of a bot tool server request whose
// arguments hold many keys (about 1 MB at 100,000 keys), read by the shared
// reader of outside JSON and, for comparison, by the library's own parser into
// the ordered JSON type, which searches the members linearly for every key.
// The tool server formerly read each line with such a search twice over (once
// to judge the connection's first line, once to handle it), and its duplicate
// check searched again.
//   bench_json_read [keys] [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "mcp_server/json_rpc.h"
#include "util/json_strict.h"

using namespace vt;

namespace {

double milliseconds(const std::function<void()>& run) {
    auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t keys = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"set_sender_groups","arguments":{)";
    for (std::size_t i = 0; i < keys; ++i) line += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    line += R"(,"0":1}}})";
    std::printf("one request line of %zu bytes with %zu keys in its arguments (one given twice)\n", line.size(), keys);

    std::vector<double> reader, request;
    for (int i = 0; i < rounds; ++i) {
        reader.push_back(milliseconds([&] {
            auto noted = parse_json_noting_duplicates(line);
            if (!noted || noted->duplicates.size() != 1) std::abort();
        }));
        request.push_back(milliseconds([&] {
            auto parsed = mcp_server::read_request(line);
            if (!parsed || parsed->duplicates.size() != 1) std::abort();
        }));
    }
    std::printf("shared reader:                         %9.1f ms (median of %d)\n", median(reader), rounds);
    std::printf("tool server request (read once):       %9.1f ms (median of %d)\n", median(request), rounds);
    double library = milliseconds([&] {
        Json value = Json::parse(line);
        if (!value.is_object()) std::abort();
    });
    std::printf("library parser into ordered JSON:      %9.1f ms (once)\n", library);
    return 0;
}
