// The first run of the app in headless Chromium: a fresh home and configuration folder (no
// database yet) each time, and the page's milestones from its navigation start: its first
// paint, its first contentful paint, the database opened (the last schema version recorded),
// start-up's decision (its last call before the first-run wizard) and the wizard on screen
// (the frame after its welcome text entered the page). Builds given after the first are run
// in turns with it, so a change of load on the machine touches them alike.
//   VT_BINARY=build/vaxo-trel node bench/ui_first_paint.mjs [RUNS] [OTHER_BINARY...]
import { loadavg } from "node:os";
import { launchBrowser, startBackend } from "../ui/e2e/harness.mjs";

const runs = Number(process.argv[2] ?? 15);
const binaries = [process.env.VT_BINARY ?? "build/vaxo-trel", ...process.argv.slice(3)];
const MILESTONES = {
  firstPaint: "first paint",
  firstContentfulPaint: "first contentful paint",
  firstCall: "first call sent (socket open)",
  databaseOpened: "database opened",
  decided: "start-up decided",
  wizard: "wizard on screen",
};

// Runs in the page before its own scripts: notes when each milestone passes.
const watch = () => {
  const seen = (window.__milestones = {});
  const NativeSocket = window.WebSocket;
  window.WebSocket = class extends NativeSocket {
    constructor(...args) {
      super(...args);
      const asked = new Map();
      const send = this.send.bind(this);
      this.send = (text) => {
        const message = JSON.parse(text);
        if (message.cmd === "plugin:sql|load") seen.firstCall ??= performance.now();
        asked.set(message.id, message.cmd === "plugin:sql|execute" ? String(message.args.query) : message.cmd);
        send(text);
      };
      this.addEventListener("message", (event) => {
        const what = asked.get(JSON.parse(event.data).id);
        if (what?.startsWith("INSERT INTO _migrations")) seen.databaseOpened = performance.now();
        // The mount allow-list is the last push before the decision; one settings read follows it.
        if (what === "set_mount_allowlist") seen.allowlistPushed = true;
        else if (seen.allowlistPushed && !seen.decided && what === "plugin:sql|select")
          seen.decided = performance.now();
      });
    }
  };
  new MutationObserver(() => {
    if (seen.wizardText || !document.body?.innerText.includes("Welcome to VaxoTrel")) return;
    seen.wizardText = performance.now();
    requestAnimationFrame(() => setTimeout(() => (seen.wizard = performance.now())));
  }).observe(document, { subtree: true, childList: true, characterData: true });
};

const browser = await launchBrowser();
const results = new Map(binaries.map((b) => [b, []]));
console.log(
  `load average at start: ${loadavg()
    .map((l) => l.toFixed(1))
    .join(" ")}`,
);
try {
  for (let run = 0; run < runs; run++) {
    for (const binary of binaries) {
      process.env.VT_BINARY = binary;
      const backend = await startBackend();
      // A new context each time: no storage or cache of an earlier run.
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      try {
        const page = await context.newPage();
        await page.addInitScript(watch);
        await page.goto(backend.url);
        await page.waitForFunction(() => window.__milestones.wizard !== undefined, null, { timeout: 30000 });
        // Paint entries are queued to observers a little after the frame.
        await page.waitForFunction(() => performance.getEntriesByName("first-contentful-paint").length > 0);
        results.get(binary).push(
          await page.evaluate(() => ({
            ...window.__milestones,
            firstPaint: performance.getEntriesByName("first-paint")[0]?.startTime,
            firstContentfulPaint: performance.getEntriesByName("first-contentful-paint")[0]?.startTime,
          })),
        );
      } finally {
        await context.close();
        await backend.stop();
      }
    }
  }
} finally {
  await browser.close();
}

const median = (values) => {
  const sorted = values.filter((v) => typeof v === "number").sort((a, b) => a - b);
  if (sorted.length === 0) return "-";
  const mid = Math.floor(sorted.length / 2);
  return Math.round(sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2);
};
console.log(
  `load average at end: ${loadavg()
    .map((l) => l.toFixed(1))
    .join(" ")}`,
);
console.log(`milliseconds from the page's navigation start, median of ${runs} first runs (range):`);
for (const [binary, rows] of results) {
  console.log(binary);
  for (const [key, label] of Object.entries(MILESTONES)) {
    const values = rows.map((r) => r[key]).filter((v) => typeof v === "number");
    const range = values.length ? `${Math.round(Math.min(...values))}–${Math.round(Math.max(...values))}` : "-";
    console.log(`  ${label.padEnd(32)} ${String(median(values)).padStart(5)} ms  (${range})`);
  }
  const empty = rows.map((r) => r.firstContentfulPaint - r.firstPaint);
  console.log(`  ${"empty page (first paint to FCP)".padEnd(32)} ${String(median(empty)).padStart(5)} ms`);
}
