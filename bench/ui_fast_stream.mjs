// A fast stream: 20,000 text deltas (about 20,000 tokens) sent by the loopback provider as fast
// as the socket takes them, into the chat view of the real app in headless Chromium. Reports the
// time from the click on Send to the last piece reaching the page, and from there to the last
// piece on screen.
//   node bench/ui_fast_stream.mjs [runs] [characters] [piece]   (VT_BINARY points at the built vaxo-trel)
// A reply of other sizes: `characters` in all (80,000 by default), `piece` characters a delta (4).
// VT_PROFILE=1 adds the page's JavaScript profile (self time per function) of each run; VT_REOPEN=1
// opens the conversation again after the runs (see below).
import { chooseModel, finishFirstRun, launchBrowser, startBackend, titleReply } from "../ui/e2e/harness.mjs";
import { startFakeOpenAI } from "../ui/fakes/providers.mjs";

const RUNS = Number(process.argv[2] ?? 3);
const PIECE = Number(process.argv[4] ?? 4);
const DELTAS = Math.round(Number(process.argv[3] ?? 80000) / PIECE);
// Paragraphs of about 600 characters, words of a few letters: the shape of a long prose answer.
const words = Array.from({ length: (DELTAS * PIECE) / 8 }, (_, i) =>
  i % 75 === 74 ? `w${String(i).padStart(5, "0")}\n\n` : `w${String(i).padStart(5, "0")} `,
);
// Each run's reply ends in a word of its own, the one looked for on screen.
const textOf = (run) => words.join("").slice(0, DELTAS * PIECE - 7) + ` END${run}.`;

const provider = await startFakeOpenAI({
  models: ["fake-model"],
  respond: titleReply,
  chunkSizes: [4096],
});
const backend = await startBackend();
const browser = await launchBrowser();
try {
  const page = await browser.newPage({
    viewport: { width: 1280, height: 800 },
  });
  // The arrival of every body piece of the provider's answer, in the page's clock.
  await page.addInitScript(() => {
    window.__lastPiece = 0;
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      if (window.__sent && typeof data === "string") {
        const cmd = /"cmd":"([^"]+)"/.exec(data)?.[1];
        if (cmd) (window.__log ??= []).push([Math.round(performance.now() - window.__sent), cmd]);
      }
      return send.call(this, data);
    };
    const add = WebSocket.prototype.addEventListener;
    WebSocket.prototype.addEventListener = function (type, listener, options) {
      if (type !== "message") return add.call(this, type, listener, options);
      return add.call(
        this,
        type,
        (event) => {
          if (typeof event.data === "string" && event.data.includes('"data":"')) {
            window.__lastPiece = performance.now();
            window.__pieces = (window.__pieces ?? 0) + 1;
            window.__bytes = (window.__bytes ?? 0) + event.data.length;
            (window.__log ??= []).push([Math.round(performance.now() - window.__sent), event.data.length]);
          }
          listener(event);
        },
        options,
      );
    };
  });
  await page.goto(backend.url);
  await finishFirstRun(page, `${provider.url}/v1`, "sk-bench");
  await chooseModel(page, "fake-model");
  // The same reply read straight from the provider, for the time it takes to arrive.
  const direct = async () => {
    provider.enqueue({ text: textOf(0), pieceSize: PIECE });
    const began = Date.now();
    const response = await fetch(`${provider.url}/v1/chat/completions`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({
        model: "fake-model",
        stream: true,
        messages: [{ role: "user", content: "x" }],
      }),
    });
    let bytes = 0;
    for await (const part of response.body) bytes += part.length;
    return { ms: Date.now() - began, bytes };
  };
  const results = [];
  for (let run = 0; run < RUNS; run++) {
    const read = await direct();
    console.log(`  read directly: ${read.bytes} bytes in ${read.ms} ms`);
    provider.enqueue({ text: textOf(run + 1), pieceSize: PIECE });
    await page.getByLabel("Message").fill(`Write a long answer ${run}`);
    // Watches every frame for the last word, from the click on.
    await page.evaluate(
      (word) => {
        window.__shown = 0;
        window.__settled = 0;
        window.__lastPiece = 0;
        window.__sent = performance.now();
        window.__log = [];
        const look = () => {
          const list = document.querySelector("[data-testid=message-list]");
          const md = list?.querySelectorAll(".ui-chat-markdown");
          const lastMd = md && md[md.length - 1];
          if (!window.__shown && lastMd && (lastMd.lastElementChild?.textContent ?? "").includes(word))
            window.__shown = performance.now();
          // The first frame once the reply has ended: its final drawing is done.
          const state = document.querySelector("[data-testid=assistant-state]")?.getAttribute("aria-label");
          if (window.__shown && state === "Ready") {
            window.__settled = performance.now();
            return;
          }
          requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
      },
      `END${run + 1}.`,
    );
    const cdp = process.env.VT_PROFILE ? await page.context().newCDPSession(page) : null;
    if (cdp) {
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
      await cdp.send("Profiler.start");
    }
    await page.getByRole("button", { name: "Send" }).click();
    await page.waitForFunction(() => window.__shown > 0, null, {
      polling: 500,
      timeout: 300000,
    });
    if (cdp) {
      const { profile } = await cdp.send("Profiler.stop");
      const self = new Map();
      const byId = new Map(profile.nodes.map((n) => [n.id, n]));
      const dt = profile.timeDeltas;
      profile.samples.forEach((id, i) => {
        const n = byId.get(id);
        const key = `${n.callFrame.functionName || "(anon)"} ${n.callFrame.url.split("/").pop()}:${n.callFrame.lineNumber}`;
        self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0) / 1000);
      });
      for (const [k, v] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25))
        console.log(`    ${v.toFixed(0)} ms ${k}`);
    }
    // VT_TIMELINE=1: every call of the page and the size of every body piece, in ms after Send.
    if (process.env.VT_TIMELINE)
      console.log(await page.evaluate(() => `  calls and answers: ${JSON.stringify(window.__log)}`));
    const { sent, arrived, shown } = await page.evaluate(() => ({
      sent: window.__sent,
      arrived: window.__lastPiece,
      shown: window.__shown,
    }));
    results.push({
      arrival: arrived - sent,
      shown: shown - sent,
      lag: shown - arrived,
    });
    console.log(
      `  run ${run + 1}: last piece reached the page ${(arrived - sent).toFixed(0)} ms after Send, ` +
        `on screen ${(shown - sent).toFixed(0)} ms after Send (${(shown - arrived).toFixed(0)} ms after its arrival)`,
    );
    await page.waitForFunction(() => window.__settled > 0, null, {
      polling: 500,
      timeout: 120000,
    });
    const settled = await page.evaluate(() => window.__settled - window.__sent);
    results.at(-1).settled = settled;
    console.log(`  the finished reply drawn ${settled.toFixed(0)} ms after Send`);
  }
  // VT_REOPEN=1: the conversation opened again after a reload, as after a restart of the app: the
  // time from the click on its sidebar row to the last reply's end on screen, and until every
  // block of every reply is drawn.
  if (process.env.VT_REOPEN) {
    await page.reload();
    const row = page.getByTestId("conversation-row").first();
    await row.waitFor();
    const began = Date.now();
    await row.click();
    await page.waitForFunction(
      (word) =>
        [...document.querySelectorAll("[data-testid=message-list] .ui-chat-markdown")]
          .at(-1)
          ?.textContent.includes(word),
      `END${RUNS}.`,
      { polling: 100, timeout: 600000 },
    );
    const shown = Date.now() - began;
    await page.waitForFunction(() => !document.querySelector("[data-pending-blocks]"), null, {
      polling: 200,
      timeout: 1800000,
    });
    console.log(
      `  opened again: the end on screen ${shown} ms after the click, every block drawn ${Date.now() - began} ms after it`,
    );
  }
  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  console.log(
    `${DELTAS} deltas of ${PIECE} characters, ${RUNS} runs: median arrival ${median(results.map((r) => r.arrival)).toFixed(0)} ms, ` +
      `median on screen ${median(results.map((r) => r.shown)).toFixed(0)} ms after Send, ` +
      `the finished reply drawn ${median(results.map((r) => r.settled)).toFixed(0)} ms after Send; goal: on screen within 2,000 ms of arrival`,
  );
} finally {
  await browser.close();
  await backend.stop();
  await provider.close();
}
