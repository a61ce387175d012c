// A real MCP client (the official TypeScript SDK) talking to the bot tool
// server over TCP with newline-delimited JSON. Usage: node sdk_client.mjs PORT UI_DIR BOT_ID
// Prints one JSON object with what the server answered.
import net from "node:net";
import { createRequire } from "node:module";
import path from "node:path";

const [port, uiDir] = process.argv.slice(2);
const require = createRequire(path.join(uiDir, "package.json"));
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");

// The SDK's transport contract over one TCP connection, one JSON text per line.
class TcpLineTransport {
  constructor(port) {
    this.port = Number(port);
    this.buffer = "";
  }
  start() {
    return new Promise((resolve, reject) => {
      this.socket = net.connect({ host: "127.0.0.1", port: this.port }, resolve);
      this.socket.once("error", reject);
      this.socket.setEncoding("utf8");
      this.socket.on("data", (chunk) => {
        this.buffer += chunk;
        let at;
        while ((at = this.buffer.indexOf("\n")) >= 0) {
          const line = this.buffer.slice(0, at);
          this.buffer = this.buffer.slice(at + 1);
          if (line.trim()) this.onmessage?.(JSON.parse(line));
        }
      });
      this.socket.on("close", () => this.onclose?.());
    });
  }
  send(message) {
    return new Promise((resolve) => this.socket.write(JSON.stringify(message) + "\n", resolve));
  }
  close() {
    this.socket.end();
    return Promise.resolve();
  }
}

const client = new Client({ name: "vaxo-trel-test", version: "1.0.0" });
await client.connect(new TcpLineTransport(port));
const out = {
  server: client.getServerVersion(),
  tools: (await client.listTools()).tools.map((t) => t.name),
  stopped: await client.callTool({ name: "stop_bot", arguments: { bot_id: process.argv[4] } }),
  groups: await client.callTool({
    name: "set_sender_groups",
    arguments: { groups: [{ id: "Team", name: "Team", sender_identities: ["telegram:telegram-default:42"] }] },
  }),
  listed: await client.callTool({ name: "list_bots", arguments: {} }),
  unknown: await client.callTool({ name: "nope", arguments: {} }),
};
await client.close();
process.stdout.write(JSON.stringify(out) + "\n");
