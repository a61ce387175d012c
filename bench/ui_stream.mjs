// Streams a 20,000-token reply in 2,000 chunks into the chat view of the real
// app in headless Chromium and reports the page's main-thread time per chunk.
//   node bench/ui_stream.mjs   (VT_BINARY points at the built vaxo-trel)
import { launchBrowser, startBackend } from "../ui/e2e/harness.mjs";
import { startFakeProvider, textReply } from "../ui/e2e/fakeProvider.mjs";

const CHUNKS = 2000;
const line = (i) => (i % 12 === 11 ? "\n\n" : "") + `Word ${String(i).padStart(4, "0")} of the answer, with **bold** and \`code\`. `;
const text = Array.from({ length: CHUNKS }, (_, i) => line(i).padEnd(48).slice(0, 48)).join("");

const provider = await startFakeProvider([textReply(text, 48)]);
const backend = await startBackend();
const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(backend.url);
  await page.getByRole("button", { name: "Get Started" }).click();
  await page.getByRole("button", { name: /OpenAI Compatible/ }).click();
  await page.getByLabel("Endpoint").fill(provider.url);
  await page.getByLabel("API key").fill("sk-bench");
  await page.getByRole("button", { name: "Connect", exact: true }).click();
  await page.getByRole("button", { name: "Continue" }).click();
  await page.getByRole("button", { name: "Skip this step" }).click();
  await page.getByRole("button", { name: "Let's Go" }).click();
  const picker = page.getByLabel("Model");
  const option = picker.locator("option", { hasText: "fake-model" });
  await option.waitFor({ state: "attached" });
  await picker.selectOption(await option.getAttribute("value"));
  await page.getByLabel("Message").fill("Write a long answer");

  await page.evaluate(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => window.__longTasks.push(...list.getEntries().map((e) => e.duration))).observe({ type: "longtask" });
  });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const taskTime = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;
  const before = await taskTime();
  await page.getByRole("button", { name: "Send" }).click();
  // Polled cheaply and rarely, so the measurement is not the test driver's own DOM search.
  const done = () =>
    document.querySelector("[data-testid=assistant-state]")?.getAttribute("aria-label") === "Ready" &&
    (document.querySelector("[data-testid=message-list]")?.textContent ?? "").includes("Word 1999");
  await page.waitForFunction(done, null, { polling: 500, timeout: 120000 });
  const after = await taskTime();
  const longTasks = await page.evaluate(() => window.__longTasks);
  const perChunk = ((after - before) * 1000) / CHUNKS;
  console.log(
    `chat view streaming ${CHUNKS} chunks: main-thread ${perChunk.toFixed(2)} ms per chunk (mean); ` +
      `long tasks ${longTasks.length} (${longTasks.map((d) => d.toFixed(0)).join(", ")} ms); goal median < 2 ms, no task > 50 ms`,
  );
} finally {
  await browser.close();
  await backend.stop();
  await provider.close();
}
