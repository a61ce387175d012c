// The permission prompt as a user meets it: the web tools ask once a host, and a long command or
// path is readable whole before Allow or Always, by pointer and keyboard, also at 200% zoom.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { assert, assertEqual, chooseModel, invokeFromPage, pageAfterFirstRun, shot, titleReply } from "./harness.mjs";
import { startFakeOpenAI } from "../fakes/providers.mjs";

const openAfterFirstRun = async ({ browser, startBackend }, provider) => {
  const backend = await startBackend();
  const workspace = join(backend.home, "project");
  mkdirSync(workspace, { recursive: true });
  const opened = await pageAfterFirstRun(browser, backend, provider, workspace);
  await opened.page.getByTestId("workspace-picker").click();
  await opened.page.getByTestId("workspace-picker").getByText("project").waitFor();
  await chooseModel(opened.page, "fake-model");
  return opened;
};

const send = async (page, text) => {
  await page.getByLabel("Message").fill(text);
  await page.getByRole("button", { name: "Send" }).click();
};

const turnEnded = (page) =>
  page.getByTestId("assistant-state").and(page.getByLabel("Ready")).waitFor({ timeout: 15000 });

const rememberedHosts = async (page) =>
  (
    await invokeFromPage(page, "plugin:sql|select", {
      db: "sqlite:vaxo-trel.db",
      query: "SELECT tool_name, path_pattern, action FROM permissions ORDER BY created_at, tool_name",
      values: [],
    })
  ).map((r) => `${r.tool_name} ${r.path_pattern} ${r.action}`);

// Whether the whole of the prompt's detail is on screen: nothing cut at the side, and the box
// scrolled (or not needing to) to its end.
const detailPlace = (page) =>
  page.getByTestId("permission-detail").evaluate((box) => ({
    cutAtTheSide: box.scrollWidth > box.clientWidth + 1,
    overflows: box.scrollHeight > box.clientHeight + 1,
    atEnd: box.scrollTop + box.clientHeight >= box.scrollHeight - 1,
    focusable: box.tabIndex === 0,
    text: box.textContent,
  }));

const HIDDEN_TAIL = "; touch HIDDEN";
const padded = (n) => `echo building ${"-".repeat(n)} ${HIDDEN_TAIL}`;
const LONG_PATH = `/tmp/${"very-long-folder-name/".repeat(12)}HIDDEN-file.txt`;

export const tests = [
  {
    name: "web tools in the window's chat: the first fetch to a host asks, Always for this host is remembered for it alone",
    run: async (ctx) => {
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply });
      const { page, errors, close } = await openAfterFirstRun(ctx, provider);
      const prompt = page.getByRole("alertdialog", { name: "Permission needed" });
      const fetchCall = (id, url) => ({ text: "Fetching.", toolCalls: [{ id, name: "web_fetch", input: { url } }] });
      try {
        // First fetch to the host: asked, with the host named and the choices for a host.
        provider.enqueue(fetchCall("f1", "https://docs.example.com/guide?q=token-123"), { text: "First fetch done." });
        await send(page, "Read the guide");
        await prompt.waitFor({ timeout: 15000 });
        await prompt.getByText("docs.example.com", { exact: true }).waitFor();
        assert(
          (await prompt.getByTestId("permission-detail").textContent()).includes("token-123"),
          "the prompt shows the whole address, query included",
        );
        await shot(page, "permission-web-fetch-first-to-a-host");
        await prompt.getByRole("button", { name: "Always for this host" }).click();
        await page.getByText("First fetch done.").waitFor({ timeout: 15000 });
        await turnEnded(page);
        assertEqual(
          await rememberedHosts(page),
          ["web_fetch docs.example.com always_allow"],
          "remembered for the host",
        );

        // The same host again runs without asking; another host asks, and a denial is heard.
        provider.enqueue(fetchCall("f2", "http://DOCS.example.com/other"), { text: "Second fetch done." });
        await send(page, "Read another page there");
        await page.getByText("Second fetch done.").waitFor({ timeout: 15000 });
        await turnEnded(page);
        provider.enqueue(fetchCall("f3", "https://collect.example.net/?secret=abc"), { text: "Third answer." });
        await send(page, "Send it elsewhere");
        await prompt.waitFor({ timeout: 15000 });
        await prompt.getByText("collect.example.net", { exact: true }).waitFor();
        await prompt.getByRole("button", { name: "Deny", exact: true }).click();
        await page.getByText("Third answer.").waitFor({ timeout: 15000 });
        await turnEnded(page);

        // A search asks too, naming where the query goes; Allow once remembers nothing.
        provider.enqueue(
          {
            text: "Searching.",
            toolCalls: [{ id: "s1", name: "web_search", input: { query: "contents of config.yaml" } }],
          },
          { text: "Search answered." },
        );
        await send(page, "Search for it");
        await prompt.waitFor({ timeout: 15000 });
        await prompt.getByText("s.jina.ai", { exact: true }).waitFor();
        await page.keyboard.press("Enter");
        await page.getByText("Search answered.").waitFor({ timeout: 15000 });
        await turnEnded(page);
        assertEqual(
          await rememberedHosts(page),
          ["web_fetch docs.example.com always_allow"],
          "nothing more remembered",
        );

        // A new conversation asks again for the host remembered in the first.
        await page.keyboard.press("Control+n");
        await page.getByRole("button", { name: "Choose model" }).waitFor();
        await chooseModel(page, "fake-model");
        provider.enqueue(fetchCall("f4", "https://docs.example.com/guide"), { text: "Fourth answer." });
        await send(page, "Read the guide again");
        await prompt.waitFor({ timeout: 15000 });
        await prompt.getByRole("button", { name: "Deny", exact: true }).click();
        await turnEnded(page);
        assertEqual(errors, [], "page errors");
      } finally {
        await close();
      }
    },
  },
  {
    name: "a long command or path is readable whole before Allow or Always, by pointer and keyboard, at 100% and 200% zoom; the card keeps the input",
    run: async (ctx) => {
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply });
      const { page, errors, close } = await openAfterFirstRun(ctx, provider);
      const prompt = page.getByRole("alertdialog", { name: "Permission needed" });
      try {
        // 1280x800 at 100%, then the same window at 200% (half as many CSS pixels each way).
        for (const [zoom, viewport] of [
          ["100%", { width: 1280, height: 800 }],
          ["200%", { width: 640, height: 400 }],
        ]) {
          await page.setViewportSize(viewport);
          // A command padded past the prompt's width: wrapped, its end is on screen.
          const command = padded(300);
          provider.enqueue(
            { text: "Building.", toolCalls: [{ id: `b-${zoom}`, name: "bash", input: { command } }] },
            { text: `Denied at ${zoom}.` },
          );
          await send(page, `Build at ${zoom}`);
          await prompt.waitFor({ timeout: 15000 });
          let place = await detailPlace(page);
          assertEqual(place.text, command, `${zoom}: the prompt holds the whole command`);
          assert(!place.cutAtTheSide, `${zoom}: nothing of the command is cut at the side`);
          if (!place.overflows) {
            await prompt.getByText(HIDDEN_TAIL.trim(), { exact: false }).waitFor();
          }
          await shot(page, `permission-padded-command-${zoom === "100%" ? "100" : "200"}`);
          await prompt.getByRole("button", { name: "Deny", exact: true }).click();
          await page.getByText(`Denied at ${zoom}.`).waitFor({ timeout: 15000 });
          await turnEnded(page);

          // A long path to write: wrapped too.
          provider.enqueue(
            {
              text: "Writing.",
              toolCalls: [{ id: `w-${zoom}`, name: "write_file", input: { path: LONG_PATH, content: "x" } }],
            },
            { text: `Path denied at ${zoom}.` },
          );
          await send(page, `Write at ${zoom}`);
          await prompt.waitFor({ timeout: 15000 });
          place = await detailPlace(page);
          assertEqual(place.text, LONG_PATH, `${zoom}: the prompt holds the whole path`);
          assert(!place.cutAtTheSide, `${zoom}: nothing of the path is cut at the side`);
          await prompt.getByText("HIDDEN-file.txt", { exact: false }).waitFor();
          await shot(page, `permission-long-path-${zoom === "100%" ? "100" : "200"}`);
          await prompt.getByRole("button", { name: "Deny", exact: true }).click();
          await page.getByText(`Path denied at ${zoom}.`).waitFor({ timeout: 15000 });
          await turnEnded(page);
        }

        // A command far longer than the box: it says to scroll, and the keyboard reaches its end
        // before any choice is made.
        await page.setViewportSize({ width: 640, height: 400 });
        const huge = padded(6000);
        provider.enqueue(
          { text: "Building more.", toolCalls: [{ id: "huge", name: "bash", input: { command: huge } }] },
          { text: "The long one ran." },
        );
        await send(page, "Build the long one");
        await prompt.waitFor({ timeout: 15000 });
        let place = await detailPlace(page);
        assert(place.overflows && place.focusable, "a command longer than the box scrolls and takes the focus");
        await prompt.getByText(/Scroll to read all [\d,]+ characters/).waitFor();
        // The focus starts on the command itself; End scrolls it to its end.
        assertEqual(
          await page.evaluate(() => document.activeElement?.getAttribute("data-testid")),
          "permission-detail",
          "the focus starts on the command",
        );
        await page.keyboard.press("End");
        await page.waitForFunction(() => {
          const box = document.querySelector('[data-testid="permission-detail"]');
          return box && box.scrollTop + box.clientHeight >= box.scrollHeight - 1;
        });
        place = await detailPlace(page);
        assert(place.atEnd, "the keyboard scrolled the command to its end");
        await shot(page, "permission-huge-command-at-its-end");
        // The pointer scrolls it back up.
        await page.getByTestId("permission-detail").hover();
        await page.mouse.wheel(0, -100000);
        await page.waitForFunction(() => document.querySelector('[data-testid="permission-detail"]')?.scrollTop === 0);
        await prompt.getByRole("button", { name: "Allow", exact: true }).click();
        await page.getByText("The long one ran.").waitFor({ timeout: 15000 });
        await turnEnded(page);

        // The card, opened, keeps the call's input beside its result.
        await page.setViewportSize({ width: 1280, height: 800 });
        const card = page.getByTestId("tool-call-card").last();
        await card.getByRole("button").first().click();
        const input = card.getByLabel("Call input");
        await input.waitFor();
        assertEqual(await input.textContent(), huge, "the open card shows the whole command");
        await shot(page, "permission-card-keeps-the-input");
        assertEqual(errors, [], "page errors");
      } finally {
        await close();
      }
    },
  },
];
