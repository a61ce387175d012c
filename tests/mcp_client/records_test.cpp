/*
 * Checks how the MCP client's JSON records are read and written: tool definitions, tool results,
 * server configurations, JSON-RPC requests and single response lines. Each accepted case is read
 * with from_json or from_line, written back with to_json, and compared as an exact dump string, so
 * these expectations also fix key order and the defaults written for absent fields. Refused inputs
 * sit in per-test tables of input and exact error text, looped over with the input streamed into
 * the failure message. The response tests also cover duplicate keys inside a result: they are
 * recorded with their location and matched against record layouts by duplicate_in_records.
 */
#include "mcp_client/records.h"

#include <gtest/gtest.h>

namespace vt::mcp_client {
namespace {

// Shorthand so each case reads as a raw JSON literal; text that is not JSON is only tried through
// JsonRpcResponse::from_line, which reports it as a failed result.
Json parse(const char* text) { return Json::parse(text); }

// Absent description and schema are written as an empty string and null, and the camelCase
// inputSchema key is read into input_schema.
TEST(McpRecordsTest, ToolDefinitionsReadEitherSchemaKeyAndWriteOne) {
    auto bare = McpToolDef::from_json(parse(R"({"name":"t"})"));
    ASSERT_TRUE(bare.ok());
    // The written key order is name, description, input_schema whatever the input order, and
    // unknown keys such as extra never appear in the output.
    EXPECT_EQ(bare->to_json().dump(), R"({"name":"t","description":"","input_schema":null})");

    auto camel = McpToolDef::from_json(parse(R"({"inputSchema":{"type":"object"},"name":"t","extra":1})"));
    ASSERT_TRUE(camel.ok());
    EXPECT_EQ(camel->to_json().dump(), R"({"name":"t","description":"","input_schema":{"type":"object"}})");

    // A null description is refused rather than defaulted, input_schema and inputSchema together
    // collide as one field, and a bare string is refused as a whole record.
    struct Case {
        const char* json;
        const char* error;
    } refused[] = {
        {R"({"name":"t","description":null})", "invalid type: null, expected a string"},
        {R"({"name":"t","input_schema":{},"inputSchema":{}})", "duplicate field `input_schema`"},
        {R"({"description":"x"})", "missing field `name`"},
        {R"("t")", "invalid type: string \"t\", expected struct McpToolDef"},
    };
    for (const auto& c : refused) {
        auto r = McpToolDef::from_json(parse(c.json));
        ASSERT_FALSE(r.ok()) << c.json;
        EXPECT_EQ(r.error(), c.error) << c.json;
    }
    // One bad element fails the whole list.
    EXPECT_FALSE(tool_defs_from_json(parse(R"([{"name":"a"},{"name":"b","description":null}])")).ok());
    // tool_defs_from_json reads the array element by element and returns the full list only when
    // every element is accepted.
    EXPECT_EQ(tool_defs_from_json(parse(R"([{"name":"a"},{"name":"b"}])"))->size(), 2u);
}

// Content items keep only type and text: the image's data is dropped and its missing text is
// written as "", and isError comes back as is_error.
TEST(McpRecordsTest, ToolResults) {
    auto flagged =
        McpToolResult::from_json(parse(R"({"isError":true,"content":[{"type":"text","text":"x"},{"type":"image","data":"AAAA"}]})"));
    ASSERT_TRUE(flagged.ok());
    EXPECT_EQ(flagged->to_json().dump(), R"({"content":[{"type":"text","text":"x"},{"type":"image","text":""}],"is_error":true})");
    // With no isError given, is_error is written as false.
    EXPECT_EQ(McpToolResult::from_json(parse(R"({"content":[]})"))->to_json().dump(), R"({"content":[],"is_error":false})");

    // content is required, every item needs a type, null is refused where a boolean or string is
    // expected, and is_error with isError collide as one field.
    struct Case {
        const char* json;
        const char* error;
    } refused[] = {
        {R"({"content":[],"isError":null})", "invalid type: null, expected a boolean"},
        {R"({"isError":false})", "missing field `content`"},
        {R"({"content":[{"text":"x"}]})", "missing field `type`"},
        {R"({"content":[{"type":"text","text":null}]})", "invalid type: null, expected a string"},
        {R"({"content":[],"is_error":true,"isError":true})", "duplicate field `is_error`"},
    };
    for (const auto& c : refused) {
        auto r = McpToolResult::from_json(parse(c.json));
        ASSERT_FALSE(r.ok()) << c.json;
        EXPECT_EQ(r.error(), c.error) << c.json;
    }
}

// Absent cwd and install_path are written as null and absent env as an empty object; keys are
// written in one fixed order whatever the input order.
TEST(McpRecordsTest, ServerConfig) {
    auto minimal = McpServerConfig::from_json(parse(R"({"args":[],"command":"node","name":"N","id":"a"})"));
    ASSERT_TRUE(minimal.ok());
    EXPECT_EQ(minimal->to_json().dump(), R"({"id":"a","name":"N","command":"node","args":[],"cwd":null,"install_path":null,"env":{}})");

    auto full = McpServerConfig::from_json(
        parse(R"({"id":"a","name":"N","command":"c","args":["1"],"cwd":"/w","install_path":null,"env":{"K":"V"}})"));
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->to_json().dump(), R"({"id":"a","name":"N","command":"c","args":["1"],"cwd":"/w","install_path":null,"env":{"K":"V"}})");

    // A null env is refused rather than read as empty, and args items must be strings, not
    // numbers.
    struct Case {
        const char* json;
        const char* error;
    } refused[] = {
        {R"({"id":"a","name":"N"})", "missing field `command`"},
        {R"({"name":"N","command":"c","args":[]})", "missing field `id`"},
        {R"({"id":"a","name":"N","command":"c","args":[],"env":null})", "invalid type: null, expected a map"},
        {R"({"id":"a","name":"N","command":"c","args":[1]})", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : refused) {
        auto r = McpServerConfig::from_json(parse(c.json));
        ASSERT_FALSE(r.ok()) << c.json;
        EXPECT_EQ(r.error(), c.error) << c.json;
    }
}

// params is left out of the written request when it is nullopt, while an empty object is still
// written as "params":{}.
TEST(McpRecordsTest, RequestsLeaveOutAbsentParams) {
    EXPECT_EQ((JsonRpcRequest{4, "tools/list", std::nullopt}.to_json().dump()), R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})");
    EXPECT_EQ((JsonRpcRequest{5, "x", Json::object()}.to_json().dump()), R"({"jsonrpc":"2.0","id":5,"method":"x","params":{}})");
}

// A null result reads as no result at all, so has_value is false.
TEST(McpRecordsTest, ResponseLines) {
    auto ok = JsonRpcResponse::from_line(R"({"jsonrpc":"2.0","id":3,"result":null})");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->id, 3u);
    EXPECT_FALSE(ok->result.has_value());

    // The jsonrpc value is not required to be "2.0" here, and the error's data member is accepted
    // alongside code and message.
    auto err = JsonRpcResponse::from_line(R"({"jsonrpc":"x","id":1,"error":{"code":-1,"message":"m","data":{}}})");
    ASSERT_TRUE(err.ok());
    EXPECT_EQ(err->error->code, -1);
    EXPECT_EQ(err->error->message, "m");

    // Duplicates inside the result keep the line readable; they are kept,
    // located from the result, for the reader of the record it holds.
    auto nested = JsonRpcResponse::from_line(
        R"({"jsonrpc":"2.0","id":1,"result":{"a":1,"a":2,"tools":[{"name":"x"},{"name":"y","inputSchema":{"t":1,"t":2},"name":"z"}]}})");
    ASSERT_TRUE(nested.ok());
    // Inside the result the last value of a repeated key wins: "a" reads as 2.
    EXPECT_EQ((*nested->result)["a"], 2);
    // Three duplicates are recorded in the order met: "a" at the result's top, "t" inside
    // tools[1].inputSchema, and "name" in tools[1], whose location is ("tools", 1).
    ASSERT_EQ(nested->result_duplicates.size(), 3u);
    EXPECT_EQ(nested->result_duplicates[0].key, "a");
    EXPECT_EQ(nested->result_duplicates[1].key, "t");
    EXPECT_EQ(nested->result_duplicates[2].at(), (JsonLocation{std::string("tools"), std::size_t{1}}));
    // Against the tool-list layout only the repeated tool name counts; against the tool-result
    // layout the result object itself is the record, so "a" is reported.
    EXPECT_EQ(duplicate_in_records(nested->result_duplicates, kToolListRecords), "duplicate field `name`");
    EXPECT_EQ(duplicate_in_records(nested->result_duplicates, kToolResultRecords), "duplicate field `a`");
    auto schema_only =
        JsonRpcResponse::from_line(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"y","inputSchema":{"t":1,"t":2}}]}})");
    ASSERT_TRUE(schema_only.ok());
    // A duplicate only inside a tool's inputSchema belongs to no field of the tool-list records,
    // so nothing is reported.
    EXPECT_EQ(duplicate_in_records(schema_only->result_duplicates, kToolListRecords), std::nullopt);

    // The id must be a non-negative integer, an error needs a code, jsonrpc must be present, and
    // duplicates in the envelope or in the error object are refused, unlike those inside result.
    const char* unreadable[] = {
        R"({"jsonrpc":"2.0","id":"1","result":{}})",
        R"({"jsonrpc":"2.0","id":-1,"result":{}})",
        R"({"jsonrpc":"2.0","id":1.5,"result":{}})",
        R"({"jsonrpc":"2.0","id":1,"error":{"message":"m"}})",
        R"({"id":1,"result":{}})",
        R"({"jsonrpc":"2.0","id":1,"id":2})",
        R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"a","message":"b"}})",
        R"([1,2])",
        "not json",
    };
    for (const char* line : unreadable) EXPECT_FALSE(JsonRpcResponse::from_line(line).ok()) << line;
}

}  // namespace
}  // namespace vt::mcp_client
