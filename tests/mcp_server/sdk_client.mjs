// A real MCP client (the official TypeScript SDK) talking to the bot tool
// server over TCP with newline-delimited JSON. Usage: node sdk_client.mjs PORT UI_DIR BOT_ID
// Prints one JSON object with what the server answered.
import { createRequire } from "node:module";
import path from "node:path";
import { TcpLineTransport } from "./tcp_line_transport.mjs";

const [port, uiDir] = process.argv.slice(2);
const require = createRequire(path.join(uiDir, "package.json"));
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");

const client = new Client({ name: "vaxo-trel-test", version: "1.0.0" });
await client.connect(new TcpLineTransport(port));
const out = {
  server: client.getServerVersion(),
  tools: (await client.listTools()).tools.map((t) => t.name),
  stopped: await client.callTool({
    name: "stop_bot",
    arguments: { bot_id: process.argv[4] },
  }),
  groups: await client.callTool({
    name: "set_sender_groups",
    arguments: {
      groups: [
        {
          id: "Team",
          name: "Team",
          sender_identities: ["telegram:telegram-default:42"],
        },
      ],
    },
  }),
  listed: await client.callTool({ name: "list_bots", arguments: {} }),
  unknown: await client.callTool({ name: "nope", arguments: {} }),
};
await client.close();
process.stdout.write(JSON.stringify(out) + "\n");
