// Streams a 20,000-token reply in 2,000 chunks into the chat view of the real app in
// headless Chromium and reports the page's main-thread time per chunk.
//   node bench/ui_stream.mjs   (VT_BINARY points at the built vaxo-trel)
// The fake provider sends one chunk every 5 ms (far faster than a model writes). A
// trace of the page attributes every main-thread task to the body chunk that arrived
// last before it; the median, 90th percentile and the longest tasks come from that. Each
// figure is given in the thread's CPU time (what the page itself spent; on a busy machine
// the wall time also holds the time the thread waited for a core) and in wall time.
import { chooseModel, finishFirstRun, launchBrowser, startBackend, titleReply } from "../ui/e2e/harness.mjs";
import { startFakeOpenAI } from "../ui/fakes/providers.mjs";

const CHUNKS = 2000;
const line = (i) =>
  (i % 12 === 11 ? "\n\n" : "") + `Word ${String(i).padStart(4, "0")} of the answer, with **bold** and \`code\`. `;
const text = Array.from({ length: CHUNKS }, (_, i) => line(i).padEnd(48).slice(0, 48)).join("");

const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply, eventDelayMs: 5 });
provider.enqueue({ text, pieceSize: 48 });
const backend = await startBackend();
const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  // Marks the arrival of every IPC message, so tasks can be attributed to the chunk before them.
  await page.addInitScript(() => {
    const add = WebSocket.prototype.addEventListener;
    WebSocket.prototype.addEventListener = function (type, listener, options) {
      if (type !== "message") return add.call(this, type, listener, options);
      return add.call(
        this,
        type,
        (event) => {
          if (window.__markChunks && typeof event.data === "string" && event.data.includes('"data":"'))
            performance.mark("chunk");
          listener(event);
        },
        options,
      );
    };
  });
  await page.goto(backend.url);
  await finishFirstRun(page, `${provider.url}/v1`, "sk-bench");
  await chooseModel(page, "fake-model");
  await page.getByLabel("Message").fill("Write a long answer");

  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on("Tracing.dataCollected", ({ value }) => events.push(...value));
  const traced = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
  await cdp.send("Tracing.start", {
    traceConfig: {
      includedCategories: [
        "disabled-by-default-devtools.timeline",
        "devtools.timeline",
        "blink.user_timing",
        "__metadata",
      ],
    },
    transferMode: "ReportEvents",
  });
  await page.evaluate(() => (window.__markChunks = true));
  await page.getByRole("button", { name: "Send" }).click();
  // Polled rarely, so the measurement is not the test driver's own DOM search.
  const done = () =>
    document.querySelector("[data-testid=assistant-state]")?.getAttribute("aria-label") === "Ready" &&
    (document.querySelector("[data-testid=message-list]")?.textContent ?? "").includes("Word 1999");
  await page.waitForFunction(done, null, { polling: 1000, timeout: 180000 });
  await page.evaluate(() => (window.__markChunks = false));
  await cdp.send("Tracing.end");
  await traced;

  const main = events.find(
    (e) =>
      e.name === "thread_name" &&
      e.args?.name === "CrRendererMain" &&
      events.some((m) => m.pid === e.pid && m.name === "chunk"),
  );
  const onMain = (e) => e.pid === main.pid && e.tid === main.tid;
  const marks = events
    .filter((e) => e.name === "chunk" && e.pid === main.pid)
    .map((e) => e.ts)
    .sort((a, b) => a - b);
  const tasks = events
    .filter((e) => onMain(e) && e.ph === "X" && e.name === "RunTask" && e.ts >= marks[0])
    .sort((a, b) => a.ts - b.ts);
  const report = (label, duration) => {
    const perChunk = new Array(marks.length).fill(0);
    let k = 0;
    for (const task of tasks) {
      while (k + 1 < marks.length && marks[k + 1] <= task.ts) k++;
      perChunk[k] += duration(task) / 1000;
    }
    const sorted = [...perChunk].sort((a, b) => a - b);
    const pct = (p) => sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
    const total = perChunk.reduce((a, b) => a + b, 0);
    const longest = tasks.map((t) => duration(t) / 1000).sort((a, b) => b - a);
    const long = longest.filter((d) => d > 50);
    console.log(
      `  ${label}: per body chunk median ${pct(50).toFixed(2)} ms, p90 ${pct(90).toFixed(2)} ms, p99 ${pct(99).toFixed(2)} ms, ` +
        `mean per model chunk ${(total / CHUNKS).toFixed(2)} ms; tasks over 50 ms: ${long.length}` +
        `${long.length ? ` (${long.map((d) => d.toFixed(0)).join(", ")} ms)` : ""}, longest ${longest[0].toFixed(1)} ms`,
    );
  };
  console.log(
    `chat view streaming ${CHUNKS} model chunks, ${marks.length} body chunks reached the page; goal median < 2 ms, no task > 50 ms`,
  );
  report("thread time", (t) => t.tdur ?? t.dur);
  report("wall time", (t) => t.dur);
} finally {
  await browser.close();
  await backend.stop();
  await provider.close();
}
