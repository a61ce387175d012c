// A Markdown reply streamed in small pieces into the chat view of the real app.
import { assert, assertEqual, chooseModel, finishFirstRun, shot, titleReply } from "./harness.mjs";
import { startFakeOpenAI } from "../fakes/providers.mjs";

const reply = [
  "Here is the plan, see [the guide][guide] for details.",
  "",
  "| Step | Owner | State |",
  "| :--- | :---: | ---: |",
  "| Build | CI | ~~failed~~ passed |",
  "| Review | Ana | open |",
  "",
  "- [x] write the parser",
  "- [ ] add the tests",
  "",
  "1. Prepare",
  "",
  "   The first step needs a clean tree.",
  "   - fetch",
  "   - rebase",
  "",
  "2. Ship",
  "",
  "> Quoted note",
  "> > with a nested quote",
  "",
  "[guide]: https://example.com/guide",
].join("\n");

export const tests = [
  {
    name: "a streamed Markdown reply shows tables, task lists, strikethrough, reference links and nested lists",
    run: async ({ browser, startBackend }) => {
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply, eventDelayMs: 5 });
      // Pieces of 7 characters cut blocks, the table and the definition mid-line.
      provider.enqueue({ text: reply, pieceSize: 7 });
      const backend = await startBackend();
      const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e)));
      try {
        await page.goto(backend.url);
        await finishFirstRun(page, `${provider.url}/v1`);
        await chooseModel(page, "fake-model");
        await page.getByLabel("Message").fill("Show me the plan");
        await page.getByRole("button", { name: "Send" }).click();
        // The reply has ended: the last message no longer streams and the assistant is ready.
        const ended = () => {
          const view = [...document.querySelectorAll(".ui-chat-markdown")].at(-1);
          const state = document.querySelector("[data-testid=assistant-state]")?.getAttribute("aria-label");
          return (
            view &&
            !view.hasAttribute("data-streaming") &&
            view.textContent.includes("nested quote") &&
            state === "Ready"
          );
        };
        await page.waitForFunction(ended, null, { timeout: 30000 });
        const view = page.locator(".ui-chat-markdown").last();

        assertEqual(await view.locator("a").getAttribute("href"), "https://example.com/guide", "reference link");
        assert(!(await view.textContent()).includes("[guide]"), "no literal reference or definition");
        assertEqual(await view.locator("table th").allTextContents(), ["Step", "Owner", "State"], "table header");
        assertEqual(await view.locator("table tbody tr").count(), 2, "table rows");
        assertEqual(await view.locator("del").textContent(), "failed", "strikethrough");
        const border = await view
          .locator("table td")
          .first()
          .evaluate((td) => getComputedStyle(td).borderTopStyle);
        assertEqual(border, "solid", "table cells are styled");
        const boxes = view.locator(".task-list-item input[type=checkbox]");
        assertEqual(await boxes.count(), 2, "task list boxes");
        assertEqual(await boxes.first().isChecked(), true, "done task checked");
        // The continuation paragraph and the nested list stay inside the first item.
        const first = view.locator("ol > li").first();
        assert(
          (await first.locator("p").allTextContents()).includes("The first step needs a clean tree."),
          "continuation paragraph in its item",
        );
        assertEqual(await first.locator("ul > li").allTextContents(), ["fetch", "rebase"], "nested list in its item");
        assertEqual(
          await view.locator("blockquote blockquote").textContent(),
          "\nwith a nested quote\n",
          "nested quote",
        );
        await shot(page, "chat-markdown");
        assertEqual(errors, [], "page errors");
      } finally {
        await page.close();
        await backend.stop();
        await provider.close();
      }
    },
  },
  {
    name: "a wide Markdown table in a small window scrolls within its own box, its rows one line tall",
    run: async ({ browser, startBackend }) => {
      const columns = Array.from({ length: 8 }, (_, i) => i + 1);
      const wide = [
        `| ${columns.map((i) => `Column heading ${i}`).join(" | ")} |`,
        `| ${columns.map(() => "---").join(" | ")} |`,
        `| ${columns.map((i) => `value ${i} in a few words`).join(" | ")} |`,
      ].join("\n");
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply });
      provider.enqueue({ text: wide });
      const backend = await startBackend();
      const page = await browser.newPage({ viewport: { width: 800, height: 600 } });
      try {
        await page.goto(backend.url);
        await finishFirstRun(page, `${provider.url}/v1`);
        await chooseModel(page, "fake-model");
        await page.getByLabel("Message").fill("Show the table");
        await page.getByRole("button", { name: "Send" }).click();
        const box = page.locator(".ui-chat-markdown .md-table").last();
        await box.locator("tbody tr").waitFor();
        const sizes = await box.evaluate((el) => ({
          box: el.clientWidth,
          content: el.scrollWidth,
          row: el.querySelector("tbody tr").getBoundingClientRect().height,
          line: parseFloat(getComputedStyle(el.querySelector("td")).lineHeight),
          page: document.documentElement.scrollWidth,
        }));
        assert(sizes.content > sizes.box, `the table is wider than its box: ${JSON.stringify(sizes)}`);
        assert(sizes.row < sizes.line * 2, `a row stays one line tall: ${JSON.stringify(sizes)}`);
        assertEqual(sizes.page, 800, "the window itself does not scroll sideways");
        await box.evaluate((el) => el.scrollBy(200, 0));
        assert((await box.evaluate((el) => el.scrollLeft)) > 0, "the box scrolls");
        await shot(page, "chat-markdown-wide-table");
      } finally {
        await page.close();
        await backend.stop();
        await provider.close();
      }
    },
  },
];
