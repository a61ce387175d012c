// Opens a conversation of three long Markdown replies (30,000, 40,000 and 50,000 characters),
// stored through the real app, in headless Chromium, the way ui_open_conversation.mjs opens
// its 5,000 messages. Reports, from the click on the sidebar row:
// - first paint: the first frame that shows the end of the last reply, rendered, in the list's view
//   (what the user sees of a conversation opened at its end);
// - complete: the first frame in which every block of every reply is rendered;
// - the main thread's tasks from the click until then (thread time and wall time, from a trace).
//   node bench/ui_open_long_replies.mjs   (VT_BINARY points at the built vaxo-trel)
import { finishFirstRun, invokeFromPage, launchBrowser, startBackend } from "../ui/e2e/harness.mjs";
import { startFakeOpenAI } from "../ui/fakes/providers.mjs";

const RUNS = Number(process.env.BENCH_RUNS ?? 5);
const REPLY_SIZES = [30000, 40000, 50000];

// A long reply of the kinds a coding answer holds: headings, prose with inline code and links,
// lists, fenced code, tables and quotes. Begins and ends with sentences the benchmark looks for.
const longReply = (n, size) => {
  const parts = [`Reply ${n} begins here.`];
  for (let i = 0; parts.join("\n\n").length < size - 200; i++) {
    switch (i % 6) {
      case 0:
        parts.push(`## Section ${n}.${i}: the \`parser\` and its cache`);
        break;
      case 1:
        parts.push(
          `The module **src/module_${i}.ts** keeps its state per line, so an edit re-reads only the lines it touched; ` +
            `the cache is cleared on reload and \`flush()\` runs once per frame. See [the notes](https://example.com/notes/${i}) ` +
            `for the reasons, and _the tests_ around it for the cases that matter most.`,
        );
        break;
      case 2:
        parts.push(
          `- the parser keeps its state per line (${i})\n- the cache is cleared on reload\n  - nested: \`reset()\` first\n- \`flush()\` runs once per frame`,
        );
        break;
      case 3:
        parts.push(
          "```ts\n" +
            `export const total${i} = (xs: number[]): number => xs.reduce((a, b) => a + b, 0);\n` +
            `for (const x of [1, 2, 3]) console.log(total${i}([x, x * 2]));\n` +
            `interface Entry${i} { name: string; size: number }\n` +
            "```",
        );
        break;
      case 4:
        parts.push(
          `| file | lines | state |\n|---|---:|---|\n| a_${i}.ts | ${i * 3} | done |\n| b_${i}.ts | ${i * 7} | open |`,
        );
        break;
      default:
        parts.push(
          `> Step ${i} changes nothing outside the module; 1. and 2. below stay as they were.\n\n1. read\n2. write`,
        );
    }
  }
  parts.push(`Reply ${n} ends here.`);
  return parts.join("\n\n");
};

const provider = await startFakeOpenAI({ models: ["fake-model"] });
const backend = await startBackend();
const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(backend.url);
  await finishFirstRun(page, `${provider.url}/v1`, "sk-bench");
  await page.getByText("What can I help you build?").waitFor();

  const db = await invokeFromPage(page, "plugin:sql|load", { db: "sqlite:vaxo-trel.db" });
  await invokeFromPage(page, "plugin:sql|execute", {
    db,
    query: "INSERT INTO conversations (id, title) VALUES ($1, $2)",
    values: ["bench-long", "Long replies"],
  });
  let characters = 0;
  for (const [i, size] of REPLY_SIZES.entries()) {
    const reply = longReply(i + 1, size);
    characters += reply.length;
    await invokeFromPage(page, "plugin:sql|execute", {
      db,
      query:
        "INSERT INTO messages (id, conversation_id, role, content, tool_calls, sequence) VALUES ($1, $2, $3, $4, NULL, $5), ($6, $7, $8, $9, NULL, $10)",
      values: [
        `long-q${i}`,
        "bench-long",
        "user",
        `Question ${i + 1}: explain the module in depth.`,
        2 * i,
        `long-a${i}`,
        "bench-long",
        "assistant",
        reply,
        2 * i + 1,
      ],
    });
  }

  const runs = [];
  for (let run = 0; run < RUNS; run++) {
    // A fresh page each time: the app as it starts, with nothing of the conversation in memory.
    await page.reload();
    const row = page.getByTestId("conversation-row").filter({ hasText: "Long replies" });
    await row.waitFor();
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
    await row.evaluate((el) => {
      performance.mark("open");
      window.__openStart = performance.now();
      el.click();
    });
    // Checked once per frame; each figure is taken after the frame that shows it.
    const figures = await page.evaluate(
      (count) =>
        new Promise((resolve) => {
          let first = null;
          const rendered = (text) =>
            [...document.querySelectorAll("[data-testid=message-list] .ui-chat-markdown")].find((el) =>
              el.textContent.includes(text),
            );
          const check = () => {
            const list = document.querySelector("[data-testid=message-list]");
            if (first === null && list) {
              const end = rendered(`Reply ${count} ends here.`);
              const view = list.getBoundingClientRect();
              const box = end?.getBoundingClientRect();
              if (box && box.bottom <= view.bottom + 1 && box.bottom >= view.top)
                first = performance.now() - window.__openStart;
            }
            const all = Array.from({ length: count }, (_, i) => i + 1).every(
              (n) => rendered(`Reply ${n} begins here.`) && rendered(`Reply ${n} ends here.`),
            );
            const whole =
              all && !list.textContent.includes("Loading message…") && !list.querySelector("[data-pending-blocks]");
            if (first !== null && whole) {
              const complete = performance.now() - window.__openStart;
              requestAnimationFrame(() => setTimeout(() => resolve({ first, complete })));
            } else requestAnimationFrame(check);
          };
          check();
        }),
      REPLY_SIZES.length,
    );
    await cdp.send("Tracing.end");
    await traced;
    await cdp.detach();
    const main = events.find(
      (e) =>
        e.name === "thread_name" &&
        e.args?.name === "CrRendererMain" &&
        events.some((m) => m.pid === e.pid && m.name === "open"),
    );
    const start = events.find((e) => e.name === "open" && e.pid === main.pid).ts;
    const tasks = events.filter(
      (e) => e.pid === main.pid && e.tid === main.tid && e.ph === "X" && e.name === "RunTask" && e.ts + e.dur >= start,
    );
    if (process.env.BENCH_DETAIL) {
      // What the long tasks spent their time on: the direct work inside each, by event name.
      for (const task of tasks.filter((t) => (t.tdur ?? t.dur) / 1000 > 50)) {
        const inside = events.filter(
          (e) =>
            e.pid === main.pid &&
            e.tid === main.tid &&
            e.ph === "X" &&
            e !== task &&
            e.ts >= task.ts &&
            e.ts + e.dur <= task.ts + task.dur,
        );
        const by = {};
        for (const e of inside)
          if (
            [
              "FunctionCall",
              "Layout",
              "UpdateLayoutTree",
              "Paint",
              "PrePaint",
              "Layerize",
              "EvaluateScript",
              "v8.compile",
              "TimerFire",
              "FireAnimationFrame",
              "RunMicrotasks",
              "EventDispatch",
              "HitTest",
              "ParseHTML",
              "MajorGC",
              "MinorGC",
              "V8.GC_SCAVENGER",
              "IntersectionObserverController::computeIntersections",
              "ResizeObserverController::DeliverObservations",
            ].includes(e.name)
          )
            by[e.name] = (by[e.name] ?? 0) + (e.tdur ?? e.dur) / 1000;
        console.log(
          `    task at ${((task.ts - start) / 1000).toFixed(0)} ms: ${((task.tdur ?? task.dur) / 1000).toFixed(0)} ms thread; ${Object.entries(
            by,
          )
            .map(([k, v]) => `${k} ${v.toFixed(0)}`)
            .join(", ")}`,
        );
      }
    }
    const longest = (pick) => Math.max(...tasks.map((t) => pick(t) / 1000));
    const over = (pick) => tasks.filter((t) => pick(t) / 1000 > 50).length;
    // The page's own work up to the first paint, apart from the time its thread waited for a core.
    const untilFirst = tasks
      .filter((t) => t.ts < start + figures.first * 1000)
      .reduce((sum, t) => sum + (t.tdur ?? t.dur) / 1000, 0);
    runs.push({
      ...figures,
      untilFirst,
      threadLongest: longest((t) => t.tdur ?? t.dur),
      threadOver: over((t) => t.tdur ?? t.dur),
      wallLongest: longest((t) => t.dur),
      wallOver: over((t) => t.dur),
    });
  }
  const median = (key) => [...runs].map((r) => r[key]).sort((a, b) => a - b)[Math.floor(RUNS / 2)];
  const list = (key, digits = 0) => runs.map((r) => r[key].toFixed(digits)).join(", ");
  console.log(
    `open a conversation of ${REPLY_SIZES.length} long replies (${characters} characters), load average ${(
      await import("node:os")
    )
      .loadavg()
      .map((l) => l.toFixed(1))
      .join(" ")}:`,
  );
  console.log(
    `  first paint of the end: median ${median("first").toFixed(0)} ms (runs: ${list("first")} ms); goal < 300 ms`,
  );
  console.log(
    `  main-thread time up to the first paint: median ${median("untilFirst").toFixed(0)} ms (runs: ${list("untilFirst")} ms)`,
  );
  console.log(`  every block rendered: median ${median("complete").toFixed(0)} ms (runs: ${list("complete")} ms)`);
  console.log(
    `  longest task, thread time: median ${median("threadLongest").toFixed(1)} ms (runs: ${list("threadLongest", 1)} ms; tasks over 50 ms per run: ${list("threadOver")}); goal: none over 50 ms`,
  );
  console.log(
    `  longest task, wall time: median ${median("wallLongest").toFixed(1)} ms (runs: ${list("wallLongest", 1)} ms; tasks over 50 ms per run: ${list("wallOver")})`,
  );
} finally {
  await browser.close();
  await backend.stop();
  await provider.close();
}
