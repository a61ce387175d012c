// The official MCP TypeScript SDK's client against the bot tool server, for
// the protocol's edges. Usage: node sdk_protocol.mjs PORT UI_DIR MODE [TOKEN]
//   ping         sends a notification (which gets no answer), then pings
//   cancel       starts connect_telegram with TOKEN, cancels it, then pings
//   turned-away  connects while every place of the server is taken
// Prints one JSON object with what happened, errors the client reported included.
import { createRequire } from "node:module";
import path from "node:path";
import { TcpLineTransport } from "./tcp_line_transport.mjs";

const [port, uiDir, mode, token] = process.argv.slice(2);
const require = createRequire(path.join(uiDir, "package.json"));
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");

const client = new Client({ name: "vaxo-trel-test", version: "1.0.0" });
const errors = [];
client.onerror = (error) => errors.push(String(error?.message ?? error));
const out = { errors };
// Calls back once a tools/call request has been written to the server.
let onCallWritten = () => {};
const transport = new TcpLineTransport(port);
const send = transport.send.bind(transport);
transport.send = async (message, options) => {
  await send(message, options);
  if (message.method === "tools/call") onCallWritten();
};
try {
  await client.connect(transport);
  if (mode === "ping") {
    await client.notification({ method: "tools/list" });
    out.ping = await client.ping();
  } else if (mode === "cancel") {
    const controller = new AbortController();
    // The cancellation follows the request on the wire, so the server sees both.
    onCallWritten = () => controller.abort("changed my mind");
    const call = client.callTool({ name: "connect_telegram", arguments: { token } }, undefined, {
      signal: controller.signal,
    });
    out.call = await call.then(
      (result) => ({ result }),
      (error) => ({ error: String(error?.message ?? error) }),
    );
    out.ping = await client.ping();
    out.again = await client.ping();
  }
  await client.close();
} catch (error) {
  out.failed = String(error?.message ?? error);
}
process.stdout.write(JSON.stringify(out) + "\n");
