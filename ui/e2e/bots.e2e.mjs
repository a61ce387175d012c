// Bots end to end: a Telegram channel on a loopback Bot API, a bot made in the
// wizard, a chat message answered through a tool call of a loopback model provider.
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import WebSocket from "ws";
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

const TOKEN = "123456:e2e-telegram-token";
const CHAT = 4242;
const MEMBER = 111;
const STRANGER = 999;

// Calls a backend command over the page's own IPC socket, as a tool outside the page would.
const backendCall = (url, cmd, args = {}) =>
  new Promise((resolve, reject) => {
    const { origin, hash } = new URL(url);
    const token = new URLSearchParams(hash.slice(1)).get("token");
    const ws = new WebSocket(`${origin.replace("http", "ws")}/ipc?token=${token}`);
    ws.on("open", () => ws.send(JSON.stringify({ kind: "invoke", id: 1, cmd, args })));
    ws.on("message", (data) => {
      const message = JSON.parse(String(data));
      if (message.id !== 1) return;
      ws.close();
      if (message.kind === "resolve") resolve(message.value);
      else reject(new Error(String(message.error)));
    });
    ws.on("error", reject);
  });

export const tests = [
  {
    name: "telegram channel, wizard-made host bot answers a group member with a tool call and ignores a stranger",
    run: async ({ browser, startBackend }) => {
      const telegram = await startFakeTelegram({ token: TOKEN });
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply });
      provider.enqueue(
        {
          text: "Writing it.",
          toolCalls: [{ id: "call_1", name: "write_file", input: { path: "note.txt", content: "written by the bot" } }],
        },
        { text: "Note written for you." },
      );
      const env = { VT_TELEGRAM_API_BASE: telegram.url, VT_MCP_SERVER_PORT: "0" };
      let backend = await startBackend({ env });
      let page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e)));
      try {
        await page.goto(backend.url);
        // The first run connects a Telegram channel to the loopback Bot API.
        await page.getByText("Welcome to VaxoTrel").waitFor({ timeout: 15000 });
        await finishFirstRun(page, `${provider.url}/v1`, "sk-e2e-bot-key", { telegramToken: TOKEN });
        await page.getByText("What can I help you build?").waitFor();

        // Renamed in the settings: the channel is edited in place and stays connected.
        await page.getByRole("button", { name: "Settings" }).click();
        await page.getByRole("tab", { name: "Channels" }).click();
        await page.getByText("@e2e_bot").waitFor({ timeout: 15000 });
        await page.getByRole("button", { name: "Edit Telegram Bot" }).click();
        await page.getByLabel("Name").fill("Team chat");
        await page.getByRole("button", { name: "Save changes" }).click();
        await page.getByText("Team chat").waitFor();
        await page.getByText("@e2e_bot").waitFor({ timeout: 15000 });
        assertEqual(await page.getByRole("button", { name: "Connect", exact: true }).count(), 0, "Connect offered");

        // A sender group holding one member of that channel.
        await page.getByRole("tab", { name: "Security" }).click();
        await page.getByRole("button", { name: "New Group" }).click();
        const editor = page.getByRole("dialog", { name: "New Group" });
        await editor.getByLabel("Group name").fill("Team");
        await editor.locator("select").first().selectOption({ label: "Team chat (Telegram)" });
        await editor.getByLabel("Sender ID 1").fill(String(MEMBER));
        await editor.getByRole("button", { name: "Create group" }).click();
        await page.getByText("Team", { exact: true }).waitFor();

        // The allow-list editor saves and hands its list to the backend.
        await page.getByLabel("Private name").fill(".npmrc");
        await page.getByLabel("Private name").press("Enter");
        await page.getByRole("button", { name: "Remove .npmrc" }).waitFor();
        let allowlist;
        await until(
          () => `.npmrc in the backend's allow-list: ${JSON.stringify(allowlist)}`,
          async () => {
            allowlist = await backendCall(backend.url, "get_mount_allowlist");
            return allowlist.blocked_patterns.includes(".npmrc");
          },
        );
        await page.keyboard.press("Escape");

        // The wizard, from the bots popover.
        await page.getByRole("button", { name: "Bots" }).click();
        await page.getByText("No bots running").waitFor();
        await page.getByRole("button", { name: "New Bot" }).click();
        const wizard = page.getByRole("dialog", { name: "Create a Bot" });
        await wizard.getByLabel("Chat ID").fill(String(CHAT));
        await wizardToWorkspace(wizard);
        await wizard.getByRole("button", { name: "Continue" }).click();
        await wizard.getByRole("button", { name: "Sender groups" }).click();
        await wizard.getByRole("menuitemcheckbox", { name: "Team" }).click();
        await page.keyboard.press("Escape");
        await wizard.getByRole("menuitemcheckbox", { name: "Team" }).waitFor({ state: "hidden" });
        await wizard.getByText("Only people in the selected groups can trigger this bot.").waitFor();
        await wizard.getByRole("button", { name: "Continue" }).click();
        await wizard.getByLabel("Give it a name (optional)").fill("Helper");
        const review = await wizard.getByTestId("bot-review").textContent();
        for (const part of ["fake-model", "Managed workspace", "Host", "Telegram", "1 sender group"])
          assert(review.includes(part), `review shows ${part}: ${review}`);
        assert(!review.includes("1 sender groups"), `one group is named in the singular: ${review}`);
        await shot(page, "bot-wizard");
        await wizard.getByRole("button", { name: "Create Bot" }).click();
        await page.getByText("Helper is ready").waitFor({ timeout: 15000 });

        // A stranger first, then a member: the bridge takes them in order, so only the member's reply can come.
        telegram.pushMessage({ chatId: CHAT, fromId: STRANGER, firstName: "Stranger", text: "hello from a stranger" });
        telegram.pushMessage({ chatId: CHAT, fromId: MEMBER, firstName: "Member", text: "please write the note" });
        await telegram.waitForSent((sent) => sent.some((m) => m.text.includes("Note written for you.")));
        assertEqual(
          telegram.sent.map((m) => m.chat_id),
          [String(CHAT)],
          "one reply, to the bound chat",
        );
        assert(
          telegram.actions.some((a) => a.chat_id === String(CHAT) && a.action === "typing"),
          "typing indicator sent",
        );
        assert(
          !JSON.stringify(provider.requests).includes("stranger"),
          "the stranger's message never reached the model",
        );
        assert(
          JSON.stringify(provider.requests).includes("written by the bot"),
          "the tool call went back to the model",
        );
        const workspaces = join(backend.root, "data", "VaxoTrel", "workspaces");
        const notes = readdirSync(workspaces)
          .map((id) => join(workspaces, id, "note.txt"))
          .filter((p) => existsSync(p));
        assertEqual(
          notes.map((p) => readFileSync(p, "utf8")),
          ["written by the bot"],
          "the tool wrote into the bot's workspace",
        );

        // The popover lists the bot; its editor and the group panel open over the window.
        await page.getByText("Helper is ready").waitFor({ state: "hidden", timeout: 10000 });
        await page.getByRole("button", { name: "Bots" }).click();
        const row = page.getByTestId("bot-row");
        await row.getByText("Helper").waitFor();
        assertEqual(await row.getByText("Telegram").count(), 1, "row names the channel's platform");
        await row.hover();
        const tooltip = page.getByRole("tooltip");
        await tooltip.getByText("Access: Team").waitFor();
        assert((await tooltip.textContent()).includes("fake-model"), "tooltip names the model");
        await shot(page, "bots-popover");
        // Without the pointer on the row, Tab reaches its actions, each shown while the focus is on it.
        await page.mouse.move(0, 0);
        await page.getByRole("button", { name: "Bots" }).focus();
        // Each action is named with its bot.
        const actions = (
          (await row.getByRole("button", { name: "Stop Helper" }).count())
            ? ["Edit", "Stop", "Remove"]
            : ["Edit", "Remove"]
        ).map((action) => `${action} Helper`);
        const reached = [];
        for (let i = 0; i <= actions.length; i++) {
          await page.keyboard.press("Tab");
          reached.push(
            await page.evaluate(() => {
              const el = document.activeElement;
              const shown = getComputedStyle(el.parentElement).opacity === "1" && el.getBoundingClientRect().width > 0;
              return `${el.getAttribute("aria-label") ?? el.textContent.trim()}${shown ? "" : " (hidden)"}`;
            }),
          );
          if (i === 0) await shot(page, "bots-popover-keyboard");
        }
        assertEqual(reached, [...actions, "New Bot"], "Tab through the bots popover");
        await row.getByRole("button", { name: "Edit" }).click();
        const drawer = page.getByRole("dialog", { name: "Edit Bot" });
        await drawer.getByLabel("Chat ID").waitFor();
        assertEqual(await drawer.getByLabel("Chat ID").inputValue(), String(CHAT), "chat id shown without its prefix");
        assertEqual(await drawer.getByLabel("Name").inputValue(), "Helper", "saved name");
        await shot(page, "bot-drawer");
        await drawer.getByRole("button", { name: "Sender groups" }).click();
        await drawer.getByRole("menuitem", { name: "Manage groups" }).click();
        const groups = page.getByRole("dialog", { name: "Sender Groups" });
        await groups.getByText("1 bot").waitFor();
        await shot(page, "sender-group-drawer");
        const [before] = await backendCall(backend.url, "list_bots");

        // A restart: the saved bot comes back under its own id, its channel reconnects, and it answers again.
        await page.close();
        await backend.stop({ keep: true });
        backend = await startBackend({ env, root: backend.root });
        page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
        page.on("pageerror", (e) => errors.push(String(e)));
        await page.goto(backend.url);
        await page.getByRole("button", { name: "Bots" }).click();
        await page.getByTestId("bot-row").getByText("Helper").waitFor({ timeout: 15000 });
        const after = await backendCall(backend.url, "list_bots");
        assertEqual(after.length, 1, "one bot re-created");
        assertEqual(after[0].id, before.id, "the re-created bot's id");
        assertEqual(after[0].channel_binding, before.channel_binding, "same binding and groups");
        provider.enqueue({ text: "Second answer." });
        telegram.pushMessage({ chatId: CHAT, fromId: MEMBER, firstName: "Member", text: "are you back?" });
        await telegram.waitForSent((sent) => sent.some((m) => m.text.includes("Second answer.")));
        assertEqual(errors, [], "page errors");
      } catch (error) {
        throw await walkFailure(error, { page, backend, name: "bots-failure" });
      } finally {
        await page.close();
        await backend.stop();
        await provider.close();
        await telegram.close();
      }
    },
  },
];
