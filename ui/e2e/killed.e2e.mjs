// The app killed in the middle of a reply: the open page says it stopped, an old tab after a
// restart says where the new address is, and the reply streamed so far is kept, marked.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import {
  assert,
  assertEqual,
  chooseModel,
  finishFirstRun,
  invokeFromPage,
  shot,
  titleReply,
  until,
  walkFailure,
} from "./harness.mjs";
import { startFakeOpenAI } from "../fakes/providers.mjs";

const QUESTION = "Explain the build";
const REPLY = "The build first compiles every module, then links them into one program, and last it runs the tests.";
const MARK = "Interrupted: the app or its page closed before this reply was finished.";

const send = async (page, text) => {
  await page.getByLabel("Message").fill(text);
  await page.getByRole("button", { name: "Send" }).click();
};

const turnEnded = (page) =>
  page.getByTestId("assistant-state").and(page.getByLabel("Ready")).waitFor({ timeout: 15000 });

// The conversation's rows as the app saved them, read through the page's own database plugin: a
// reply's text is its content and then the pieces it was saved in while it streamed.
const savedRows = (page) =>
  invokeFromPage(page, "plugin:sql|select", {
    db: "sqlite:vaxo-trel.db",
    query: `SELECT role, content || COALESCE((SELECT group_concat(text, '') FROM
      (SELECT text FROM message_parts WHERE message_id = messages.id ORDER BY seq)), '') AS content, metadata
      FROM messages ORDER BY sequence`,
    values: [],
  });

const openConversation = async (page) => {
  await page.getByTestId("conversation-row").filter({ hasText: QUESTION }).click();
  await page.getByTestId("message-list").getByText(QUESTION, { exact: true }).waitFor();
};

// Nothing on the page still claims to work: no busy prompt field and no Stop.
const nothingWorking = async (page, where) => {
  assertEqual(await page.getByPlaceholder("Assistant is working...").count(), 0, `${where}: no working prompt field`);
  assertEqual(await page.getByRole("button", { name: "Stop" }).count(), 0, `${where}: no Stop`);
  assertEqual(await page.locator(".startup-spinner").count(), 0, `${where}: no spinner`);
};

export const tests = [
  {
    name: "killed mid-reply: the page says the app stopped, an old tab after the restart says where to go, the reply so far is kept and marked",
    run: async ({ browser, startBackend }) => {
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply });
      let backend = await startBackend();
      const workspace = join(backend.home, "project");
      mkdirSync(workspace, { recursive: true });
      const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
      page.on("dialog", (dialog) => dialog.accept(workspace));
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e)));
      try {
        await page.goto(backend.url);
        await page.getByText("Welcome to VaxoTrel").waitFor({ timeout: 15000 });
        await finishFirstRun(page, `${provider.url}/v1`);
        await page.getByText("What can I help you build?").waitFor();
        await chooseModel(page, "fake-model");

        // The reply streams, then the model goes quiet: the turn is still under way when the app dies.
        provider.enqueue({ text: REPLY, hold: true });
        await send(page, QUESTION);
        await page.getByText(REPLY).waitFor({ timeout: 15000 });
        await page.getByPlaceholder("Assistant is working...").waitFor();
        // The reply reaches the database while it streams (a user would just wait a moment).
        await until("the streamed reply to be saved", async () =>
          (await savedRows(page)).some((r) => r.role === "assistant" && r.content === REPLY),
        );
        const { root, port } = backend;
        await backend.stop({ keep: true, signal: "SIGKILL" });

        // The open page notices at once and says so in place of the working turn, with the focus on
        // the notice; the conversation stays beside it, to be read and copied.
        const alert = page.getByRole("alert");
        await alert.getByRole("heading", { name: "VaxoTrel has stopped" }).waitFor({ timeout: 15000 });
        assert((await alert.textContent()).includes("#token="), "says where the address to open is");
        await nothingWorking(page, "after the kill");
        await until("the focus on the notice", () =>
          page.evaluate(() => document.activeElement?.getAttribute("data-testid") === "backend-gone"),
        );
        await page.getByTestId("message-list").getByText(REPLY).waitFor();
        await page.getByTestId("message-list").getByText(QUESTION, { exact: true }).waitFor();
        const selected = await page.getByText(REPLY).evaluate((el) => {
          const range = document.createRange();
          range.selectNodeContents(el);
          getSelection().removeAllRanges();
          getSelection().addRange(range);
          return getSelection().toString();
        });
        assertEqual(selected.trim(), REPLY, "the reply can be selected to be copied");
        await shot(page, "app-stopped");

        // Started again on the same folders and port: the old tab, reloaded, has a token of the last run.
        backend = await startBackend({ root, port });
        await page.reload();
        await alert.getByRole("heading", { name: "VaxoTrel was restarted" }).waitFor({ timeout: 15000 });
        const words = await alert.textContent();
        assert(words.includes("printed where it was started"), `says where the new address is: ${words}`);
        await nothingWorking(page, "in the old tab");
        await shot(page, "app-restarted");

        // The new address opens the app with the question and the reply so far, marked.
        await page.goto(backend.url);
        await openConversation(page);
        await page.getByText(REPLY).waitFor();
        await page.getByText(MARK).waitFor();
        assertEqual(await page.getByTestId("assistant-message").count(), 1, "one reply");
        await shot(page, "reply-interrupted");

        // The conversation goes on with its model; a stop keeps what was shown, and a finished turn
        // saves one reply.
        provider.enqueue({ text: "Half of the second answer", hold: true });
        await send(page, "And the tests?");
        await page.getByText("Half of the second answer").waitFor({ timeout: 15000 });
        await page.getByRole("button", { name: "Stop" }).click();
        await turnEnded(page);
        provider.enqueue({ text: "The tests run last." });
        await send(page, "Once more");
        await page.getByText("The tests run last.").waitFor({ timeout: 15000 });
        await turnEnded(page);
        await page.reload();
        await openConversation(page);
        await page.getByText("The tests run last.").waitFor();
        assert(await page.getByText("Half of the second answer").isVisible(), "the stopped reply is kept");
        assertEqual(await page.getByText(MARK).count(), 1, "only the reply of the killed app is marked");
        const rows = await savedRows(page);
        assertEqual(
          rows.map((r) => [r.role, r.metadata]),
          [
            ["user", null],
            ["assistant", '{"interrupted":true}'],
            ["user", null],
            ["assistant", null],
            ["user", null],
            ["assistant", null],
          ],
          "one saved reply a question, only the killed one marked",
        );
        assertEqual(rows[1].content, REPLY, "the killed reply as it was shown");
        assertEqual(errors, [], "page errors");
      } catch (error) {
        throw await walkFailure(error, { page, backend, name: "killed-failure" });
      } finally {
        await page.close();
        await backend.stop();
        await provider.close();
      }
    },
  },
];
