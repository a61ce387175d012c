// Sender groups made over the bot tool server, with ids in any script, kept by the page:
// a bot bound to one of them and then edited in the page still answers only its members.
import { connect } from "node:net";
import {
  assert,
  assertEqual,
  finishFirstRun,
  invokeFromPage,
  shot,
  titleReply,
  until,
  walkFailure,
} from "./harness.mjs";
import { startFakeOpenAI } from "../fakes/providers.mjs";
import { startFakeTelegram } from "../fakes/telegram.mjs";

const TOKEN = "123456:e2e-sender-groups-token";
const CHAT = 5151;
const MEMBER = 111;
const OPS_MEMBER = 222;
const STRANGER = 999;
const NOBODY = "Nobody: its sender groups were deleted";

// A client of the bot tool server: newline-delimited JSON-RPC on its loopback port,
// which the backend names in its log.
const toolServer = async (backend) => {
  let port;
  await until("the bot tool server's port in the backend's log", () => {
    port = /\[mcp-server\] listening on 127\.0\.0\.1:(\d+)/.exec(backend.stderr())?.[1];
    return Boolean(port);
  });
  const socket = connect(Number(port), "127.0.0.1");
  await new Promise((resolve, reject) => socket.once("connect", resolve).once("error", reject));
  const waiting = new Map();
  let buffer = "";
  socket.on("data", (data) => {
    buffer += data;
    for (let end = buffer.indexOf("\n"); end >= 0; end = buffer.indexOf("\n")) {
      const line = buffer.slice(0, end).trim();
      buffer = buffer.slice(end + 1);
      if (!line) continue;
      const message = JSON.parse(line);
      waiting.get(message.id)?.(message);
      waiting.delete(message.id);
    }
  });
  let nextId = 1;
  const request = (method, params) =>
    new Promise((resolve) => {
      const id = nextId++;
      waiting.set(id, resolve);
      socket.write(`${JSON.stringify({ jsonrpc: "2.0", id, method, params })}\n`);
    });
  await request("initialize", {});
  return {
    call: async (name, args) => {
      const reply = await request("tools/call", { name, arguments: args });
      const text = reply.result?.content?.map((c) => c.text).join("") ?? JSON.stringify(reply);
      assert(!reply.result?.isError, `${name} failed: ${text}`);
      return text;
    },
    close: () => socket.end(),
  };
};

export const tests = [
  {
    name: "tool-server groups in any script: a bot bound to one, edited and saved in the page, ignores a stranger",
    run: async ({ browser, startBackend }) => {
      const telegram = await startFakeTelegram({ token: TOKEN });
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply });
      provider.enqueue({ text: "Hello, member of the team." });
      const backend = await startBackend({ env: { VT_TELEGRAM_API_BASE: telegram.url } });
      const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e)));
      let tools;
      try {
        await page.goto(backend.url);
        await page.getByText("Welcome to VaxoTrel").waitFor({ timeout: 15000 });
        await finishFirstRun(page, `${provider.url}/v1`, "sk-e2e-groups-key", { telegramToken: TOKEN });
        await page.getByText("What can I help you build?").waitFor();
        const [channel] = await invokeFromPage(page, "list_channels");
        const identity = (sender) => `telegram:${channel.id}:${sender}`;

        // The groups come from the tool server as its caller wrote them.
        tools = await toolServer(backend);
        assertEqual(
          await tools.call("set_sender_groups", {
            groups: [
              { id: "команда", name: "Команда", sender_identities: [identity(MEMBER)] },
              { id: "Ops Team!", name: "Ops Team", sender_identities: [identity(OPS_MEMBER)] },
            ],
          }),
          "Sender groups updated. 2 custom group(s) available.",
          "the tool server's answer",
        );
        // The page keeps both and pushes back the ids the backend holds.
        await page.getByRole("button", { name: "Settings" }).click();
        await page.getByRole("tab", { name: "Security" }).click();
        await page.getByRole("button", { name: "Edit Команда" }).waitFor();
        await page.getByRole("button", { name: "Edit Ops Team" }).waitFor();
        await shot(page, "sender-groups-any-script");
        await page.keyboard.press("Escape");
        const policyIds = async () => (await invokeFromPage(page, "get_sender_group_policy")).map((g) => g.id).sort();
        assertEqual(await policyIds(), ["anyone", "ops-team", "команда"], "the backend's groups after the page's push");

        const created = await tools.call("create_bot", {
          channel_platform: "telegram",
          channel_chat_id: String(CHAT),
          sender_group_ids: ["команда"],
        });
        const botId = /^Bot created: (\S+)/.exec(created)?.[1];
        assert(botId, `bot created: ${created}`);

        // The page, opened again, lists the bot; it is edited (name and model) and saved.
        await page.reload();
        await page.getByRole("button", { name: "Bots" }).click();
        const row = page.getByTestId("bot-row");
        await row.waitFor({ timeout: 15000 });
        await row.getByRole("button", { name: "Edit" }).click();
        const drawer = page.getByRole("dialog", { name: "Edit Bot" });
        await drawer.getByLabel("Chat ID").waitFor();
        const picker = drawer.getByRole("button", { name: "Sender groups" });
        assertEqual((await picker.textContent()).trim(), "Команда", "the drawer names the bot's group");
        await drawer.getByLabel("Name").fill("Team helper");
        await drawer.getByRole("button", { name: "Choose model" }).click();
        await drawer.getByRole("option", { name: "fake-model" }).click();
        await shot(page, "bot-drawer-any-script-group");
        await drawer.getByRole("button", { name: "Save Changes" }).click();
        await drawer.waitFor({ state: "hidden" });
        let bots;
        await until(
          () => `the saved bot in the backend: ${JSON.stringify(bots)}`,
          async () => {
            bots = await invokeFromPage(page, "list_bots");
            return bots.length === 1 && bots[0].model === "fake-model";
          },
        );
        assertEqual(bots[0].channel_binding.sender_group_ids, ["команда"], "the binding keeps its group");

        // A stranger first, then the member: the bridge takes them in order, so only the member's reply can come.
        telegram.pushMessage({ chatId: CHAT, fromId: STRANGER, firstName: "Stranger", text: "hello from a stranger" });
        telegram.pushMessage({ chatId: CHAT, fromId: MEMBER, firstName: "Member", text: "hello from the team" });
        await telegram.waitForSent((sent) => sent.some((m) => m.text.includes("Hello, member of the team.")));
        assertEqual(telegram.sent.length, 1, "one reply");
        assert(
          !JSON.stringify(provider.requests).includes("stranger"),
          "the stranger's message never reached the model",
        );

        // Once its group is gone, the drawer says the bot admits nobody, and saving keeps it so.
        await tools.call("set_sender_groups", {
          groups: [{ id: "Ops Team!", name: "Ops Team", sender_identities: [identity(OPS_MEMBER)] }],
        });
        await until("the page to drop the group", async () => !(await policyIds()).includes("команда"));
        await page.getByRole("button", { name: "Bots" }).click();
        await row.hover();
        await page.getByRole("tooltip").getByText(`Access: ${NOBODY}`).waitFor();
        await row.getByRole("button", { name: "Edit" }).click();
        await drawer.getByLabel("Chat ID").waitFor();
        await until(
          "the picker to say the bot admits nobody",
          async () => (await picker.textContent()).trim() === NOBODY,
        );
        // The menu shows the group the bot still names as unknown, checked, by keyboard.
        await picker.focus();
        await page.keyboard.press("Enter");
        await drawer.getByRole("menuitemcheckbox", { name: "команда (unknown group)", checked: true }).waitFor();
        assertEqual(
          await drawer.getByRole("menuitemcheckbox", { name: "Anyone" }).getAttribute("aria-checked"),
          "false",
          "Anyone is not chosen",
        );
        await shot(page, "bot-drawer-deleted-group");
        await page.keyboard.press("Escape");
        await drawer.getByLabel("Instructions").fill("Answer briefly.");
        await drawer.getByRole("button", { name: "Save Changes" }).click();
        await drawer.waitFor({ state: "hidden" });
        await until(
          () => `the second save in the backend: ${JSON.stringify(bots)}`,
          async () => {
            bots = await invokeFromPage(page, "list_bots");
            return bots[0]?.custom_instructions === "Answer briefly.";
          },
        );
        assertEqual(bots[0].channel_binding.sender_group_ids, ["команда"], "the binding still names its group");
        assertEqual(errors, [], "page errors");
      } catch (error) {
        throw await walkFailure(error, { page, backend, name: "sender-groups-failure" });
      } finally {
        tools?.close();
        await page.close();
        await backend.stop();
        await provider.close();
        await telegram.close();
      }
    },
  },
];
