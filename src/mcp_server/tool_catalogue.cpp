/*
 * Builds the catalogue of tools that `get_tools` hands back for "tools/list": each entry is an
 * object with a name, a description and an input schema of type "object". Small helpers build the
 * property schemas, and a few shared ones keep the same wording in every tool that takes that
 * setting. Fixed tools are listed first. Then `channels::kPlatforms` is walked twice: once for a
 * connect tool per platform, and once for a setup tool per platform. Adding a platform there adds
 * both of its tools and extends every platform enum, with no change here.
 */
#include "mcp_server/tools.h"

namespace vt::mcp_server {

namespace {

// The "description" key appears only when one is passed. A null `description` leaves the key out
// instead of writing a null.
SortedJson prop(const char* type, const char* description = nullptr) {
    SortedJson p = {{"type", type}};
    if (description) p["description"] = description;
    return p;
}

// An array schema whose items are plain strings.
SortedJson string_list_prop(const std::string& description) {
    SortedJson p = prop("array", description.c_str());
    p["items"] = {{"type", "string"}};
    return p;
}

// A string schema that accepts only `values`, listed in the order given.
SortedJson enum_prop(std::initializer_list<const char*> values, const char* description) {
    SortedJson p = prop("string", description);
    p["enum"] = SortedJson::array();
    for (const char* v : values) p["enum"].push_back(v);
    return p;
}

// The accepted values are the `name` of each entry of `channels::kPlatforms`, in that table's
// order.
SortedJson platform_prop(const char* description) {
    SortedJson p = prop("string", description);
    p["enum"] = SortedJson::array();
    for (const auto& platform : channels::kPlatforms) p["enum"].push_back(platform.name);
    return p;
}

// These shared property schemas are used by both create_bot and every setup tool, so their texts
// cannot drift apart.
SortedJson workspace_path() { return prop("string", "Absolute path to the project workspace"); }
SortedJson shell_access() { return prop("boolean", "Allow terminal commands. Defaults to on for container bots and off for host bots."); }
SortedJson container_network() { return prop("boolean", "Allow network access for container bots. Defaults to false."); }
SortedJson web_access() {
    return prop("boolean", "Allow public web fetch and web search. Defaults to on for online container bots and off otherwise.");
}
SortedJson runtime(const char* description) { return enum_prop({"host", "container"}, description); }

// A null `properties` becomes an empty object. "required" is written only when `required` holds a
// value. An empty `Req{}` gives "required": [], as for create_bot, while `std::nullopt` leaves the
// key out, as for list_bots.
SortedJson schema(SortedJson properties, std::optional<std::vector<std::string>> required) {
    SortedJson s = {{"type", "object"}, {"properties", properties.is_null() ? SortedJson::object() : properties}};
    if (required) s["required"] = *required;
    return s;
}

// The tool's fields are "name", "description" and "inputSchema".
SortedJson tool(const std::string& name, const char* description, SortedJson input_schema) {
    return {{"name", name}, {"description", description}, {"inputSchema", std::move(input_schema)}};
}

}  // namespace

// Tools are appended in this order: the fixed bot tools, one connect tool per platform, the
// channel and sender-group tools, then one setup tool per platform.
Json get_tools() {
    using Req = std::vector<std::string>;
    SortedJson tools = SortedJson::array();

    tools.push_back(tool("list_bots", "List all active bots with their status, workspace, and channel bindings",
                         schema(SortedJson::object(), std::nullopt)));

    tools.push_back(tool("create_bot", "Create a new bot. Bind it to a channel so it responds to messages from that chat.",
                         schema({{"channel_chat_id", prop("string", "Channel-specific chat/channel ID (e.g. Discord channel ID)")},
                                 {"channel_id", prop("string",
                                                     "Connected channel instance ID when you have more than one account on "
                                                     "the same platform")},
                                 {"channel_platform", platform_prop("Channel to bind this bot to")},
                                 {"container_network_enabled", container_network()},
                                 {"runtime_id", runtime("Use tools on your machine or in a container")},
                                 {"sender_group_ids", string_list_prop("Optional sender groups allowed to trigger this bot. Defaults "
                                                                       "to the built-in Anyone group.")},
                                 {"shell_access_enabled", shell_access()},
                                 {"trigger_word", prop("string",
                                                       "Optional trigger phrase. If set, the bot only responds when that "
                                                       "phrase appears in the message.")},
                                 {"web_access_enabled", web_access()},
                                 {"workspace_path", workspace_path()}},
                                Req{})));

    tools.push_back(tool("stop_bot", "Stop an active bot", schema({{"bot_id", prop("string")}}, Req{"bot_id"})));

    tools.push_back(tool("enqueue_prompt", "Send a prompt to an active bot",
                         schema({{"bot_id", prop("string")}, {"prompt", prop("string")}}, Req{"bot_id", "prompt"})));

    // A platform with neither a token nor a trigger word gets an empty properties object and no
    // "required" key.
    for (const auto& platform : channels::kPlatforms) {
        SortedJson properties = SortedJson::object();
        if (platform.needs_token) properties["token"] = prop("string", platform.token_description);
        if (platform.takes_trigger_word)
            properties["trigger_word"] = prop("string", "Optional word that triggers the bot (e.g. 'hey bot')");
        // This stays empty unless the platform needs a token. In that case "token" is the only
        // required member.
        std::optional<std::vector<std::string>> required;
        if (platform.needs_token) required = Req{"token"};
        tools.push_back(tool(connect_tool_name(platform), platform.connect_description, schema(properties, required)));
    }

    tools.push_back(tool("disconnect_channel", "Disconnect a channel (stops the bot)", schema({{"id", prop("string")}}, Req{"id"})));

    tools.push_back(tool("get_channel_status", "Get the connection status of all channels or a specific channel",
                         schema({{"id", prop("string", "Optional \xE2\x80\x94 omit to get all")}}, std::nullopt)));

    // Each group is itself an object schema, used as the items of the "groups" array. Only "id" is
    // required, so name and sender identities may be left out.
    SortedJson group_item = schema({{"id", prop("string", "Stable internal group ID")},
                                    {"name", prop("string", "Optional display name")},
                                    {"sender_identities", string_list_prop("Exact sender identities in the format "
                                                                           "platform:channel_id:sender_id")}},
                                   Req{"id"});
    SortedJson groups = prop("array", "Complete list of sender groups to keep available.");
    groups["items"] = group_item;
    tools.push_back(tool("set_sender_groups", "Replace the reusable sender groups used by bots to decide who can message them.",
                         schema({{"groups", groups}}, Req{"groups"})));

    tools.push_back(tool("get_sender_groups", "Get the current reusable sender groups.", schema(SortedJson::object(), std::nullopt)));

    // This text replaces the create_bot wording for `runtime_id`, because setup tools state host
    // as their default.
    const char* setup_runtime = "Use tools on your machine or in a container (default: host)";
    for (const auto& platform : channels::kPlatforms) {
        // The chat member's key comes from the platform entry (`setup_chat_argument`), so its name
        // differs per platform.
        SortedJson properties = {{platform.setup_chat_argument, prop("string", platform.setup_chat_description)},
                                 {"container_network_enabled", container_network()},
                                 {"runtime_id", runtime(setup_runtime)},
                                 {"sender_ids", string_list_prop(std::string("Exact ") + platform.label +
                                                                 " sender IDs that should be allowed to use this bot. Omit to use the "
                                                                 "built-in Anyone group.")},
                                 {"shell_access_enabled", shell_access()},
                                 {"web_access_enabled", web_access()},
                                 {"workspace_path", workspace_path()}};
        // The token goes to the front when it is needed. The required list then reads "bot_token",
        // the platform's chat argument, "workspace_path". Without a token it is just the last two.
        Req required{platform.setup_chat_argument, "workspace_path"};
        if (platform.needs_token) {
            properties["bot_token"] = prop("string", platform.setup_token_description);
            required.insert(required.begin(), "bot_token");
        }
        if (platform.takes_trigger_word) properties["trigger_word"] = prop("string", "Optional trigger word");
        tools.push_back(tool(setup_tool_name(platform), platform.setup_description, schema(properties, required)));
    }

    // The list is wrapped as {"tools": [...]} and turned into a `Json` by `sorted`, as the
    // server's other replies are.
    return sorted(SortedJson{{"tools", std::move(tools)}});
}

}  // namespace vt::mcp_server
