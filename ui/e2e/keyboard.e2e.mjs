// Keyboard walks: the first-run wizard, a chat whose permission prompt waits while another
// conversation goes on, the sidebar, the model picker, the bot wizard and the bots popover, and
// the Security tab, each done from the keyboard alone. After every action that takes its own control
// away, the focus is on the control a keyboard user goes on with, never on the page.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  assert,
  assertEqual,
  E2E_TELEGRAM_TOKEN,
  pageAfterFirstRun,
  shot,
  titleReply,
  until,
  walkFailure,
} from "./harness.mjs";
import { startFakeOpenAI } from "../fakes/providers.mjs";

// What has the focus, in words, for a failure's message.
const describeFocus = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (el === null || el === document.body) return "the page";
    const name = el.getAttribute("aria-label") ?? el.textContent?.trim().slice(0, 40) ?? "";
    return `${el.tagName.toLowerCase()} "${name}"`;
  });

const hasFocus = (locator) =>
  locator.evaluate((el) => el === document.activeElement, undefined, { timeout: 1000 }).catch(() => false);

// Waits for the focus to reach `locator` (a closing popover or a reloaded list hands it on a
// little later than the key), naming where it is instead if it never does.
const focusGoesTo = async (page, locator, what) => {
  let seen = "";
  await until(
    () => `the focus on ${what} (it is on ${seen})`,
    async () => {
      if (await hasFocus(locator)) return true;
      seen = await describeFocus(page);
      return false;
    },
    { timeout: 5000 },
  );
};

// Presses Tab (or Shift+Tab) until `target` has the focus, as a keyboard user reaches a control.
const tabTo = async (page, target, what, key = "Tab") => {
  for (let presses = 0; presses < 80; presses++) {
    if (await hasFocus(target)) return;
    await page.keyboard.press(key);
  }
  throw new Error(`${key} never reached ${what} (the focus is on ${await describeFocus(page)})`);
};

// Opens a sidebar row's menu from the keyboard and chooses one of its items.
const rowMenu = async (page, row, item) => {
  await tabTo(page, row, "the conversation row");
  await page.keyboard.press("Shift+F10");
  const menu = page.getByRole("menu");
  await menu.waitFor();
  await tabTo(page, menu.getByRole("menuitem", { name: item }), item, "ArrowDown");
  await page.keyboard.press("Enter");
  await menu.waitFor({ state: "hidden" });
};

// The model picker's search, typed and chosen with Enter.
const pickModelByKeyboard = async (page, button, model) => {
  await tabTo(page, button, "the model picker");
  await page.keyboard.press("Enter");
  const search = page.getByRole("dialog", { name: "Choose a model" }).getByRole("combobox");
  await focusGoesTo(page, search, "the model search");
  await page.keyboard.type(model);
  await page.getByRole("option", { name: model, exact: true }).waitFor();
  await page.keyboard.press("Enter");
};

const watchedPage = async (browser) => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  return { page, errors };
};

// A message that names a command makes the model ask for it; after its result, and for any other
// message, the model answers in words.
const commandOrWords = (request) => {
  const asked = JSON.stringify(request.body?.messages ?? "");
  if (asked.includes("conversation titles")) return { text: `About ${/User: ([^\\]*)\\n/.exec(asked)?.[1]}` };
  const messages = request.body?.messages ?? [];
  const last = messages.at(-1);
  if (last?.role === "tool") return { text: `Tool said: ${String(last.content).trim()}` };
  if (String(last?.content).includes("command"))
    return { text: "Running it.", toolCalls: [{ id: "call_wait", name: "bash", input: { command: "echo waited" } }] };
  return { text: "Plain answer." };
};

// A fresh app after a first run made with the mouse; the folder chooser answers with a folder of its home.
const openMainView = async (browser, startBackend, provider) => {
  const backend = await startBackend();
  const workspace = join(backend.home, "project");
  mkdirSync(workspace, { recursive: true });
  const opened = await pageAfterFirstRun(browser, backend, provider, workspace);
  return { ...opened, backend };
};

// What a screen reader is offered: the named nodes of the accessibility tree, as "role:name".
const exposed = async (page) => {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send("Accessibility.getFullAXTree");
  await cdp.detach();
  return nodes.filter((n) => !n.ignored && n.name?.value).map((n) => `${n.role?.value}:${n.name.value}`);
};

// Tab from the focused control round the page back to `home`: what each press reached, and
// whether it lies in the sidebar or left of the window.
const tabRound = async (page, home) => {
  const reached = [];
  for (let presses = 0; presses < 60; presses++) {
    await page.keyboard.press("Tab");
    if (await hasFocus(home)) return reached;
    reached.push(
      await page.evaluate(() => {
        const el = document.activeElement;
        if (el === null || el === document.body) return { name: "the page", inSidebar: false };
        const name = el.getAttribute("aria-label") ?? el.getAttribute("title") ?? el.textContent?.trim().slice(0, 30);
        return { name, inSidebar: el.closest("aside") !== null || el.getBoundingClientRect().right <= 0 };
      }),
    );
  }
  throw new Error(`Tab never came back round: ${JSON.stringify(reached)}`);
};

export const tests = [
  {
    name: "first-run wizard by keyboard: Escape and Cancel close the cloud form and the Local AI panel, Back returns to its card, typing after Let's Go lands in the message field",
    run: async ({ browser, startBackend }) => {
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply });
      const backend = await startBackend();
      const { page, errors } = await watchedPage(browser);
      try {
        await page.goto(backend.url);
        const start = page.getByRole("button", { name: "Get Started" });
        await start.waitFor({ timeout: 15000 });
        await tabTo(page, start, "Get Started");
        await page.keyboard.press("Enter");

        // The cloud form closes on Escape and on its Cancel, and its card has the focus again.
        const card = page.getByRole("button", { name: /^OpenAI Compatible/ });
        const form = page.getByRole("group", { name: "OpenAI Compatible" });
        await tabTo(page, card, "the OpenAI Compatible card");
        await page.keyboard.press("Enter");
        await focusGoesTo(page, form.getByLabel("Endpoint"), "the endpoint field");
        await page.keyboard.type("http://typed.invalid/v1");
        await page.keyboard.press("Escape");
        await form.waitFor({ state: "hidden" });
        await focusGoesTo(page, card, "the OpenAI Compatible card after Escape");
        await page.keyboard.press("Enter");
        assertEqual(await form.getByLabel("Endpoint").inputValue(), "", "the closed form kept nothing");
        await tabTo(page, form.getByRole("button", { name: "Cancel" }), "the form's Cancel");
        await page.keyboard.press("Enter");
        await form.waitFor({ state: "hidden" });
        await focusGoesTo(page, card, "the OpenAI Compatible card after Cancel");

        // Nothing runs locally: the Local AI panel closes on Escape and on its Cancel alike.
        const offer = page.getByRole("button", { name: /^Set up Local AI/ });
        const panel = page.getByRole("group", { name: "Set up Local AI" });
        await offer.waitFor({ timeout: 15000 });
        await tabTo(page, offer, "Set up Local AI", "Shift+Tab");
        await page.keyboard.press("Enter");
        await focusGoesTo(page, panel.locator('[aria-pressed="true"]'), "the chosen local model");
        await shot(page, "keys-wizard-local-panel");
        await page.keyboard.press("Escape");
        await panel.waitFor({ state: "hidden" });
        await focusGoesTo(page, offer, "Set up Local AI after Escape");
        await page.keyboard.press("Enter");
        await tabTo(page, panel.getByRole("button", { name: "Cancel" }), "the panel's Cancel");
        await page.keyboard.press("Enter");
        await panel.waitFor({ state: "hidden" });
        await focusGoesTo(page, offer, "Set up Local AI after Cancel");

        // The provider, connected by keyboard: the focus goes on to Continue.
        await tabTo(page, card, "the OpenAI Compatible card");
        await page.keyboard.press("Enter");
        await focusGoesTo(page, form.getByLabel("Endpoint"), "the endpoint field");
        await page.keyboard.type(`${provider.url}/v1`);
        await page.keyboard.press("Tab");
        await page.keyboard.type("sk-e2e-secret-key");
        await page.keyboard.press("Enter");
        await focusGoesTo(page, page.getByRole("button", { name: "Continue" }), "Continue");
        await page.keyboard.press("Enter");

        // The channel step: Back leaves the Telegram form for the Telegram card.
        const telegram = page.getByRole("button", { name: /^Telegram/ });
        await tabTo(page, telegram, "the Telegram card");
        await page.keyboard.press("Enter");
        const token = page.getByLabel("Bot Token");
        await focusGoesTo(page, token, "the bot token field");
        await tabTo(page, page.getByRole("button", { name: "Back" }), "Back", "Shift+Tab");
        await page.keyboard.press("Enter");
        await token.waitFor({ state: "hidden" });
        await focusGoesTo(page, telegram, "the Telegram card after Back");
        await page.keyboard.press("Enter");
        await focusGoesTo(page, token, "the bot token field");
        await page.keyboard.type("100200:e2e-harness-token");
        await page.keyboard.press("Enter");
        await page.getByText("Telegram connected!").waitFor({ timeout: 15000 });
        await focusGoesTo(page, page.getByRole("button", { name: "Continue" }), "Continue after the channel");
        await page.keyboard.press("Enter");

        // After "Let's Go", what the user types lands in the message field.
        const go = page.getByRole("button", { name: "Let's Go" });
        await focusGoesTo(page, go, "Let's Go");
        await page.keyboard.press("Enter");
        await page.getByText("What can I help you build?").waitFor();
        const field = page.getByLabel("Message");
        await focusGoesTo(page, field, "the message field after the wizard");
        await page.keyboard.type("first words");
        assertEqual(await field.inputValue(), "first words", "typing after the wizard reaches the message field");
        await shot(page, "keys-after-wizard");
        assertEqual(errors, [], "page errors");
      } catch (error) {
        throw await walkFailure(error, { page, backend, name: "keys-wizard-failure" });
      } finally {
        await page.close();
        await backend.stop();
        await provider.close();
      }
    },
  },
  {
    name: "a refused channel token gives the focus to the token, the welcome names only what this build connects; a hidden sidebar is out of the Tab order and the accessibility tree; the slash menu is a combobox whose highlighted skill is in sight",
    run: async ({ browser, startBackend }) => {
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: commandOrWords });
      const backend = await startBackend();
      const workspace = join(backend.home, "project");
      for (let n = 1; n <= 16; n++) {
        const name = `skill${String(n).padStart(2, "0")}`;
        mkdirSync(join(workspace, ".vaxotrel/skills", name), { recursive: true });
        writeFileSync(
          join(workspace, ".vaxotrel/skills", name, "SKILL.md"),
          `---\nname: ${name}\ndescription: Skill number ${n}\n---\nDo step ${n}.\n`,
        );
      }
      const { page, errors } = await watchedPage(browser);
      page.on("dialog", (dialog) => dialog.accept(workspace));
      try {
        await page.goto(backend.url);
        const welcome = page.getByText(/^Your personal assistant/);
        await welcome.waitFor({ timeout: 15000 });
        const wordsOf = async (locator) => (await locator.innerText()).replace(/\s+/g, " ");
        assert(!(await wordsOf(welcome)).includes("WhatsApp"), `the welcome names WhatsApp: ${await wordsOf(welcome)}`);
        await page.getByRole("button", { name: "Get Started" }).click();
        await page.getByRole("button", { name: /OpenAI Compatible/ }).click();
        await page.getByLabel("Endpoint").fill(`${provider.url}/v1`);
        await page.getByLabel("API key").fill("sk-e2e-secret-key");
        await page.getByRole("button", { name: "Connect", exact: true }).click();
        await page.getByRole("button", { name: "Continue" }).click();
        const subtitle = page.getByText(/^Let people reach your bots from/);
        await page
          .getByRole("button", { name: /^WhatsApp/ })
          .getByText("Not available in this version")
          .waitFor();
        assertEqual(await wordsOf(subtitle), "Let people reach your bots from Discord or Telegram.", "the subtitle");

        // A token the service refuses, Connect clicked with the mouse: the token to correct has the focus.
        await page.getByRole("button", { name: /^Telegram/ }).click();
        const token = page.getByLabel("Bot Token");
        await token.fill("100200:refused-token");
        await page.getByRole("button", { name: "Connect", exact: true }).click();
        await page
          .getByRole("alert")
          .filter({ hasText: /Telegram/ })
          .waitFor({ timeout: 15000 });
        await focusGoesTo(page, token, "the token field after a refused token");
        await shot(page, "keys-channel-refused");
        await page.keyboard.press("Control+a");
        await page.keyboard.type(E2E_TELEGRAM_TOKEN);
        await page.keyboard.press("Enter");
        await page.getByText("Telegram connected!").waitFor({ timeout: 15000 });
        await page.getByRole("button", { name: "Continue" }).click();
        await page.getByRole("button", { name: "Let's Go" }).click();
        await page.getByText("What can I help you build?").waitFor();

        // A conversation in the sidebar, then the sidebar hidden with Ctrl+B.
        await page.getByTestId("workspace-picker").click();
        await page.getByTestId("workspace-picker").getByText("project").waitFor();
        await pickModelByKeyboard(page, page.getByRole("button", { name: "Choose model" }), "fake-model");
        const field = page.getByLabel("Message");
        await focusGoesTo(page, field, "the message field after choosing a model");
        await page.keyboard.type("Just say hi");
        await page.keyboard.press("Control+Enter");
        await page.getByText("Plain answer.").waitFor({ timeout: 15000 });
        const row = page.getByTestId("conversation-row").first();
        await row.waitFor();
        const rowName = `button:${await row.getAttribute("title")}`;
        assert(
          (await tabRound(page, field)).some((c) => c.inSidebar),
          "a shown sidebar is in the Tab order",
        );
        assert((await exposed(page)).includes("button:New Chat"), "a shown sidebar is exposed");
        await page.keyboard.press("Control+b");
        await page.getByRole("button", { name: "Show sidebar" }).waitFor();
        await page.waitForFunction(() => document.querySelector("aside")?.getBoundingClientRect().width === 0);
        const reached = await tabRound(page, field);
        assertEqual(
          reached.filter((c) => c.inSidebar).map((c) => c.name),
          [],
          "controls of the hidden sidebar reached by Tab",
        );
        const offered = await exposed(page);
        for (const hidden of ["button:New Chat", "button:Search", rowName])
          assert(!offered.includes(hidden), `${hidden} is offered to a screen reader with the sidebar hidden`);
        await shot(page, "keys-sidebar-hidden");
        await page.keyboard.press("Control+b");
        await page.getByRole("button", { name: "Hide sidebar" }).waitFor();

        // The slash menu: ArrowDown past the menu's height keeps the highlighted skill in sight, and the
        // field names it for a screen reader; Enter inserts the skill that was seen.
        await field.focus();
        await page.keyboard.type("/");
        const menu = page.getByRole("listbox", { name: "Skills" });
        await menu.getByRole("option").nth(15).waitFor();
        assertEqual(
          [await field.getAttribute("role"), await field.getAttribute("aria-expanded")],
          ["combobox", "true"],
          "the field is an expanded combobox",
        );
        assertEqual(
          await field.getAttribute("aria-controls"),
          await menu.getAttribute("id"),
          "the field controls the menu",
        );
        for (let n = 0; n < 12; n++) await page.keyboard.press("ArrowDown");
        const highlighted = menu.locator('[role="option"][aria-selected="true"]');
        assertEqual(
          await field.getAttribute("aria-activedescendant"),
          await highlighted.getAttribute("id"),
          "the field's active option is the highlighted one",
        );
        assertEqual(
          await highlighted.evaluate((el) => [...el.parentElement.children].indexOf(el)),
          12,
          "highlighted row",
        );
        const inSight = await highlighted.evaluate((el) => {
          const list = el.closest('[role="listbox"]').getBoundingClientRect();
          const box = el.getBoundingClientRect();
          return box.top >= list.top - 0.5 && box.bottom <= list.bottom + 0.5;
        });
        assert(inSight, "the highlighted skill is inside the menu's visible part");
        const chosen = (await highlighted.locator("span").first().innerText()).trim();
        await shot(page, "keys-slash-menu");
        await page.keyboard.press("Enter");
        await menu.waitFor({ state: "hidden" });
        assertEqual(await field.inputValue(), chosen, "Enter inserts the skill in sight");
        assertEqual(await field.getAttribute("aria-expanded"), "false", "the closed menu is said so");
        assertEqual(errors, [], "page errors");
      } catch (error) {
        throw await walkFailure(error, { page, backend, name: "keys-sidebar-slash-failure" });
      } finally {
        await page.close();
        await backend.stop();
        await provider.close();
      }
    },
  },
  {
    name: "New Chat during a permission prompt: the new chat is free, the waiting one is marked and shows its prompt when opened; the sidebar and the model picker hand the focus on",
    run: async ({ browser, startBackend }) => {
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: commandOrWords });
      const { page, errors, close, backend } = await openMainView(browser, startBackend, provider);
      try {
        const field = page.getByLabel("Message");
        const picker = page.getByRole("button", { name: "Choose model" });
        // The model picker: a choice sends the focus to the message field, Escape back to the picker.
        await pickModelByKeyboard(page, picker, "fake-model");
        await focusGoesTo(page, field, "the message field after choosing a model");
        const chosen = page.locator('button[aria-haspopup="dialog"][title="fake-model"]');
        await tabTo(page, chosen, "the model picker", "Shift+Tab");
        await page.keyboard.press("Enter");
        await page.getByRole("dialog", { name: "Choose a model" }).waitFor();
        await page.keyboard.press("Escape");
        await page.getByRole("dialog", { name: "Choose a model" }).waitFor({ state: "hidden" });
        await focusGoesTo(page, chosen, "the model picker after Escape");

        // A workspace, then a turn whose command waits for permission.
        await page.getByTestId("workspace-picker").click();
        await page.getByTestId("workspace-picker").getByText("project").waitFor();
        await field.focus();
        await page.keyboard.type("Run the command");
        await page.keyboard.press("Control+Enter");
        const prompt = page.getByRole("alertdialog", { name: "Permission needed" });
        await prompt.waitFor({ timeout: 15000 });

        // Ctrl+N: a new chat, free to use while the other waits.
        await page.keyboard.press("Control+n");
        await prompt.waitFor({ state: "hidden" });
        await focusGoesTo(page, field, "the message field after New Chat");
        assertEqual(await field.getAttribute("placeholder"), "Ask anything...", "the new chat is not working");
        const waitingRow = page.getByTestId("conversation-row").filter({ hasText: "Permission needed" });
        await waitingRow.waitFor();
        assert(
          (await waitingRow.getAttribute("title")).includes("Run the command"),
          `the waiting row is named by its first message: ${await waitingRow.getAttribute("title")}`,
        );
        await pickModelByKeyboard(page, picker, "fake-model");
        await focusGoesTo(page, field, "the message field after choosing a model");
        await page.keyboard.type("Just say hi");
        await page.keyboard.press("Control+Enter");
        await page.getByText("Plain answer.").waitFor({ timeout: 15000 });
        assertEqual(await prompt.count(), 0, "no prompt in the new chat");
        await waitingRow.waitFor();
        await shot(page, "keys-waiting-row");

        // Opened from the keyboard, the waiting conversation shows its prompt, on Allow; Enter allows.
        await tabTo(page, waitingRow, "the waiting row", "Shift+Tab");
        await page.keyboard.press("Enter");
        await prompt.waitFor();
        await focusGoesTo(page, prompt.getByRole("button", { name: "Allow", exact: true }), "Allow");
        await shot(page, "keys-waiting-prompt");
        await page.keyboard.press("Enter");
        await page.getByText("Tool said: waited").waitFor({ timeout: 15000 });
        await page.getByTestId("assistant-state").and(page.getByLabel("Ready")).waitFor({ timeout: 15000 });
        await waitingRow.waitFor({ state: "hidden" });

        // Both conversations have their titles: renamed (or not) from its menu, a row keeps the focus.
        const rows = page.getByTestId("conversation-row");
        for (const title of ["About Run the command", "About Just say hi"])
          await rows.and(page.getByTitle(title, { exact: true })).waitFor({ timeout: 15000 });
        const ids = await rows.evaluateAll((all) => all.map((row) => row.dataset.rowId));
        const rowOf = (id) => page.locator(`[data-row-id="${id}"]`);
        await rowMenu(page, rowOf(ids[0]), "Rename");
        const title = page.getByLabel("Conversation title");
        await focusGoesTo(page, title, "the title field");
        await page.keyboard.press("Control+a");
        await page.keyboard.type("Renamed by keys");
        await page.keyboard.press("Enter");
        await rowOf(ids[0])
          .and(page.getByTitle("Renamed by keys", { exact: true }))
          .waitFor();
        await focusGoesTo(page, rowOf(ids[0]), "the renamed row");
        await rowMenu(page, rowOf(ids[1]), "Rename");
        await focusGoesTo(page, title, "the title field");
        await page.keyboard.type(" and more");
        await page.keyboard.press("Escape");
        await title.waitFor({ state: "hidden" });
        await focusGoesTo(page, rowOf(ids[1]), "the row after a cancelled rename");
        assertEqual(
          await rowOf(ids[1]).getAttribute("title"),
          "About Just say hi",
          "the cancelled rename kept the title",
        );

        // Escape in the search gives the focus back to Search.
        const search = page.getByRole("button", { name: "Search", exact: true });
        await tabTo(page, search, "Search", "Shift+Tab");
        await page.keyboard.press("Enter");
        await focusGoesTo(page, page.getByLabel("Search conversations"), "the search field");
        await page.keyboard.type("renamed");
        await rows.nth(1).waitFor({ state: "hidden" });
        await page.keyboard.press("Escape");
        await focusGoesTo(page, search, "Search after Escape");
        await rows.nth(1).waitFor();

        // A deleted row hands the focus to the row after it.
        await rowMenu(page, rowOf(ids[0]), "Delete");
        await rowOf(ids[0]).waitFor({ state: "hidden" });
        await focusGoesTo(page, rowOf(ids[1]), "the next row after the deletion");

        // Ctrl+N from the sidebar: the message field.
        await page.keyboard.press("Control+n");
        await focusGoesTo(page, field, "the message field after Ctrl+N");
        assertEqual(errors, [], "page errors");
      } catch (error) {
        throw await walkFailure(error, { page, backend, name: "keys-chat-failure" });
      } finally {
        await close();
      }
    },
  },
  {
    name: "bot wizard and bots popover by keyboard: every way out of a filled form asks, Remove asks naming the bot, Tab out of the popover closes it, Escape, Create, Edit, Stop, Start and Settings' questions hand the focus on; the greeting leaves the popover clear; a removed folder in the Security tab hands it to the next",
    run: async ({ browser, startBackend }) => {
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply });
      const { page, errors, close, backend } = await openMainView(browser, startBackend, provider);
      try {
        // Security: two allowed folders; removing the first puts the focus on the second's Remove.
        await page.keyboard.press("Control+,");
        const settings = page.getByRole("dialog", { name: "Settings" });
        await settings.waitFor();
        const security = settings.getByRole("tab", { name: "Security" });
        await tabTo(page, settings.getByRole("tab", { selected: true }), "the selected tab");
        await tabTo(page, security, "the Security tab", "ArrowRight");
        await settings.getByTestId("mount-roots").waitFor();
        const folder = settings.getByLabel("Folder to allow");
        await tabTo(page, folder, "the folder field");
        for (const path of ["/srv/first", "/srv/second"]) {
          await page.keyboard.type(path);
          await page.keyboard.press("Enter");
          await settings.getByRole("button", { name: `Remove ${path}` }).waitFor();
        }
        await tabTo(
          page,
          settings.getByRole("button", { name: "Remove /srv/first" }),
          "Remove /srv/first",
          "Shift+Tab",
        );
        await page.keyboard.press("Enter");
        await settings.getByRole("button", { name: "Remove /srv/first" }).waitFor({ state: "hidden" });
        await focusGoesTo(page, settings.getByRole("button", { name: "Remove /srv/second" }), "Remove /srv/second");
        await shot(page, "keys-security-removed");
        await page.keyboard.press("Escape");
        await settings.waitFor({ state: "hidden" });

        // The bot wizard: Escape over a filled step asks; Keep Editing keeps the draft.
        const botsButton = page.getByRole("button", { name: "Bots", exact: true });
        const popover = page.getByTestId("bots-popover");
        const openWizard = async () => {
          await tabTo(page, botsButton, "Bots");
          await page.keyboard.press("Enter");
          await popover.waitFor();
          await tabTo(page, popover.getByRole("button", { name: "New Bot" }), "New Bot");
          await page.keyboard.press("Enter");
          const wizard = page.getByRole("dialog", { name: "Create a Bot" });
          await wizard.waitFor();
          return wizard;
        };
        let wizard = await openWizard();
        const chatId = wizard.getByLabel("Chat ID");
        await tabTo(page, chatId, "Chat ID");
        await page.keyboard.type("4242");
        await page.keyboard.press("Escape");
        const ask = page.getByRole("alertdialog", { name: "Discard this bot?" });
        await ask.waitFor();
        await focusGoesTo(page, ask.getByRole("button", { name: "Keep Editing" }), "Keep Editing");
        await shot(page, "keys-bot-discard");
        await page.keyboard.press("Enter");
        await ask.waitFor({ state: "hidden" });
        await focusGoesTo(page, chatId, "Chat ID after Keep Editing");
        assertEqual(await chatId.inputValue(), "4242", "the draft is kept");
        // Escape again, then Discard: the wizard closes and the focus is back on Bots.
        await page.keyboard.press("Escape");
        await ask.waitFor();
        await tabTo(page, ask.getByRole("button", { name: "Discard" }), "Discard");
        await page.keyboard.press("Enter");
        await wizard.waitFor({ state: "hidden" });
        await focusGoesTo(page, botsButton, "Bots after Discard");

        // The Advanced form drops nothing without asking either: Escape over a typed name asks.
        wizard = await openWizard();
        await tabTo(page, wizard.getByRole("button", { name: "Advanced" }), "Advanced");
        await page.keyboard.press("Enter");
        const advanced = page.getByRole("dialog", { name: "Create a Bot" });
        const nameField = advanced.getByLabel("Name", { exact: true });
        await tabTo(page, nameField, "the Advanced form's name");
        await page.keyboard.type("Typed name");
        await page.keyboard.press("Escape");
        await ask.waitFor();
        await focusGoesTo(page, ask.getByRole("button", { name: "Keep Editing" }), "Keep Editing in the Advanced form");
        await shot(page, "keys-bot-advanced-discard");
        await page.keyboard.press("Enter");
        await focusGoesTo(page, nameField, "the name after Keep Editing");
        assertEqual(await nameField.inputValue(), "Typed name", "the typed name is kept");
        await page.keyboard.press("Escape");
        await tabTo(page, ask.getByRole("button", { name: "Discard" }), "Discard");
        await page.keyboard.press("Enter");
        await advanced.waitFor({ state: "hidden" });
        await focusGoesTo(page, botsButton, "Bots after discarding the Advanced form");
        await openWizard();
        await tabTo(page, wizard.getByRole("button", { name: "Wizard" }), "Wizard");
        await page.keyboard.press("Enter");
        await wizard.getByText("Step-by-step bot creation wizard").waitFor({ state: "attached" });

        // A bot made by keyboard; the Model step takes the focus, Create Bot gives it to Bots.
        await tabTo(page, chatId, "Chat ID");
        assertEqual(await chatId.inputValue(), "", "the discarded draft is gone");
        await page.keyboard.type("4242");
        await tabTo(page, wizard.getByRole("button", { name: "Continue" }), "Continue");
        await page.keyboard.press("Enter");
        await wizard.getByText("Pick the provider and model.").waitFor();
        const botPicker = wizard.getByRole("button", { name: "Choose model" });
        await focusGoesTo(page, botPicker, "the Model step's picker");
        await pickModelByKeyboard(page, botPicker, "fake-model");
        for (const next of ["Set up its workspace", "Choose who can reach it", "Review"]) {
          await tabTo(page, wizard.getByRole("button", { name: "Continue" }), "Continue");
          await page.keyboard.press("Enter");
          await wizard.getByRole("heading", { name: next, exact: true }).waitFor();
        }
        await tabTo(page, wizard.getByLabel("Give it a name (optional)"), "the name field");
        await page.keyboard.type("Keys");
        // Cancel on the filled wizard asks as Escape does; Keep Editing keeps all five steps.
        await tabTo(page, wizard.getByRole("button", { name: "Cancel" }), "Cancel", "Shift+Tab");
        await page.keyboard.press("Enter");
        await ask.waitFor();
        await focusGoesTo(page, ask.getByRole("button", { name: "Keep Editing" }), "Keep Editing after Cancel");
        await page.keyboard.press("Enter");
        await ask.waitFor({ state: "hidden" });
        assertEqual(
          await wizard.getByLabel("Give it a name (optional)").inputValue(),
          "Keys",
          "the draft is kept after Cancel",
        );
        await tabTo(page, wizard.getByRole("button", { name: "Create Bot" }), "Create Bot");
        await page.keyboard.press("Enter");
        await wizard.waitFor({ state: "hidden" });
        await focusGoesTo(page, botsButton, "Bots after Create Bot");
        const ready = page.getByText("Keys is ready");
        await ready.waitFor({ timeout: 15000 });

        // Opened while the greeting shows, the popover's rows are not covered by it.
        await page.keyboard.press("Enter");
        const row = popover.getByTestId("bot-row");
        await row.getByText("Keys").waitFor();
        const box = await popover.boundingBox();
        const greeting = (await ready.isVisible()) ? await ready.locator("xpath=../..").boundingBox() : null;
        const overlaps =
          greeting !== null &&
          greeting.x < box.x + box.width &&
          box.x < greeting.x + greeting.width &&
          greeting.y < box.y + box.height &&
          box.y < greeting.y + greeting.height;
        assert(!overlaps, `the greeting covers the popover: ${JSON.stringify({ greeting, box })}`);
        await shot(page, "keys-bots-popover-after-create");

        // Tab past the popover's end closes it; Enter on Bots then opens it again.
        await tabTo(page, popover.getByRole("button", { name: "New Bot" }), "New Bot");
        await page.keyboard.press("Tab");
        await popover.waitFor({ state: "hidden" });
        await tabTo(page, botsButton, "Bots", "Shift+Tab");
        await page.keyboard.press("Enter");
        await popover.waitFor();

        // Escape from inside the popover gives the focus back to Bots.
        await tabTo(page, row.getByRole("button", { name: "Edit" }), "Edit");
        await page.keyboard.press("Escape");
        await popover.waitFor({ state: "hidden" });
        await focusGoesTo(page, botsButton, "Bots after Escape in the popover");

        // Edit Bot closed with Escape: the focus is back on Bots.
        await page.keyboard.press("Enter");
        await tabTo(page, row.getByRole("button", { name: "Edit" }), "Edit");
        await page.keyboard.press("Enter");
        const drawer = page.getByRole("dialog", { name: "Edit Bot" });
        await drawer.getByLabel("Chat ID").waitFor();
        await page.keyboard.press("Escape");
        await drawer.waitFor({ state: "hidden" });
        await focusGoesTo(page, botsButton, "Bots after closing Edit Bot");

        // A changed Edit Bot asks before Escape or Cancel drops the change; Keep Editing keeps it.
        const openEdit = async () => {
          await tabTo(page, botsButton, "Bots");
          await page.keyboard.press("Enter");
          await tabTo(page, row.getByRole("button", { name: "Edit" }), "Edit");
          await page.keyboard.press("Enter");
          await drawer.getByLabel("Chat ID").waitFor();
          return drawer.getByLabel("Name", { exact: true });
        };
        let editName = await openEdit();
        await tabTo(page, editName, "Edit Bot's name");
        // Tab selects the name: End keeps it and types after it.
        await page.keyboard.press("End");
        await page.keyboard.type(" renamed");
        const editAsk = page.getByRole("alertdialog", { name: "Discard your changes?" });
        for (const way of ["Escape", "Cancel"]) {
          if (way === "Cancel") await tabTo(page, drawer.getByRole("button", { name: "Cancel" }), "Edit Bot's Cancel");
          await page.keyboard.press(way === "Escape" ? "Escape" : "Enter");
          await editAsk.waitFor();
          await focusGoesTo(page, editAsk.getByRole("button", { name: "Keep Editing" }), `Keep Editing after ${way}`);
          if (way === "Escape") await shot(page, "keys-edit-bot-discard");
          await page.keyboard.press("Enter");
          await editAsk.waitFor({ state: "hidden" });
          assertEqual(await editName.inputValue(), "Keys renamed", `the change is kept after ${way}`);
        }
        await page.keyboard.press("Escape");
        await tabTo(page, editAsk.getByRole("button", { name: "Discard" }), "Discard");
        await page.keyboard.press("Enter");
        await drawer.waitFor({ state: "hidden" });
        await focusGoesTo(page, botsButton, "Bots after discarding the change");
        editName = await openEdit();
        assertEqual(await editName.inputValue(), "Keys", "the discarded change is gone");
        await page.keyboard.press("Escape");
        await drawer.waitFor({ state: "hidden" });

        // Settings' questions about what the bot uses: Cancel and Escape give the focus back to the
        // control that asked.
        await page.keyboard.press("Control+,");
        await settings.waitFor();
        for (const [tab, control, question] of [
          ["Providers", settings.getByRole("button", { name: /^Delete / }), /^Delete .*\?$/],
          ["Channels", settings.getByRole("button", { name: /^Remove Telegram/ }), /^Remove Telegram.*\?$/],
        ]) {
          await tabTo(page, settings.getByRole("tab", { selected: true }), "the selected tab");
          await tabTo(page, settings.getByRole("tab", { name: tab }), `the ${tab} tab`, "ArrowRight");
          await control.waitFor();
          for (const way of ["Cancel", "Escape"]) {
            await tabTo(page, control, `${tab}' ${await control.getAttribute("aria-label")}`);
            await page.keyboard.press("Enter");
            const confirm = page.getByRole("alertdialog", { name: question });
            await confirm.waitFor();
            if (way === "Cancel") {
              await focusGoesTo(page, confirm.getByRole("button", { name: "Cancel" }), "the question's Cancel");
              await shot(page, `keys-settings-ask-${tab.toLowerCase()}`);
              await page.keyboard.press("Enter");
            } else await page.keyboard.press("Escape");
            await confirm.waitFor({ state: "hidden" });
            await focusGoesTo(page, control, `the control that asked, after ${way} on ${tab}`);
          }
        }
        await page.keyboard.press("Escape");
        await settings.waitFor({ state: "hidden" });

        // Stop and Start give the focus to the bot's Edit; Remove asks first, naming the bot.
        await tabTo(page, botsButton, "Bots");
        await page.keyboard.press("Enter");
        await tabTo(page, row.getByRole("button", { name: "Stop" }), "Stop");
        await shot(page, "keys-bots-popover");
        assertEqual(
          await row.getByRole("button").evaluateAll((buttons) => buttons.map((b) => b.getAttribute("aria-label"))),
          ["Edit Keys", "Stop Keys", "Remove Keys"],
          "each of the row's buttons names its bot",
        );
        await page.keyboard.press("Enter");
        await row.getByRole("button", { name: "Stop" }).waitFor({ state: "hidden" });
        await focusGoesTo(page, row.getByRole("button", { name: "Edit" }), "the bot's Edit after Stop");
        await tabTo(page, row.getByRole("button", { name: "Start" }), "Start");
        await page.keyboard.press("Enter");
        await row.getByRole("button", { name: "Stop" }).waitFor({ timeout: 15000 });
        await focusGoesTo(page, row.getByRole("button", { name: "Edit" }), "the bot's Edit after Start");
        const remove = row.getByRole("button", { name: "Remove" });
        const removeAsk = page.getByRole("alertdialog", { name: "Remove Keys?" });
        await tabTo(page, remove, "Remove");
        await page.keyboard.press("Enter");
        await removeAsk.waitFor();
        await focusGoesTo(page, removeAsk.getByRole("button", { name: "Cancel" }), "Cancel in the removal question");
        await shot(page, "keys-bot-remove-ask");
        await page.keyboard.press("Escape");
        await removeAsk.waitFor({ state: "hidden" });
        await focusGoesTo(page, remove, "Remove after keeping the bot");
        await popover.waitFor();
        await page.keyboard.press("Enter");
        await tabTo(page, removeAsk.getByRole("button", { name: "Remove" }), "the question's Remove");
        await page.keyboard.press("Enter");
        await row.waitFor({ state: "hidden", timeout: 15000 });
        await focusGoesTo(page, popover.getByRole("button", { name: "New Bot" }), "New Bot after Remove");
        await popover.getByText("No bots running").waitFor();
        assertEqual(errors, [], "page errors");
      } catch (error) {
        throw await walkFailure(error, { page, backend, name: "keys-bots-failure" });
      } finally {
        await close();
      }
    },
  },
];
