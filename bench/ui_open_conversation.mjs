// Opens a conversation of 5,000 messages, stored through the real app, in headless
// Chromium and reports the time from the click on its sidebar row to the first
// paint of the visible messages.
//   node bench/ui_open_conversation.mjs   (VT_BINARY points at the built vaxo-trel)
import { finishFirstRun, invokeFromPage, launchBrowser, startBackend } from "../ui/e2e/harness.mjs";
import { startFakeOpenAI } from "../ui/fakes/providers.mjs";

const MESSAGES = 5000;
const RUNS = 5;
const BATCH = 250;

// Replies of the kinds a coding chat holds: prose, lists, code, and tool calls.
const assistantText = (i) =>
  [
    `Step ${i}: I looked at **src/module_${i % 97}.ts** and the tests around it.`,
    i % 3 === 0
      ? "- the parser keeps its state per line\n- the cache is cleared on reload\n- `flush()` runs once per frame"
      : "",
    i % 4 === 1
      ? "```ts\nexport const total = (xs: number[]) => xs.reduce((a, b) => a + b, 0);\nconsole.log(total([1, 2, 3]));\n```"
      : "",
    `That settles item ${i}; the next change is smaller. See [the notes](https://example.com/notes/${i}).`,
  ]
    .filter(Boolean)
    .join("\n\n");
const toolCalls = (i) =>
  i % 5 === 0
    ? JSON.stringify([
        {
          id: `call_${i}`,
          name: "bash",
          input: { command: `ls src/${i}` },
          status: "completed",
          result: `a.ts\nb.ts\n`,
        },
      ])
    : null;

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
    values: ["bench-5000", "Five thousand messages"],
  });
  for (let start = 0; start < MESSAGES; start += BATCH) {
    const rows = [];
    const values = [];
    for (let i = start; i < Math.min(start + BATCH, MESSAGES); i++) {
      const user = i % 2 === 0;
      values.push(
        `bench-m${i}`,
        "bench-5000",
        user ? "user" : "assistant",
        user ? `Question ${i}: what does part ${i} do?` : assistantText(i),
        user ? null : toolCalls(i),
        i,
      );
      const n = values.length;
      rows.push(`($${n - 5}, $${n - 4}, $${n - 3}, $${n - 2}, $${n - 1}, $${n})`);
    }
    await invokeFromPage(page, "plugin:sql|execute", {
      db,
      query: `INSERT INTO messages (id, conversation_id, role, content, tool_calls, sequence) VALUES ${rows.join(", ")}`,
      values,
    });
  }

  const timings = [];
  for (let run = 0; run < RUNS; run++) {
    // A fresh page each time: the app as it starts, with nothing of the conversation in memory.
    await page.reload();
    const row = page.getByTestId("conversation-row").filter({ hasText: "Five thousand messages" });
    await row.waitFor();
    await row.evaluate((el) => {
      window.__openStart = performance.now();
      el.click();
    });
    // Done when the last message is on screen with its rendered text, after the frame that shows it.
    const elapsed = await page.evaluate(
      (lastText) =>
        new Promise((resolve) => {
          const check = () => {
            const list = document.querySelector("[data-testid=message-list]");
            const text = list?.textContent ?? "";
            if (text.includes(lastText) && !text.includes("Loading message…")) {
              requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - window.__openStart)));
            } else requestAnimationFrame(check);
          };
          check();
        }),
      "That settles item 4999",
    );
    timings.push(elapsed);
  }
  timings.sort((a, b) => a - b);
  console.log(
    `open a conversation of ${MESSAGES} messages: median ${timings[Math.floor(RUNS / 2)].toFixed(0)} ms ` +
      `(runs: ${timings.map((t) => t.toFixed(0)).join(", ")} ms); goal < 300 ms to the first paint of the visible messages`,
  );
} finally {
  await browser.close();
  await backend.stop();
  await provider.close();
}
