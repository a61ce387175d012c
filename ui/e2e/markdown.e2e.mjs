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
    name: "a long streamed reply is drawn in parts laid out exactly as one flat list of its blocks",
    run: async ({ browser, startBackend }) => {
      // About 300 blocks of the kinds a long answer holds: paragraphs after paragraphs, headings,
      // lists and code, cut by the parts wherever they fall.
      const long = Array.from({ length: 300 }, (_, i) =>
        i % 23 === 5
          ? `## Section ${i}`
          : i % 17 === 3
            ? `- item ${i}\n- and the next one`
            : i % 29 === 7
              ? "```sh\nmake\n\nmake test\n```"
              : `Paragraph ${i}: ${"words of a long answer ".repeat(8)}end.`,
      ).join("\n\n");
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply });
      provider.enqueue({ text: long, pieceSize: 200 });
      const backend = await startBackend();
      const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e)));
      try {
        await page.goto(backend.url);
        await finishFirstRun(page, `${provider.url}/v1`);
        await chooseModel(page, "fake-model");
        await page.getByLabel("Message").fill("Write a long answer");
        await page.getByRole("button", { name: "Send" }).click();
        await page.waitForFunction(
          () =>
            document.querySelector("[data-testid=assistant-state]")?.getAttribute("aria-label") === "Ready" &&
            [...document.querySelectorAll(".ui-chat-markdown")].at(-1)?.textContent.includes("Paragraph 299"),
          null,
          { timeout: 60000 },
        );
        // Every block's place in the message, against the same blocks as one flat list beside it.
        const checkLayout = async (when) => {
          const layout = await page.evaluate(() => {
            const view = [...document.querySelectorAll(".ui-chat-markdown")].at(-1);
            const parts = [...view.querySelectorAll(":scope > .md-part")];
            const skipped = parts.filter((p) => getComputedStyle(p).contentVisibility === "auto").length;
            // A part in view is laid out with the containment it has off view; all are shown here.
            for (const p of parts)
              Object.assign(p.style, { contentVisibility: "visible", contain: "layout style paint" });
            const flat = view.cloneNode(true);
            for (const p of flat.querySelectorAll(".md-part")) p.replaceWith(...p.childNodes);
            view.after(flat);
            const tops = (root, blocks) =>
              blocks.map((b) => Math.round(b.getBoundingClientRect().top - root.getBoundingClientRect().top));
            const parted = tops(view, [...view.querySelectorAll(":scope > .md-part > *, :scope > :not(.md-part)")]);
            const whole = tops(flat, [...flat.children]);
            const heights = [view.getBoundingClientRect().height, flat.getBoundingClientRect().height];
            flat.remove();
            for (const p of parts) Object.assign(p.style, { contentVisibility: "", contain: "" });
            return { parts: parts.length, skipped, parted, whole, heights };
          });
          assert(layout.parts >= 3, `${when}: the reply is drawn in parts: ${layout.parts}`);
          assertEqual(layout.skipped, layout.parts, `${when}: each part is laid out only near the view`);
          assertEqual(layout.parted, layout.whole, `${when}: each block stands where it stands in one flat list`);
          assertEqual(layout.heights[0], layout.heights[1], `${when}: the message is as tall as the flat list`);
        };
        await checkLayout("streamed");
        // Scrolled back to its start, the reply's first blocks are drawn.
        await page.getByText("Paragraph 0:", { exact: false }).scrollIntoViewIfNeeded();
        assert(await page.getByText("Paragraph 1:", { exact: false }).isVisible(), "the start is drawn");
        await shot(page, "chat-markdown-long-reply");
        // Opened again after a reload, the reply is drawn from its end up, in the same parts.
        await page.reload();
        await page.getByTestId("conversation-row").first().click();
        await page.waitForFunction(
          () => {
            const view = [...document.querySelectorAll(".ui-chat-markdown")].at(-1);
            return view?.textContent.includes("Paragraph 0:") && !view.hasAttribute("data-pending-blocks");
          },
          null,
          { timeout: 60000 },
        );
        await checkLayout("opened again");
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
