// A user with months of history, in headless Chromium: a database of N conversations of 10
// messages each (3,000 make about 33 MB) and one turn whose command printed 100 KB (`seq 1 300000`
// cut), measured side by side with a small database in the same run. For each size, over fresh
// page loads:
// - first row: from the answer of the conversation list's SELECT reaching the page to the frame
//   after the first sidebar row entered it; whether "No conversations" was ever shown;
// - the longest task of the page's thread up to that frame;
// - a key in the sidebar's search: from the key's input event to the frame after its matches are
//   drawn (nine keys; a list that marks whose matches it shows is waited for, else the next frame);
// - opening the 100 KB tool output card: from the click to the frame after its output is in;
// - the page's memory after a forced garbage collection (JS heap) and its element count.
//   VT_BINARY=build/vaxo-trel node bench/ui_long_lists.mjs [RUNS] [SIZES, e.g. 30,3000]
import { loadavg } from "node:os";
import { finishFirstRun, invokeFromPage, launchBrowser, startBackend } from "../ui/e2e/harness.mjs";
import { startFakeOpenAI } from "../ui/fakes/providers.mjs";

const RUNS = Number(process.argv[2] ?? 5);
const SIZES = (process.argv[3] ?? "30,3000").split(",").map(Number);
const SEARCH = "sation 29";

const seqOutput = () => {
  const lines = [];
  let size = 0;
  for (let n = 1; size + String(n).length + 1 <= 100 * 1024; n++) {
    lines.push(String(n));
    size += String(n).length + 1;
  }
  return lines.join("\n");
};

const fill = async (page, count) => {
  const db = await invokeFromPage(page, "plugin:sql|load", {
    db: "sqlite:vaxo-trel.db",
  });
  const execute = (query, values = []) => invokeFromPage(page, "plugin:sql|execute", { db, query, values });
  await execute(
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1)
     INSERT INTO conversations (id, title, updated_at)
     SELECT 'c-' || i, 'Conversation ' || i, datetime('now', '-' || i || ' hours') FROM n`,
    [count],
  );
  // Ten messages each, about 1.1 KB of text apiece.
  await execute(
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1),
       m(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM m WHERE j < 10)
     INSERT INTO messages (id, conversation_id, role, content, sequence)
     SELECT 'm-' || i || '-' || j, 'c-' || i, CASE j % 2 WHEN 1 THEN 'user' ELSE 'assistant' END,
            printf('%.*c', 1100, 'w'), j FROM n, m`,
    [count],
  );
  await execute("INSERT INTO conversations (id, title) VALUES ('seq-turn', 'Counting to 300000')");
  const calls = [
    {
      id: "call_seq",
      name: "bash",
      input: { command: "seq 1 300000" },
      status: "completed",
      result: seqOutput(),
    },
  ];
  await execute(
    `INSERT INTO messages (id, conversation_id, role, content, tool_calls, sequence) VALUES
     ('seq-q', 'seq-turn', 'user', 'Count to 300000', NULL, 1),
     ('seq-a', 'seq-turn', 'assistant', 'Counted.', $1, 2)`,
    [JSON.stringify(calls)],
  );
  const [{ pages, size }] = await invokeFromPage(page, "plugin:sql|select", {
    db,
    query: "SELECT page_count AS pages, page_size AS size FROM pragma_page_count(), pragma_page_size()",
    values: [],
  });
  return pages * size;
};

// Runs in the page before its scripts: when the list's answer came, when the first row was drawn.
const watch = () => {
  const seen = (window.__seen = { saidEmpty: false, longest: 0 });
  const NativeSocket = window.WebSocket;
  window.WebSocket = class extends NativeSocket {
    constructor(...args) {
      super(...args);
      const asked = new Map();
      const send = this.send.bind(this);
      this.send = (text) => {
        const message = JSON.parse(text);
        asked.set(message.id, String(message.args?.query ?? ""));
        send(text);
      };
      this.addEventListener("message", (event) => {
        const what = asked.get(JSON.parse(event.data).id);
        if (what && /FROM conversations ORDER BY updated_at/.test(what)) seen.listRead ??= performance.now();
      });
    }
  };
  new MutationObserver(() => {
    if (document.body?.innerText.includes("No conversations")) seen.saidEmpty = true;
    if (seen.rowText || !document.querySelector("[data-testid=conversation-row]")) return;
    seen.rowText = performance.now();
    requestAnimationFrame(() => setTimeout(() => (seen.firstRow = performance.now())));
  }).observe(document, { subtree: true, childList: true, characterData: true });
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries())
      if (seen.firstRow === undefined) seen.longest = Math.max(seen.longest, entry.duration);
  }).observe({ type: "longtask", buffered: true });
};

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const fmt = (values, digits = 0) => values.map((v) => v.toFixed(digits)).join(", ");

const provider = await startFakeOpenAI({ models: ["fake-model"] });
const browser = await launchBrowser();
console.log(
  `load average at start: ${loadavg()
    .map((l) => l.toFixed(1))
    .join(" ")}`,
);
try {
  for (const count of SIZES) {
    const backend = await startBackend();
    try {
      const page = await browser.newPage({
        viewport: { width: 1280, height: 800 },
      });
      await page.goto(backend.url);
      await finishFirstRun(page, `${provider.url}/v1`, "sk-bench");
      await page.getByText("What can I help you build?").waitFor();
      const bytes = await fill(page, count);
      await page.addInitScript(watch);
      const runs = [];
      for (let run = 0; run < RUNS; run++) {
        await page.reload();
        await page.waitForFunction(() => window.__seen?.firstRow !== undefined, null, { timeout: 120000 });
        const load = await page.evaluate(() => window.__seen);
        // Keys typed one at a time, each timed in the page from its input event to the next frame.
        await page.getByRole("button", { name: "Search", exact: true }).click();
        const field = page.getByLabel("Search conversations");
        await field.evaluate((el) => {
          window.__keys = [];
          const list = document.querySelector("[data-testid=conversation-list]");
          el.addEventListener("input", (event) => {
            const start = event.timeStamp;
            const text = el.value;
            const drawn = () =>
              !list.hasAttribute("data-results-for") || list.getAttribute("data-results-for") === text;
            const check = () => {
              if (drawn()) setTimeout(() => window.__keys.push(performance.now() - start));
              else requestAnimationFrame(check);
            };
            requestAnimationFrame(check);
          });
        });
        for (const key of SEARCH) {
          const before = await page.evaluate(() => window.__keys.length);
          await field.press(key);
          await page.waitForFunction((n) => window.__keys.length > n, before);
        }
        const keys = await page.evaluate(() => window.__keys);
        await field.press("Escape");
        // The 100 KB card: its conversation opened, then the card, timed from the click.
        await page.getByTestId("conversation-row").first().click();
        const summary = page.getByTestId("tool-call-card").getByText("$ seq 1 300000");
        await summary.waitFor();
        const card = await summary.evaluate(
          (el) =>
            new Promise((resolve) => {
              const box = el.closest("[data-testid=tool-call-card]");
              const start = performance.now();
              el.click();
              const check = () => {
                if (box.querySelector("pre"))
                  requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start)));
                else requestAnimationFrame(check);
              };
              check();
            }),
        );
        const cdp = await page.context().newCDPSession(page);
        await cdp.send("HeapProfiler.collectGarbage");
        await cdp.send("Performance.enable");
        const { metrics } = await cdp.send("Performance.getMetrics");
        await cdp.detach();
        const metric = (name) => metrics.find((m) => m.name === name)?.value ?? NaN;
        runs.push({
          firstRow: load.firstRow - load.listRead,
          fromStart: load.firstRow,
          longest: load.longest,
          saidEmpty: load.saidEmpty,
          key: Math.max(...keys),
          keyMedian: median(keys),
          card,
          heap: metric("JSHeapUsedSize") / 1048576,
          nodes: metric("Nodes"),
        });
      }
      const pick = (key) => runs.map((r) => r[key]);
      console.log(`${count} conversations (database ${(bytes / 1048576).toFixed(1)} MB), ${RUNS} page loads:`);
      console.log(
        `  first row after the list's answer: median ${median(pick("firstRow")).toFixed(0)} ms (runs: ${fmt(pick("firstRow"))}); goal < 300 ms`,
      );
      console.log(
        `  first row from navigation start: median ${median(pick("fromStart")).toFixed(0)} ms (runs: ${fmt(pick("fromStart"))})`,
      );
      console.log(
        `  longest task up to it: median ${median(pick("longest")).toFixed(0)} ms (runs: ${fmt(pick("longest"))})`,
      );
      console.log(
        `  "No conversations" shown before the rows: ${pick("saidEmpty").filter(Boolean).length} of ${RUNS} loads`,
      );
      console.log(
        `  search key to frame, slowest of ${SEARCH.length} keys: median ${median(pick("key")).toFixed(1)} ms (runs: ${fmt(pick("key"), 1)}; median key ${fmt(pick("keyMedian"), 1)}); goal < 50 ms`,
      );
      console.log(
        `  100 KB output card open: median ${median(pick("card")).toFixed(0)} ms (runs: ${fmt(pick("card"))}); goal < 200 ms`,
      );
      console.log(
        `  JS heap after GC: median ${median(pick("heap")).toFixed(1)} MB (runs: ${fmt(pick("heap"), 1)}); elements ${fmt(pick("nodes"))}`,
      );
      await page.close();
    } finally {
      await backend.stop();
    }
  }
} finally {
  await browser.close();
  await provider.close();
}
console.log(
  `load average at end: ${loadavg()
    .map((l) => l.toFixed(1))
    .join(" ")}`,
);
