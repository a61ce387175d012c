// Bots as a user runs them for a while: a reply goes to the chat its prompt came
// from, a stop during a reply sticks until Start, a deleted provider or removed
// channel leaves its bots listed and saying so, and a bot made over the bot tool
// server is kept and named like the page's own. Against a loopback Telegram and
// a loopback model provider.
import net from "node:net";
import {
  assert,
  assertEqual,
  finishFirstRun,
  shot,
  titleReply,
  until,
  walkFailure,
  wizardToWorkspace,
} from "./harness.mjs";
import { startFakeOpenAI } from "../fakes/providers.mjs";
import { startFakeTelegram } from "../fakes/telegram.mjs";

const TOKEN = "123456:e2e-botlife-token";
const FIRST_CHAT = 6000;
const SECOND_CHAT = 6001;
const MEMBER = 111;

// One call of a bot tool over the bot tool server's newline-delimited JSON-RPC.
const toolCall = (port, name, args) =>
  new Promise((resolve, reject) => {
    const socket = net.connect(port, "127.0.0.1");
    let buffer = "";
    socket.on("connect", () =>
      socket.write(
        `${JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name, arguments: args } })}\n`,
      ),
    );
    socket.on("data", (data) => {
      buffer += data;
      const line = buffer.split("\n").find((l) => l.trim());
      if (!line || !buffer.includes("\n")) return;
      socket.end();
      const answer = JSON.parse(line);
      if (answer.error) reject(new Error(JSON.stringify(answer.error)));
      else resolve(answer.result.content.map((c) => c.text).join(""));
    });
    socket.on("error", reject);
  });

const openBots = async (page) => {
  const popover = page.getByTestId("bots-popover");
  if (!(await popover.isVisible())) await page.getByRole("button", { name: "Bots" }).click();
  await popover.waitFor();
  return popover;
};

const focusOnBotsButton = () => document.activeElement?.matches("[data-bots-button]") === true;

const rowOf = (page, name) => page.getByTestId("bot-row").filter({ hasText: name });

// Brings the keyboard onto a row's action and presses it, as a user without a pointer would.
const pressRowAction = async (page, name, action) => {
  await page.mouse.move(0, 0);
  await page.getByRole("button", { name: "Bots" }).focus();
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press("Tab");
    const here = await page.evaluate(() => {
      const el = document.activeElement;
      return `${el?.closest("[data-testid=bot-row]")?.textContent ?? ""}|${el?.getAttribute("aria-label") ?? ""}`;
    });
    // Each action is named with its bot: "Stop Helper".
    const [row, label] = here.split("|");
    if (row.includes(name) && label.startsWith(`${action} `)) {
      await page.keyboard.press("Enter");
      return;
    }
  }
  throw new Error(`no ${action} reached by Tab on ${name}`);
};

export const tests = [
  {
    name: "replies go to the prompt's chat, a stop sticks until Start, providers, channels and tool-server bots orphan nothing",
    run: async ({ browser, startBackend }) => {
      const telegram = await startFakeTelegram({ token: TOKEN });
      // Paced like a model answering in real time, so a user can act while it answers.
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply, eventDelayMs: 150 });
      const env = { VT_TELEGRAM_API_BASE: telegram.url, VT_MCP_SERVER_PORT: "0" };
      let backend = await startBackend({ env });
      let page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
      const errors = [];
      const consoleLines = [];
      page.on("pageerror", (e) => errors.push(String(e)));
      page.on("console", (message) => consoleLines.push(message.text()));
      const repliesTo = (text) => telegram.sent.filter((m) => m.text.includes(text)).map((m) => m.chat_id);
      try {
        await page.goto(backend.url);
        await page.getByText("Welcome to VaxoTrel").waitFor({ timeout: 15000 });
        await finishFirstRun(page, `${provider.url}/v1`, "sk-e2e-life-key", { telegramToken: TOKEN });
        await page.getByText("What can I help you build?").waitFor();

        // A host bot on chat 6000, made in the wizard.
        await openBots(page);
        await page.getByRole("button", { name: "New Bot" }).click();
        const wizard = page.getByRole("dialog", { name: "Create a Bot" });
        await wizard.getByLabel("Chat ID").fill(String(FIRST_CHAT));
        await wizardToWorkspace(wizard);
        await wizard.getByRole("button", { name: "Continue" }).click();
        await wizard.getByRole("button", { name: "Continue" }).click();
        await wizard.getByLabel("Give it a name (optional)").fill("Helper");
        await wizard.getByRole("button", { name: "Create Bot" }).click();
        await page.getByText("Helper is ready").waitFor({ timeout: 15000 });
        // The popover that opened the wizard has closed: the focus is back on the Bots button.
        await page.waitForFunction(focusOnBotsButton, null, { timeout: 5000 });
        await page.getByText("Helper is ready").waitFor({ state: "hidden", timeout: 10000 });

        // 1. A prompt from 6000; while it is answered the bot is moved to 6001 in Edit.
        provider.enqueue({ text: "Reply meant for chat six thousand and for no other chat." });
        telegram.pushMessage({ chatId: FIRST_CHAT, fromId: MEMBER, firstName: "Member", text: "hello from 6000" });
        await until("the bot to start answering", () => telegram.actions.some((a) => a.chat_id === String(FIRST_CHAT)));
        await openBots(page);
        await rowOf(page, "Helper").hover();
        await rowOf(page, "Helper").getByRole("button", { name: "Edit" }).click();
        const drawer = page.getByRole("dialog", { name: "Edit Bot" });
        await drawer.getByLabel("Chat ID").fill(String(SECOND_CHAT));
        await drawer.getByRole("button", { name: "Save Changes" }).click();
        await drawer.waitFor({ state: "hidden" });
        await page.waitForFunction(focusOnBotsButton, null, { timeout: 5000 });
        await telegram.waitForSent((sent) => sent.some((m) => m.text.includes("six thousand")));
        assertEqual(repliesTo("six thousand"), [String(FIRST_CHAT)], "the reply went to the chat it was asked in");
        provider.enqueue({ text: "Answer for the new chat." });
        telegram.pushMessage({ chatId: SECOND_CHAT, fromId: MEMBER, firstName: "Member", text: "hello from 6001" });
        await telegram.waitForSent((sent) => sent.some((m) => m.text.includes("new chat")));
        assertEqual(
          repliesTo("new chat"),
          [String(SECOND_CHAT)],
          "a prompt after the change is answered in the new chat",
        );

        // 2. Stop during a reply: nothing is sent, the bot stays stopped and refuses prompts until Start.
        provider.enqueue({ text: "This reply must never reach the chat.", hold: true });
        const asked = provider.requests.length;
        telegram.pushMessage({ chatId: SECOND_CHAT, fromId: MEMBER, firstName: "Member", text: "a long question" });
        await until("the model to be asked", () => provider.requests.length > asked);
        await openBots(page);
        await pressRowAction(page, "Helper", "Stop");
        await rowOf(page, "Helper").getByText("Stopped").waitFor();
        await shot(page, "bot-stopped");
        telegram.pushMessage({ chatId: SECOND_CHAT, fromId: MEMBER, firstName: "Member", text: "anyone there?" });
        await until("the prompt to reach the stopped bot's chat", () =>
          backend.stderr().includes('prompt="anyone there?"'),
        );
        assertEqual(await rowOf(page, "Helper").getByText("Stopped").count(), 1, "the bot is still stopped");
        await pressRowAction(page, "Helper", "Start");
        await rowOf(page, "Helper").getByText("Telegram").waitFor();
        provider.enqueue({ text: "Back after the start." });
        telegram.pushMessage({ chatId: SECOND_CHAT, fromId: MEMBER, firstName: "Member", text: "and now?" });
        await telegram.waitForSent((sent) => sent.some((m) => m.text.includes("Back after the start.")));
        // Had the stopped bot kept either prompt, it would have been answered before this one.
        assertEqual(repliesTo("must never"), [], "the cancelled reply was not sent");
        assert(
          !provider.requests.some((r) => JSON.stringify(r).includes("anyone there?")),
          "a prompt sent while stopped never reached the model",
        );
        assertEqual(telegram.sent.length, 3, "a stopped bot answered nothing");

        // 5. A bot made over the bot tool server: kept and named by the page, waiting for a model.
        const port = Number(/\[mcp-server\] listening on 127\.0\.0\.1:(\d+)/.exec(backend.stderr())?.[1]);
        assert(port > 0, "the bot tool server's port is in the log");
        const made = await toolCall(port, "create_bot", {
          channel_platform: "telegram",
          channel_chat_id: "7000",
        });
        assert(made.endsWith("Status: Needs a model"), `tool answer: ${made}`);
        await openBots(page);
        const toolBot = rowOf(page, "Telegram bot");
        await toolBot.getByText("Needs a model").waitFor({ timeout: 15000 });

        // 3. The provider the bot uses is deleted only after the user is told which bots use it.
        await page.keyboard.press("Escape");
        await page.getByRole("button", { name: "Settings" }).click();
        await page.getByRole("tab", { name: "Providers" }).click();
        await page.getByRole("button", { name: "Delete OpenAI Compatible" }).click();
        const ask = page.getByRole("alertdialog", { name: "Delete OpenAI Compatible?" });
        await ask.waitFor();
        assert((await ask.textContent()).includes("Helper uses this provider"), await ask.textContent());
        await shot(page, "provider-delete-confirm");
        // Escape keeps it; asked again, Tab to Delete and Enter deletes it.
        await page.keyboard.press("Escape");
        await ask.waitFor({ state: "hidden" });
        await page.getByRole("button", { name: "Delete OpenAI Compatible" }).click();
        await ask.waitFor();
        await page.keyboard.press("Tab");
        await page.keyboard.press("Enter");
        await ask.waitFor({ state: "hidden" });
        await page.getByRole("tabpanel", { name: "Providers" }).getByText("No providers configured").waitFor();
        await page.keyboard.press("Escape");
        await openBots(page);
        await rowOf(page, "Helper").getByText("Needs a provider").waitFor();
        await shot(page, "bots-needing-setup");
        // A prompt meanwhile is left unanswered and the bot does not fail.
        telegram.pushMessage({ chatId: SECOND_CHAT, fromId: MEMBER, firstName: "Member", text: "still there?" });
        await until("the prompt to be left unanswered", () =>
          consoleLines.some((line) => line.includes("needs a provider; prompt from Member left unanswered")),
        );
        assertEqual(telegram.sent.length, 3, "no reply without a provider");
        await rowOf(page, "Helper").getByText("Needs a provider").waitFor();

        // 4. Removing the channel both bots use asks first, naming them; their rows then say so.
        await page.keyboard.press("Escape");
        await page.getByRole("button", { name: "Settings" }).click();
        await page.getByRole("tab", { name: "Channels" }).click();
        await page.getByRole("button", { name: "Remove Telegram Bot" }).click();
        const askChannel = page.getByRole("alertdialog", { name: "Remove Telegram Bot?" });
        await askChannel.waitFor();
        const channelText = await askChannel.textContent();
        // Both bots bound to the channel are named, in the list's order.
        assert(
          /(Helper and Telegram bot|Telegram bot and Helper) answer in this channel/.test(channelText),
          channelText,
        );
        await shot(page, "channel-remove-confirm");
        await askChannel.getByRole("button", { name: "Remove" }).click();
        await page.getByRole("tabpanel", { name: "Channels" }).getByText("No channels connected").waitFor();
        await page.keyboard.press("Escape");
        await openBots(page);
        await rowOf(page, "Helper").getByText("Channel removed").waitFor();
        await rowOf(page, "Telegram bot").getByText("Channel removed").waitFor();
        await shot(page, "bots-channel-removed");

        // A restart: every saved bot is listed again, the stopped one stopped.
        await pressRowAction(page, "Telegram bot", "Stop");
        await rowOf(page, "Telegram bot").getByText("Stopped").waitFor();
        await page.close();
        await backend.stop({ keep: true });
        backend = await startBackend({ env, root: backend.root });
        page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
        page.on("pageerror", (e) => errors.push(String(e)));
        await page.goto(backend.url);
        await openBots(page);
        await rowOf(page, "Helper").getByText("Channel removed").waitFor({ timeout: 15000 });
        await rowOf(page, "Telegram bot").getByText("Stopped").waitFor();
        await shot(page, "bots-after-restart");
        // The orphaned bot can be removed.
        await pressRowAction(page, "Helper", "Remove");
        await page.getByRole("alertdialog", { name: "Remove Helper?" }).getByRole("button", { name: "Remove" }).click();
        await rowOf(page, "Helper").waitFor({ state: "hidden" });
        assertEqual(errors, [], "page errors");
      } catch (error) {
        throw await walkFailure(error, { page, backend, name: "botlife-failure", tail: 3000 });
      } finally {
        await page.close();
        await backend.stop();
        await provider.close();
        await telegram.close();
      }
    },
  },
];
