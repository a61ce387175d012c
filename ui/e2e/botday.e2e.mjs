// A bot through a user's day in headless mode: a channel renamed in Settings
// keeps its bots answering, a bot remembers its chat across a reload and keeps
// it from another chat, a message sent while no tab is open is answered once one
// opens, and what the bot tool server changed (a stop, sender groups) outlives
// a new tab and a restart. Against a loopback Telegram and model provider.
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

const TOKEN = "123456:e2e-botday-token";
const PRIVATE_CHAT = 111;
const GROUP_CHAT = -100222;
const MEMBER = 201;
const OTHER = 202;

// One call of a bot tool over the bot tool server's newline-delimited JSON-RPC.
const toolCall = (port, name, args = {}) =>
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
      if (!buffer.includes("\n")) return;
      socket.end();
      const answer = JSON.parse(buffer.slice(0, buffer.indexOf("\n")));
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

const rowOf = (page, name) => page.getByTestId("bot-row").filter({ hasText: name });

export const tests = [
  {
    name: "a bot's day: a renamed channel, its chat remembered and kept apart, prompts while no tab is open, tool-server changes kept",
    run: async ({ browser, startBackend }) => {
      const telegram = await startFakeTelegram({ token: TOKEN });
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply });
      const env = { VT_TELEGRAM_API_BASE: telegram.url, VT_MCP_SERVER_PORT: "0" };
      let backend = await startBackend({ env });
      const errors = [];
      const newPage = async () => {
        const opened = await browser.newPage({ viewport: { width: 1280, height: 800 } });
        opened.on("pageerror", (e) => errors.push(String(e)));
        await opened.goto(backend.url);
        return opened;
      };
      let page = await newPage();
      const asked = (text) => provider.requests.filter((r) => JSON.stringify(r.body).includes(text));
      const lastTurn = () =>
        JSON.stringify(provider.requests.filter((r) => !JSON.stringify(r.body).includes("conversation titles")).at(-1));
      const said = (text) => telegram.sent.filter((m) => m.text.includes(text)).map((m) => Number(m.chat_id));
      const toolPort = () => Number(/\[mcp-server\] listening on 127\.0\.0\.1:(\d+)/.exec(backend.stderr())?.[1]);
      try {
        await page.getByText("Welcome to VaxoTrel").waitFor({ timeout: 15000 });
        await finishFirstRun(page, `${provider.url}/v1`, "sk-e2e-day-key", { telegramToken: TOKEN });
        await page.getByText("What can I help you build?").waitFor();

        await openBots(page);
        await page.getByRole("button", { name: "New Bot" }).click();
        const wizard = page.getByRole("dialog", { name: "Create a Bot" });
        await wizard.getByLabel("Chat ID").fill(String(PRIVATE_CHAT));
        await wizardToWorkspace(wizard);
        await wizard.getByRole("button", { name: "Continue" }).click();
        await wizard.getByRole("button", { name: "Continue" }).click();
        await wizard.getByLabel("Give it a name (optional)").fill("Helper");
        await wizard.getByRole("button", { name: "Create Bot" }).click();
        await page.getByText("Helper is ready").waitFor({ timeout: 15000 });
        await page.getByText("Helper is ready").waitFor({ state: "hidden", timeout: 10000 });

        // 1. The channel renamed in Settings stays connected under its id, and its bot goes on answering.
        await page.getByRole("button", { name: "Settings" }).click();
        await page.getByRole("tab", { name: "Channels" }).click();
        const channels = page.getByRole("tabpanel", { name: "Channels" });
        await channels.getByRole("button", { name: "Edit Telegram Bot" }).click();
        const form = page.getByRole("dialog", { name: "Edit Channel" });
        await form.getByLabel("Name").fill("Support Line");
        await form.getByRole("button", { name: "Save changes" }).click();
        await form.waitFor({ state: "hidden" });
        await channels.getByText("Support Line").waitFor();
        await channels.getByText("@e2e_bot").waitFor();
        await shot(page, "channel-renamed");
        await page.keyboard.press("Escape");
        await openBots(page);
        await rowOf(page, "Helper").getByText("Telegram").waitFor();
        assertEqual(await rowOf(page, "Helper").getByText("Channel removed").count(), 0, "the bot keeps its channel");

        // 2. A private exchange, remembered across a reload of the page.
        provider.enqueue({ text: "Noted: the vault code is 4711." });
        telegram.pushMessage({
          chatId: PRIVATE_CHAT,
          fromId: MEMBER,
          firstName: "Ann",
          text: "the vault code is 4711",
        });
        await telegram.waitForSent((sent) => sent.some((m) => m.text.includes("Noted")));
        await page.reload();
        await page.getByText("What can I help you build?").waitFor({ timeout: 15000 });
        provider.enqueue({ text: "It was 4711." });
        telegram.pushMessage({ chatId: PRIVATE_CHAT, fromId: MEMBER, firstName: "Ann", text: "what was the code?" });
        await telegram.waitForSent((sent) => sent.some((m) => m.text.includes("It was 4711")));
        assert(lastTurn().includes("the vault code is 4711"), "after a reload the model still has the chat's exchange");

        // 3. Moved to a group in Edit: the private exchange stays out of the group's turns.
        await openBots(page);
        await rowOf(page, "Helper").hover();
        await rowOf(page, "Helper").getByRole("button", { name: "Edit" }).click();
        const drawer = page.getByRole("dialog", { name: "Edit Bot" });
        await drawer.getByLabel("Chat ID").fill(String(GROUP_CHAT));
        await drawer.getByRole("button", { name: "Save Changes" }).click();
        await drawer.waitFor({ state: "hidden" });
        provider.enqueue({ text: "Hello group." });
        telegram.pushMessage({ chatId: GROUP_CHAT, fromId: MEMBER, firstName: "Ann", text: "hi group" });
        await telegram.waitForSent((sent) => sent.some((m) => m.text.includes("Hello group.")));
        assertEqual(said("Hello group."), [GROUP_CHAT], "the group's answer went to the group");
        assert(!lastTurn().includes("4711"), "the group's turn holds nothing of the private chat");

        // 4. No tab open: the message waits in the bot's queue and is answered once a tab opens.
        const gone = () => backend.stderr().split("the page answering bot prompts went away").length - 1;
        const goneBefore = gone();
        await page.close();
        await until("the backend to see the tab go", () => gone() > goneBefore);
        provider.enqueue({ text: "Sorry for the wait." });
        telegram.pushMessage({ chatId: GROUP_CHAT, fromId: MEMBER, firstName: "Ann", text: "anyone home?" });
        await until("the prompt to wait in the queue", () =>
          backend.stderr().includes("no page answers bot prompts: the prompt waits"),
        );
        assertEqual(asked("anyone home?").length, 0, "nothing answers while no tab is open");
        page = await newPage();
        await telegram.waitForSent((sent) => sent.some((m) => m.text.includes("Sorry for the wait.")));
        assertEqual(said("Sorry for the wait."), [GROUP_CHAT], "the waiting prompt was answered in its chat");

        // 5. Sender groups set over the tool server while no tab is open are what a new tab finds.
        const port = toolPort();
        assert(port > 0, "the bot tool server's port is in the log");
        const [listed] = JSON.parse(await toolCall(port, "list_bots"));
        const member = (id) => `telegram:${listed.channel_binding.channel_id}:${id}`;
        const setTeam = (ids) =>
          toolCall(port, "set_sender_groups", {
            groups: [{ id: "team", name: "Team", sender_identities: ids.map(member) }],
          });
        assertEqual(
          await setTeam([MEMBER, OTHER]),
          "Sender groups updated. 1 custom group(s) available.",
          "groups set",
        );
        await page.close();
        await setTeam([MEMBER]);
        page = await newPage();
        await page.getByText("What can I help you build?").waitFor({ timeout: 15000 });
        // The new tab has pushed its start-up policy once it lists the bots.
        await openBots(page);
        await rowOf(page, "Helper").waitFor();
        const team = () =>
          toolCall(toolPort(), "get_sender_groups").then((text) => JSON.parse(text).find((g) => g.id === "team"));
        assertEqual((await team()).sender_identities, [member(MEMBER)], "the newer list held after the tab opened");

        // 6. A stop over the tool server outlives a restart.
        const [bot] = JSON.parse(await toolCall(port, "list_bots"));
        assert(
          (await toolCall(port, "stop_bot", { bot_id: bot.id })).endsWith("stopped"),
          "stopped over the tool server",
        );
        await page.close();
        await backend.stop({ keep: true });
        backend = await startBackend({ env, root: backend.root });
        page = await newPage();
        await openBots(page);
        await rowOf(page, "Helper").getByText("Stopped").waitFor({ timeout: 15000 });
        await shot(page, "bot-stopped-over-tool-server-after-restart");
        assertEqual((await team()).sender_identities, [member(MEMBER)], "the groups after a restart");
        const before = provider.requests.length;
        telegram.pushMessage({ chatId: GROUP_CHAT, fromId: MEMBER, firstName: "Ann", text: "still stopped?" });
        await until("the message to reach the backend", () => backend.stderr().includes('prompt="still stopped?"'));
        assertEqual(provider.requests.length, before, "a stopped bot asks the model nothing");
        assertEqual(errors, [], "page errors");
      } catch (error) {
        throw await walkFailure(error, { page, backend, name: "botday-failure", tail: 4000 });
      } finally {
        await page.close().catch(() => undefined);
        await backend.stop();
        await provider.close();
        await telegram.close();
      }
    },
  },
];
