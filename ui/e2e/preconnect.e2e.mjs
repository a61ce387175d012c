// Idle connections from the user's own browser: any web page can re-add
// `<link rel=preconnect>` in a loop, and the browser then keeps sockets open to
// the app's listeners that never carry a byte. The app's page and a bot tool
// client must still get through while such a page runs.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { chromium } from "playwright-core";
import { assert, shot, until } from "./harness.mjs";
import { TcpLineTransport } from "../../tests/mcp_server/tcp_line_transport.mjs";

// Host names the browser resolves to the loopback address: each is a socket group
// of its own, so the page holds one idle connection per name and port.
const NAMES = 72;
// Both listeners serve this many connections at once.
const PLACES = 64;
// "Gets through" means within this, however loaded the machine.
const DEADLINE = 60000;

const freePort = () =>
  new Promise((resolve) => {
    const server = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

// Connections to `port` in the established state, counted from the connecting side.
const establishedTo = (port) =>
  ["/proc/net/tcp", "/proc/net/tcp6"]
    .flatMap((file) => readFileSync(file, "utf8").split("\n").slice(1))
    .map((line) => line.trim().split(/\s+/))
    .filter((f) => f.length > 3 && f[3] === "01" && parseInt(f[2].split(":")[1], 16) === port).length;

const withinDeadline = (what, promise) =>
  Promise.race([
    promise,
    new Promise((_, reject) => setTimeout(() => reject(new Error(`${what} did not get through`)), DEADLINE).unref()),
  ]);

// A real MCP client: connects, initialises and lists the tools.
const mcpClient = async (port) => {
  const client = new Client({ name: "preconnect-walk", version: "1.0.0" });
  await withinDeadline("a bot tool client's initialize", client.connect(new TcpLineTransport(port)));
  const tools = (await withinDeadline("a bot tool client's tools/list", client.listTools())).tools.map((t) => t.name);
  assert(tools.includes("list_bots"), `the tool server lists its tools: ${tools}`);
  return client;
};

export const tests = [
  {
    name: "a page preconnecting in a loop to both listeners keeps neither the app's page nor a bot tool client out",
    run: async ({ browser, startBackend }) => {
      const toolPort = await freePort();
      const backend = await startBackend({ env: { VT_MCP_SERVER_PORT: String(toolPort) } });
      const pagePort = Number(new URL(backend.url).port);
      const names = Array.from({ length: NAMES }, (_, i) => `idle${i}.preconnect.test`);
      // The user's browser, where another site's page runs beside the app: a profile
      // of its own, as the browser makes no preconnects for a private window.
      const profile = mkdtempSync(join(tmpdir(), "vt-e2e-profile-"));
      const usersBrowser = await chromium.launchPersistentContext(profile, {
        executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium",
        headless: true,
        args: ["--no-sandbox", "--disable-gpu", "--host-resolver-rules=MAP *.preconnect.test 127.0.0.1"],
      });
      const clients = [];
      const appPage = await browser.newPage();
      try {
        const site = await usersBrowser.newPage();
        await site.setContent("<title>Another site</title>");
        await site.evaluate(
          ({ names, ports }) => {
            const again = () => {
              document.querySelectorAll("link[rel=preconnect]").forEach((link) => link.remove());
              for (const name of names) {
                for (const port of ports) {
                  const link = document.createElement("link");
                  link.rel = "preconnect";
                  link.href = `http://${name}:${port}`;
                  document.head.append(link);
                }
              }
            };
            again();
            setInterval(again, 250);
          },
          { names, ports: [toolPort, pagePort] },
        );
        // The page's idle connections fill every place of both listeners first.
        await until(
          () =>
            `${PLACES} idle connections to each listener (tool server ${establishedTo(toolPort)}, page ${establishedTo(pagePort)})`,
          () => establishedTo(toolPort) >= PLACES && establishedTo(pagePort) >= PLACES,
          { timeout: DEADLINE },
        );

        const first = await mcpClient(toolPort);
        clients.push(first);
        await withinDeadline("the app's page", appPage.goto(backend.url));
        await appPage.getByText("Welcome to VaxoTrel").waitFor({ timeout: DEADLINE });
        await shot(appPage, "preconnect-app-page");

        // Past the listeners' first-request deadline, with the loop still running: the
        // first client keeps its connection while idle, a new one still comes in, and
        // the page reloads.
        // What is tested here is time itself: the first client stays idle for longer than the
        // listeners give a connection to begin (10 s), which no event of the app marks. The checks
        // after it are positive, so a slower machine only makes the idle time longer.
        const idleFor = 12000;
        await new Promise((resolve) => setTimeout(resolve, idleFor));
        await until(
          () => `the preconnects to fill the tool server again (${establishedTo(toolPort)})`,
          () => establishedTo(toolPort) >= PLACES,
          { timeout: DEADLINE },
        );
        const tools = await withinDeadline("the idle client's next call", first.listTools());
        assert(tools.tools.length > 0, "the client that had begun is still served");
        clients.push(await mcpClient(toolPort));
        await withinDeadline("the app's page, reloaded", appPage.reload());
        await appPage.getByText("Welcome to VaxoTrel").waitFor({ timeout: DEADLINE });
      } finally {
        await Promise.all(clients.map((c) => c.close()));
        await appPage.close();
        await usersBrowser.close();
        rmSync(profile, { recursive: true, force: true });
        await backend.stop();
      }
    },
  },
];
