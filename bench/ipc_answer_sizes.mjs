// Answers of growing size from the headless backend to a page in headless Chromium: a SELECT
// of one text of N bytes through the SQL plugin, called one after another on the page's own
// kind of WebSocket, timed in the page from the send to the answer. An answer that waits for
// the page's delayed acknowledgement shows as a fixed wait of tens of milliseconds above some size.
//   VT_BINARY=build/vaxo-trel node bench/ipc_answer_sizes.mjs [CALLS] [OTHER_BINARY...]
import { loadavg } from "node:os";
import { launchBrowser, startBackend } from "../ui/e2e/harness.mjs";

const CALLS = Number(process.argv[2] ?? 20);
const binaries = [process.env.VT_BINARY ?? "build/vaxo-trel", ...process.argv.slice(3)];
const SIZES = [1400, 3000, 4000, 6000, 10000, 30000, 100000, 150000];

const browser = await launchBrowser();
console.log(
  `load average at start: ${loadavg()
    .map((l) => l.toFixed(1))
    .join(" ")}`,
);
try {
  for (const binary of binaries) {
    process.env.VT_BINARY = binary;
    const backend = await startBackend();
    try {
      const page = await browser.newPage();
      await page.goto(backend.url);
      await page.getByText("Welcome to VaxoTrel").waitFor({ timeout: 30000 });
      const figures = await page.evaluate(
        ({ sizes, calls }) =>
          new Promise((resolve, reject) => {
            const token = sessionStorage.getItem("vaxotrel.ipc-token") ?? "";
            const socket = new WebSocket(`ws://${location.host}/ipc?token=${encodeURIComponent(token)}`);
            let id = 0;
            const waiting = new Map();
            socket.onmessage = (event) => {
              const message = JSON.parse(String(event.data));
              waiting.get(message.id)?.(message);
              waiting.delete(message.id);
            };
            socket.onerror = () => reject(new Error("IPC socket failed"));
            const call = (cmd, args) =>
              new Promise((done) => {
                id += 1;
                waiting.set(id, done);
                socket.send(JSON.stringify({ kind: "invoke", id, cmd, args }));
              });
            socket.onopen = async () => {
              const db = (await call("plugin:sql|load", { db: "sqlite:vaxo-trel.db" })).value;
              const out = {};
              for (const size of sizes) {
                const times = [];
                // One call first, unmeasured: the statement is prepared and the buffers grown.
                for (let i = 0; i <= calls; i++) {
                  const start = performance.now();
                  const answer = await call("plugin:sql|select", {
                    db,
                    query: "SELECT printf('%.*c', $1, 'x') AS text",
                    values: [size],
                  });
                  if (answer.value?.[0]?.text?.length !== size) throw new Error(`wrong answer for ${size}`);
                  if (i > 0) times.push(performance.now() - start);
                }
                times.sort((a, b) => a - b);
                out[size] = {
                  median: times[Math.floor(times.length / 2)],
                  max: times.at(-1),
                  over40: times.filter((t) => t > 40).length,
                };
              }
              socket.close();
              resolve(out);
            };
          }),
        { sizes: SIZES, calls: CALLS },
      );
      console.log(`${binary}: ${CALLS} calls per size`);
      for (const size of SIZES) {
        const { median, max, over40 } = figures[size];
        console.log(
          `  ${String(size).padStart(6)} bytes: median ${median.toFixed(2)} ms, slowest ${max.toFixed(2)} ms, calls over 40 ms: ${over40}`,
        );
      }
      await page.close();
    } finally {
      await backend.stop();
    }
  }
} finally {
  await browser.close();
}
console.log(
  `load average at end: ${loadavg()
    .map((l) => l.toFixed(1))
    .join(" ")}`,
);
