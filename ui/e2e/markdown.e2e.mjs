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
];
