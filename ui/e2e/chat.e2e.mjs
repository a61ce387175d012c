// The chat view end to end after a first run: skills of a chosen workspace, a failed turn, and a
// running turn that must keep its reply while the conversation list reloads.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  assert,
  assertEqual,
  chooseModel,
  invokeFromPage,
  pageAfterFirstRun,
  shot,
  titleReply,
  until,
} from "./harness.mjs";
import { startFakeAnthropic, startFakeOpenAI } from "../fakes/providers.mjs";

// Picks another model in the toolbar's model picker, which shows the current one.
const switchModel = async (page, from, to) => {
  await page.locator(`button[aria-haspopup="dialog"][title="${from}"]`).click();
  await page.getByRole("dialog", { name: "Choose a model" }).getByRole("option", { name: to, exact: true }).click();
  await page.locator(`button[aria-haspopup="dialog"][title="${to}"]`).waitFor();
};

// A fresh app in the browser, walked through the first-run wizard with one OpenAI-compatible
// provider at the fake; `workspace` is the folder the folder chooser answers with.
const openAfterFirstRun = async ({ browser, startBackend }, provider) => {
  const backend = await startBackend();
  const workspace = join(backend.home, "project");
  mkdirSync(workspace, { recursive: true });
  const opened = await pageAfterFirstRun(browser, backend, provider, workspace, async (page) => watchCalls(page));
  return { ...opened, workspace };
};

const chooseWorkspace = async (page) => {
  await page.getByTestId("workspace-picker").click();
  await page.getByTestId("workspace-picker").getByText("project").waitFor();
};

const send = async (page, text) => {
  await page.getByLabel("Message").fill(text);
  await page.getByRole("button", { name: "Send" }).click();
};

// The turn is over when the title bar's state dot reads "Ready" again.
const turnEnded = (page) =>
  page.getByTestId("assistant-state").and(page.getByLabel("Ready")).waitFor({ timeout: 15000 });

// The page's calls to the backend, read off its IPC sockets: those still unanswered, and how
// many it has made.
const traffic = new WeakMap();
const watchCalls = (page) => {
  const calls = { open: new Set(), made: 0 };
  let sockets = 0;
  page.on("websocket", (ws) => {
    if (!new URL(ws.url()).pathname.startsWith("/ipc")) return;
    const socket = ++sockets;
    const read = (payload) => {
      try {
        return JSON.parse(String(payload));
      } catch {
        return null;
      }
    };
    ws.on("framesent", ({ payload }) => {
      const message = read(payload);
      if (message?.kind !== "invoke") return;
      calls.open.add(`${socket}:${message.id}`);
      calls.made++;
    });
    ws.on("framereceived", ({ payload }) => {
      const message = read(payload);
      if (message && message.kind !== "event") calls.open.delete(`${socket}:${message.id}`);
    });
    ws.on("close", () => {
      for (const key of calls.open) if (key.startsWith(`${socket}:`)) calls.open.delete(key);
    });
  });
  traffic.set(page, calls);
};

// Resolves once the page has no call to the backend in flight and made no new one in the two
// frames after its last answer: whatever it set off in reaction (a list reload, skills read
// for a chosen folder) has come back and is on screen.
const settled = async (page) => {
  const calls = traffic.get(page);
  for (;;) {
    await until(
      () => `the page's calls to be answered (${calls.open.size} open)`,
      () => calls.open.size === 0,
    );
    const made = calls.made;
    await afterFrames(page);
    if (calls.open.size === 0 && calls.made === made) return;
  }
};

// Once the page has done all it set off, every locator is still on screen (a reload that
// replaced the reply would have taken it away).
const staysVisible = async (page, locators) => {
  await settled(page);
  for (const [what, locator] of locators) assert(await locator.isVisible(), `${what} stays in view`);
};

// A reply of several paragraphs, so ten turns overflow the list at 1280x800.
const longReply = (n) =>
  Array.from(
    { length: 4 },
    (_, i) =>
      `Answer ${n}, part ${i + 1}: the module keeps its state per line and clears its cache on reload, so each step is cheap.`,
  ).join("\n\n");

// Two frames after a change, every jump the list makes on its own has happened.
const afterFrames = (page) =>
  page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// How far the list's content reaches below its view, and whether `box` lies inside the view.
const listPlace = (page, box = null) =>
  page.getByTestId("message-list").evaluate((list, selector) => {
    const view = list.getBoundingClientRect();
    const inner = selector ? list.querySelector(selector)?.getBoundingClientRect() : null;
    return {
      fromBottom: Math.round(list.scrollHeight - list.scrollTop - list.clientHeight),
      boxInside: inner ? inner.top >= view.top - 1 && inner.bottom <= view.bottom + 1 : null,
    };
  }, box);

// Sends from the keyboard, with the focus in the prompt field, as a user who keeps typing does.
const sendByKeyboard = async (page, text) => {
  const field = page.getByLabel("Message");
  await field.focus();
  await field.fill(text);
  await field.press("Control+Enter");
};

// After a reply the focus is back in the prompt field: text typed at once lands there.
const typingLandsInField = async (page, what) => {
  const field = page.getByLabel("Message");
  await field.and(page.locator(":enabled")).waitFor();
  await afterFrames(page);
  await page.keyboard.type("next");
  assertEqual(await field.inputValue(), "next", `${what}: typing after the reply reaches the prompt field`);
  await field.fill("");
};

// The model asks for a shell command in every turn and answers the command's result in words.
const commandTurns = (request) => {
  const title = titleReply(request);
  if (title) return title;
  const last = request.body?.messages?.at(-1);
  if (last?.role === "tool") return { text: `Tool said: ${String(last.content).trim()}` };
  return { text: "Running it.", toolCalls: [{ id: "call_keys", name: "bash", input: { command: "echo key-table" } }] };
};

const rememberedCount = async (page) => {
  const rows = await invokeFromPage(page, "plugin:sql|select", {
    db: "sqlite:vaxo-trel.db",
    query: "SELECT COUNT(*) AS n FROM permissions",
    values: [],
  });
  return Number(rows[0].n);
};

// Where the focus is when a key is pressed during the permission prompt; each returns what a
// press left behind that it must close again, and checks the place was reached.
const focusPlaces = {
  "the page": async (page) => {
    await page.evaluate(() => document.activeElement?.blur());
  },
  Allow: async (page) => {
    const name = await page.evaluate(() => document.activeElement?.textContent);
    assertEqual(name, "Allow", "the prompt takes the focus on Allow");
  },
  Deny: async (page) => {
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Shift+Tab");
    assertEqual(await page.evaluate(() => document.activeElement?.textContent), "Deny", "Shift+Tab twice reaches Deny");
  },
  "the search field": async (page) => {
    await page.getByRole("button", { name: "Search", exact: true }).click();
    await page.getByLabel("Search conversations").waitFor();
    return page.getByLabel("Search conversations");
  },
  "open Settings": async (page) => {
    await page.keyboard.press("Control+,");
    const panel = page.getByRole("dialog", { name: "Settings" });
    await panel.waitFor();
    await until("the focus inside Settings", () => panel.evaluate((p) => p.contains(document.activeElement)));
    return panel;
  },
  "an open menu": async (page) => {
    await page.getByTestId("conversation-row").first().click({ button: "right" });
    await page.getByRole("menu").waitFor();
    return page.getByRole("menu");
  },
};

// What each key does there: "allow", "always" (allowed and remembered), "deny" (the model hears
// the refusal), "cancel" (the reply stops, the call denied) or "none" (the prompt still waits).
const keyTable = [
  ["the page", { Enter: "allow", "Control+Enter": "always", Escape: "cancel" }],
  ["Allow", { Enter: "allow", "Control+Enter": "always", Escape: "cancel" }],
  ["Deny", { Enter: "deny", "Control+Enter": "deny", Escape: "cancel" }],
  ["the search field", { Enter: "none", "Control+Enter": "none", Escape: "none" }],
  ["open Settings", { Enter: "none", "Control+Enter": "none", Escape: "none" }],
  ["an open menu", { Enter: "none", "Control+Enter": "none", Escape: "none" }],
];

export const tests = [
  {
    name: "chat view over a CRLF-framed stream: no model says why in a banner that can be dismissed, thinking, an edit diff, a removed provider",
    run: async (ctx) => {
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply, lineEnding: "\r\n" });
      const { page, errors, close } = await openAfterFirstRun(ctx, provider);
      try {
        // No model chosen yet: the send key says why nothing went, and keeps the text.
        await sendByKeyboard(page, "Hello there");
        const banner = page
          .getByRole("alert")
          .filter({ hasText: "Choose a provider and model before sending a message." });
        await banner.waitFor();
        assertEqual(await page.getByLabel("Message").inputValue(), "Hello there", "the text stays");
        await shot(page, "chat-choose-model-banner");
        // The banner goes when dismissed.
        await banner.getByRole("button", { name: "Dismiss error" }).click();
        await banner.waitFor({ state: "hidden" });
        await chooseModel(page, "fake-model");

        // A reply that has not begun: the thinking indicator, gone once it is stopped.
        provider.enqueue({ text: "", hold: true });
        await page.getByRole("button", { name: "Send" }).click();
        await page.getByText("Thinking...").waitFor({ timeout: 15000 });
        await shot(page, "chat-thinking");
        await page.getByRole("button", { name: "Stop" }).click();
        await turnEnded(page);
        assertEqual(await page.getByText("Thinking...").count(), 0, "no thinking indicator after the stop");

        // An edit, allowed, opens in its card as the lines removed and added.
        await chooseWorkspace(page);
        provider.enqueue(
          {
            text: "Editing the note.",
            toolCalls: [
              {
                id: "call_edit",
                name: "edit_file",
                input: { path: "note.txt", old_text: "old line", new_text: "new line\nsecond" },
              },
            ],
          },
          { text: "The note is edited." },
        );
        await sendByKeyboard(page, "Edit the note");
        const prompt = page.getByRole("alertdialog", { name: "Permission needed" });
        await prompt.getByText("Modifies files").waitFor({ timeout: 15000 });
        await page.keyboard.press("Enter");
        await page.getByText("The note is edited.").waitFor({ timeout: 15000 });
        await turnEnded(page);
        const card = page.getByTestId("tool-call-card").filter({ hasText: "Edit note.txt" });
        await card.getByRole("button").first().click();
        for (const line of ["-old line", "+new line", "+second"]) await card.getByText(line, { exact: true }).waitFor();
        await shot(page, "chat-edit-diff");

        // Removing the provider the conversation uses takes its model out of the toolbar.
        await page.keyboard.press("Control+,");
        const settings = page.getByRole("dialog", { name: "Settings" });
        await settings.getByRole("tab", { name: "Providers" }).click();
        await settings.getByRole("button", { name: /^Delete / }).click();
        await settings.getByText("No providers configured").waitFor();
        await page.keyboard.press("Escape");
        await settings.waitFor({ state: "hidden" });
        await page.getByRole("button", { name: "Choose model" }).waitFor();
        assertEqual(errors, [], "page errors");
      } finally {
        await close();
      }
    },
  },
  {
    name: "keys during the permission prompt: each place of the focus and each key does what it says and no more",
    run: async (ctx) => {
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: commandTurns });
      const { page, errors, close } = await openAfterFirstRun(ctx, provider);
      const turns = () => provider.requests.filter((r) => r.body?.stream && !titleReply(r)).length;
      // Found by its markup: an open menu hides the rest of the page from role queries.
      const prompt = page.locator('[role="alertdialog"][aria-label="Permission needed"]');
      const failures = [];
      try {
        await chooseWorkspace(page);
        for (const [place, keys] of keyTable) {
          for (const [key, expected] of Object.entries(keys)) {
            const cell = `${key} with the focus on ${place}`;
            // A new conversation each time: "Always" is remembered per conversation.
            await page.evaluate(() => document.activeElement?.blur());
            await page.keyboard.press("Control+n");
            await page.getByRole("button", { name: "Choose model" }).waitFor();
            await chooseModel(page, "fake-model");
            await send(page, cell);
            await prompt.waitFor({ timeout: 15000 });
            const layer = await focusPlaces[place](page);
            const before = { turns: turns(), remembered: await rememberedCount(page) };
            await page.keyboard.press(key);
            await afterFrames(page);
            if (key === "Escape" && layer && (await layer.isVisible())) failures.push(`${cell}: ${place} stays open`);
            let seen;
            if (await prompt.isVisible()) {
              seen = "none";
              // Whatever took the key goes away, and the prompt is decided by the pointer.
              if (layer && (await layer.isVisible())) await page.keyboard.press("Escape");
              if (layer) await layer.waitFor({ state: "hidden" });
              assert(await prompt.isVisible(), `${cell}: closing what took the key leaves the prompt waiting`);
              await prompt.getByRole("button", { name: "Deny", exact: true }).click();
            } else {
              await turnEnded(page).catch(async (error) => {
                await shot(page, "chat-key-table-stuck");
                throw new Error(`${cell}: ${error.message}`);
              });
              const last = page.locator(".ui-chat-markdown").last();
              const text = (await last.textContent()) ?? "";
              if (turns() === before.turns) seen = "cancel";
              else if (text.includes("Permission denied")) seen = "deny";
              else if (text.includes("key-table")) {
                seen = (await rememberedCount(page)) > before.remembered ? "always" : "allow";
              } else seen = `unknown (${text})`;
            }
            await turnEnded(page).catch(async (error) => {
              await shot(page, "chat-key-table-stuck");
              throw new Error(`${cell} (seen ${seen}): ${error.message}`);
            });
            if (seen !== expected) failures.push(`${cell}: expected ${expected}, got ${seen}`);
          }
        }
        assertEqual(failures, [], "the key table");
        assertEqual(errors, [], "page errors");
      } finally {
        await close();
      }
    },
  },
  {
    name: "after the first-run wizard, a chosen workspace's skill shows in the slash menu and runs",
    run: async (ctx) => {
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply });
      provider.enqueue({ text: "Reviewed." });
      const { page, workspace, errors, close } = await openAfterFirstRun(ctx, provider);
      try {
        const skillDir = join(workspace, ".vaxotrel", "skills", "review");
        mkdirSync(skillDir, { recursive: true });
        writeFileSync(
          join(skillDir, "SKILL.md"),
          "---\nname: review\ndescription: Review a file for bugs\nargument-hint: <file>\n---\nReview the file $ARGUMENTS and list its bugs.\n",
        );
        await chooseModel(page, "fake-model");
        // No workspace yet: no slash menu.
        await page.getByLabel("Message").fill("/");
        assertEqual(
          await page.getByRole("listbox", { name: "Skills" }).count(),
          0,
          "no skills before a workspace is chosen",
        );

        await chooseWorkspace(page);
        // The skills load in the background after the choice, and the menu is decided on each
        // input: a "/" typed before they arrive opens nothing, so type it once they are read.
        await settled(page);
        const menu = page.getByRole("listbox", { name: "Skills" });
        const option = menu.getByRole("option", { name: /review/ });
        await page.getByLabel("Message").fill("/");
        await option.waitFor();
        assert((await menu.textContent()).includes("Review a file for bugs"), "the skill's description shows");
        await shot(page, "chat-slash-menu");

        await page.keyboard.press("Enter");
        assertEqual(await page.getByLabel("Message").inputValue(), "/review <file>", "choosing fills the command");
        await send(page, "/review main.c");
        await page.getByText("Reviewed.").waitFor({ timeout: 15000 });
        const turn = provider.requests.find(
          (r) => r.body?.stream && JSON.stringify(r.body.messages).includes("list its bugs"),
        );
        assert(turn, "the skill's body reached the model");
        assert(
          JSON.stringify(turn.body.messages).includes("Review the file main.c and list its bugs."),
          "arguments substituted",
        );
        assertEqual(errors, [], "page errors");
      } finally {
        await close();
      }
    },
  },
  {
    name: "an Anthropic provider whose port refuses: the error line stays after the turn and after list reloads",
    run: async (ctx) => {
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply });
      const { page, errors, close } = await openAfterFirstRun(ctx, provider);
      try {
        // An Anthropic provider whose models are listed once; then its port stops answering.
        const anthropic = await startFakeAnthropic({ models: ["claude-e2e"] });
        await page.getByRole("button", { name: "Settings" }).click();
        await page.getByRole("button", { name: "Add", exact: true }).click();
        await page.getByLabel("Type").selectOption("anthropic");
        await page.getByLabel("Base URL").fill(anthropic.url);
        await page.getByLabel("API Key").fill("sk-ant-e2e-key");
        await page.getByRole("button", { name: "Add provider" }).click();
        await page.getByTestId("provider-card").nth(1).waitFor();
        await page.getByRole("dialog", { name: "New Provider" }).waitFor({ state: "hidden" });
        await page.keyboard.press("Escape");
        await page.getByTestId("provider-card").first().waitFor({ state: "hidden" });
        await chooseModel(page, "claude-e2e");
        await anthropic.close();

        await send(page, "Hello from a dead port");
        const errorLine = page.locator(".ui-chat-markdown").filter({ hasText: "Error:" });
        await errorLine.waitFor({ timeout: 15000 });
        await turnEnded(page);
        const line = (await errorLine.textContent()).trim();
        assert(line.startsWith("Error: ") && line.length > "Error: ".length, `an error line with its message: ${line}`);
        // The banner carries the same message.
        assert(
          (await page.getByText(line.slice("Error: ".length), { exact: true }).count()) >= 1,
          "the banner shows the message",
        );
        await staysVisible(page, [["the error line", errorLine]]);

        // A title rename and a model choice both reload the conversation list.
        await page.getByTestId("conversation-row").first().click({ button: "right" });
        await page.getByRole("menuitem", { name: "Rename" }).click();
        await page.getByLabel("Conversation title").fill("Dead port");
        await page.getByLabel("Conversation title").press("Enter");
        await page.getByTestId("conversation-row").getByText("Dead port").waitFor();
        await switchModel(page, "claude-e2e", "fake-model");
        await staysVisible(page, [
          ["the error line", errorLine],
          ["the user's message", page.getByText("Hello from a dead port")],
        ]);
        await shot(page, "chat-error-line");
        assertEqual(errors, [], "page errors");
      } finally {
        await close();
      }
    },
  },
  {
    name: "a model change during the permission prompt keeps the streamed text, reasoning and tool card",
    run: async (ctx) => {
      const provider = await startFakeOpenAI({ models: ["fake-model", "other-model"], respond: titleReply });
      provider.enqueue(
        {
          reasoning: "The folder listing answers this.",
          text: "Let me look at the folder.",
          toolCalls: [{ id: "call_1", name: "bash", input: { command: "echo chat-e2e" } }],
        },
        { text: "The folder is **ready**." },
      );
      const { page, errors, close } = await openAfterFirstRun(ctx, provider);
      try {
        await chooseWorkspace(page);
        await chooseModel(page, "fake-model");
        await send(page, "What is in the folder?");
        const prompt = page.getByRole("alertdialog", { name: "Permission needed" });
        await prompt.waitFor({ timeout: 15000 });
        const streamed = page.getByText("Let me look at the folder.");
        const card = page.getByTestId("tool-call-card");
        const thinking = page.getByRole("button", { name: /^Thinking/ });
        await streamed.waitFor();

        await switchModel(page, "fake-model", "other-model");
        await staysVisible(page, [
          ["the streamed text", streamed],
          ["the tool card", card],
          ["the reasoning", thinking],
          ["the permission prompt", prompt],
        ]);
        await shot(page, "chat-model-change-during-prompt");

        await prompt.getByRole("button", { name: "Allow", exact: true }).click();
        await page.getByText("The folder is ready.").waitFor({ timeout: 15000 });
        await turnEnded(page);
        await staysVisible(page, [
          ["the first text", streamed],
          ["the tool card", card],
          ["the reasoning", thinking],
        ]);
        assert((await card.textContent()).includes("echo chat-e2e"), "the card names the command");
        assertEqual(errors, [], "page errors");
      } finally {
        await close();
      }
    },
  },
  // The permission prompt and later turns stay in sight whether or not the conversation
  // overflows the list; the focus comes back to the prompt field after every reply.
  ...[
    { name: "fits", plainTurns: 1 },
    { name: "overflows", plainTurns: 10 },
  ].map(({ name, plainTurns }) => ({
    name: `a conversation that ${name}: the permission prompt and every later turn are in view, the focus returns after each reply`,
    run: async (ctx) => {
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply });
      const { page, errors, close } = await openAfterFirstRun(ctx, provider);
      try {
        await chooseWorkspace(page);
        await chooseModel(page, "fake-model");
        const atEnd = async (what) => {
          await turnEnded(page);
          await afterFrames(page);
          const { fromBottom } = await listPlace(page);
          assert(fromBottom <= 80, `${what}: the list is ${fromBottom} px from its bottom`);
        };
        for (let turn = 1; turn <= plainTurns; turn++) {
          provider.enqueue({ text: longReply(turn) });
          await sendByKeyboard(page, `Question ${turn}`);
          await page.getByText(`Answer ${turn}, part 4`).waitFor({ timeout: 15000 });
          await atEnd(`plain turn ${turn}`);
          await typingLandsInField(page, `plain turn ${turn}`);
        }
        const overflowing = await page
          .getByTestId("message-list")
          .evaluate((l) => l.scrollHeight > l.clientHeight + 80);
        assertEqual(overflowing, name === "overflows", "the conversation overflows the list");

        // First tool call of the conversation: its prompt shows inside the list's view.
        provider.enqueue(
          { text: "Let me run it.", toolCalls: [{ id: "call_1", name: "bash", input: { command: "echo in-view" } }] },
          { text: "It printed in-view." },
        );
        await sendByKeyboard(page, "Run the command");
        const prompt = page.getByRole("alertdialog", { name: "Permission needed" });
        await prompt.waitFor({ timeout: 15000 });
        await afterFrames(page);
        const shown = await listPlace(page, "[role=alertdialog]");
        if (name === "overflows") await shot(page, "chat-long-permission-prompt");
        assert(
          shown.boxInside,
          `the permission prompt lies inside the list's view (${shown.fromBottom} px from the bottom)`,
        );
        await prompt.getByRole("button", { name: "Allow", exact: true }).click();
        await page.getByText("It printed in-view.").waitFor({ timeout: 15000 });
        await atEnd("the tool turn");

        // Later plain turns follow the end too.
        for (let turn = 1; turn <= 3; turn++) {
          provider.enqueue({ text: longReply(100 + turn) });
          await sendByKeyboard(page, `Follow-up ${turn}`);
          await page.getByText(`Answer ${100 + turn}, part 4`).waitFor({ timeout: 15000 });
          await atEnd(`follow-up turn ${turn}`);
          await typingLandsInField(page, `follow-up turn ${turn}`);
        }
        if (name === "overflows") await shot(page, "chat-long-after-tool-turns");
        assertEqual(errors, [], "page errors");
      } finally {
        await close();
      }
    },
  })),
  {
    name: "Stop during a running command ends it and all it started, and its card says it was stopped",
    run: async (ctx) => {
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply });
      const { page, errors, close, workspace } = await openAfterFirstRun(ctx, provider);
      // Whether process `pid` still runs (a zombie has ended).
      const alive = (pid) => {
        try {
          return !/\) Z/.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
        } catch {
          return false;
        }
      };
      const pidIn = (name) => Number(readFileSync(join(workspace, name), "utf8"));
      try {
        await chooseModel(page, "fake-model");
        await chooseWorkspace(page);
        const command =
          "echo started; echo $$ > sh.part && mv sh.part sh.pid; sleep 45 & echo $! > bg.part && mv bg.part bg.pid; wait; touch after";
        provider.enqueue({ text: "Running it.", toolCalls: [{ id: "call_sleep", name: "bash", input: { command } }] });
        await sendByKeyboard(page, "Run the long command");
        const prompt = page.getByRole("alertdialog", { name: "Permission needed" });
        await prompt.waitFor({ timeout: 15000 });
        await prompt.getByRole("button", { name: "Allow", exact: true }).click();
        await until("the command to start", () => existsSync(join(workspace, "bg.pid")));
        const [shell, sleeper] = [pidIn("sh.pid"), pidIn("bg.pid")];
        assert(alive(shell) && alive(sleeper), "the command runs");
        const card = page.getByTestId("tool-call-card");
        await card.getByLabel("executing").waitFor();

        // Stopped from the keyboard, as the prompt box's Stop does.
        await page.keyboard.press("Escape");
        await turnEnded(page);
        await until("the command and what it started to end", () => !alive(shell) && !alive(sleeper));
        await card.getByText("Stopped", { exact: true }).waitFor({ timeout: 15000 });
        assertEqual(await card.getByLabel("executing").count(), 0, "spinners left on the card");
        await card.getByRole("button").first().click();
        await card.getByText("Command stopped before it finished").waitFor();
        assert((await card.textContent()).includes("started"), "the card shows what the command printed");
        await page.getByText("Activity (1 tool executed)").waitFor();
        await shot(page, "chat-command-stopped");

        // The stopped card is what was saved: after a reload the conversation shows it the same.
        await page.reload();
        await page.getByTestId("conversation-row").first().click();
        await page.getByText("Running it.").waitFor({ timeout: 15000 });
        await page.getByTestId("tool-call-card").getByText("Stopped", { exact: true }).waitFor();
        assert(!existsSync(join(workspace, "after")), "the command went no further");
        assertEqual(errors, [], "page errors");
      } finally {
        await close();
      }
    },
  },
];
