// A user with months of history: thousands of conversations in the sidebar, and a command whose
// output filled its tool card. The walks check what the user sees, not how long it takes.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import {
  assert,
  assertEqual,
  invokeFromPage,
  pageAfterFirstRun,
  shot,
  titleReply,
  until,
  walkFailure,
} from "./harness.mjs";
import { startFakeOpenAI } from "../fakes/providers.mjs";

const CONVERSATIONS = 3000;

// The first 100 KB of `seq 1 300000`, as a turn's stored output is cut.
const seqOutput = () => {
  const lines = [];
  let size = 0;
  for (let n = 1; size + String(n).length + 1 <= 100 * 1024; n++) {
    lines.push(String(n));
    size += String(n).length + 1;
  }
  return lines.join("\n");
};

// `count` conversations, one an hour back from an hour ago, and one just now whose turn ran `seq`.
const fillDatabase = async (page, count, output) => {
  const db = await invokeFromPage(page, "plugin:sql|load", { db: "sqlite:vaxo-trel.db" });
  const execute = (query, values = []) => invokeFromPage(page, "plugin:sql|execute", { db, query, values });
  await execute(
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1)
     INSERT INTO conversations (id, title, updated_at)
     SELECT 'old-' || i, 'Old conversation ' || i, datetime('now', '-' || i || ' hours') FROM n`,
    [count],
  );
  await execute("INSERT INTO conversations (id, title) VALUES ('seq-turn', 'Counting to 300000')");
  const calls = [
    { id: "call_seq", name: "bash", input: { command: "seq 1 300000" }, status: "completed", result: output },
  ];
  await execute(
    `INSERT INTO messages (id, conversation_id, role, content, tool_calls, sequence) VALUES
     ('seq-q', 'seq-turn', 'user', 'Count to 300000', NULL, 1),
     ('seq-a', 'seq-turn', 'assistant', 'Counted.', $1, 2)`,
    [JSON.stringify(calls)],
  );
};

// Notes, from before the page's scripts run, whether the sidebar ever said it held no conversations.
const watchForEmptyList = () => {
  window.__saidEmpty = false;
  new MutationObserver(() => {
    if (document.body?.innerText.includes("No conversations")) window.__saidEmpty = true;
  }).observe(document, { subtree: true, childList: true, characterData: true });
};

export const tests = [
  {
    name: "3,000 conversations: the first rows show without 'No conversations' first, only rows in view are drawn, the search finds one deep in the list, the last can be scrolled to; a 100 KB command output opens and its end can be scrolled to",
    run: async ({ browser, startBackend }) => {
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply });
      const backend = await startBackend();
      const workspace = join(backend.home, "project");
      mkdirSync(workspace, { recursive: true });
      const { page, errors, close } = await pageAfterFirstRun(browser, backend, provider, workspace);
      try {
        const output = seqOutput();
        const lastLine = output.slice(output.lastIndexOf("\n") + 1);
        await fillDatabase(page, CONVERSATIONS, output);

        // A new start with the full database: a loading state, then rows; never an empty list.
        await page.addInitScript(watchForEmptyList);
        await page.reload();
        const rows = page.getByTestId("conversation-row");
        await rows.first().waitFor({ timeout: 30000 });
        assertEqual(await rows.first().getAttribute("title"), "Counting to 300000", "the newest conversation first");
        assertEqual(await page.evaluate(() => window.__saidEmpty), false, "'No conversations' shown before the list");
        const drawn = await rows.count();
        assert(drawn > 10 && drawn < 200, `only the rows in view are drawn (${drawn} of ${CONVERSATIONS + 1})`);
        await shot(page, "sidebar-3000-conversations");

        // Each row says its place among all of them, also those not read yet.
        const firstItem = page.locator('[role=listitem][aria-posinset="1"]');
        assertEqual(await firstItem.getAttribute("aria-setsize"), String(CONVERSATIONS + 1), "the list's size");

        // The sidebar scrolled to its end again and again reads on to the oldest conversation.
        const list = page.getByTestId("conversation-list");
        const oldest = rows.and(page.getByTitle(`Old conversation ${CONVERSATIONS}`, { exact: true }));
        await until(
          "the oldest conversation drawn at the end of the list",
          async () => {
            await list.evaluate((el) => (el.scrollTop = el.scrollHeight));
            return (await oldest.count()) === 1;
          },
          { timeout: 60000 },
        );
        await list.evaluate((el) => (el.scrollTop = 0));

        // The search finds a conversation deep in the list, and only it.
        await page.getByRole("button", { name: "Search", exact: true }).click();
        await page.getByLabel("Search conversations").pressSequentially(`conversation ${CONVERSATIONS - 13}`);
        const found = rows.and(page.getByTitle(`Old conversation ${CONVERSATIONS - 13}`, { exact: true }));
        await found.waitFor();
        await until("the search to leave one row", async () => (await rows.count()) === 1);
        assertEqual(
          await page.getByTestId("search-matches").textContent(),
          "1 conversation matches",
          "the matches announced",
        );
        await page.getByLabel("Search conversations").press("Escape");
        await rows.nth(5).waitFor();

        // The turn whose command printed 100 KB: its card opens on the first lines, and the end is
        // reached from the keyboard.
        await rows.first().click();
        const card = page.getByTestId("tool-call-card");
        await card.getByText("$ seq 1 300000").click();
        const box = card.getByTestId("tool-output");
        await box.waitFor();
        assert((await box.textContent()).startsWith("1\n2\n3\n"), "the output starts with its first lines");
        assert((await box.textContent()).length < 10000, "only the output's lines in view are drawn");
        await box.focus();
        await page.keyboard.press("End");
        await until(`the output's last line (${lastLine}) in view`, () =>
          box.evaluate((el, last) => {
            const text = el.textContent;
            if (!text.endsWith(`\n${last}`)) return false;
            return Math.abs(el.scrollHeight - el.clientHeight - el.scrollTop) <= 1;
          }, lastLine),
        );
        await shot(page, "tool-output-100kb-end");
        assertEqual(errors, [], "page errors");
      } catch (error) {
        throw await walkFailure(error, { page, backend, name: "long-lists-failure" });
      } finally {
        await close();
      }
    },
  },
];
