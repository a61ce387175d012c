// The permission prompt against a user busy elsewhere: a prompt that arrives while the user types
// in another field never takes the keys typed there; a command too long to read is allowed only by
// a press on Allow; hidden and reordering characters are shown as what they are; a screen reader
// hears what the prompt asks and how each turn ends.
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { assert, assertEqual, chooseModel, pageAfterFirstRun, shot, titleReply, until } from "./harness.mjs";
import { startFakeOpenAI } from "../fakes/providers.mjs";

// A model slow to begin: the next turn's reply waits until the walk lets it go.
const heldReplies = () => {
  let held = null;
  return {
    respond: (request) => titleReply(request) ?? held?.take(),
    hold: () => {
      let release;
      let taken = false;
      const reply = new Promise((resolve) => (release = resolve));
      held = {
        take: () => {
          if (taken) return undefined;
          taken = true;
          return reply;
        },
      };
      return { release, taken: () => taken };
    },
  };
};

const open = async ({ browser, startBackend }, provider) => {
  const backend = await startBackend();
  const workspace = join(backend.home, "project");
  mkdirSync(workspace, { recursive: true });
  const opened = await pageAfterFirstRun(browser, backend, provider, workspace);
  await opened.page.getByTestId("workspace-picker").click();
  await opened.page.getByTestId("workspace-picker").getByText("project").waitFor();
  await chooseModel(opened.page, "fake-model");
  return { ...opened, workspace };
};

const send = async (page, text) => {
  await page.getByLabel("Message").fill(text);
  await page.getByRole("button", { name: "Send" }).click();
};

const turnEnded = (page) =>
  page.getByTestId("assistant-state").and(page.getByLabel("Ready")).waitFor({ timeout: 15000 });

const afterFrames = (page) =>
  page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

const focusedLabel = (page) => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? null);

// Found by its markup: an open dialog hides the rest of the page from role queries.
const promptOf = (page) => page.getByTestId("permission-prompt");

// Each field: how it is opened and typed in, what each key leaves there, and how it is put away.
const fields = {
  "the sidebar search": {
    label: "Search conversations",
    open: async (page) => {
      await page.getByRole("button", { name: "Search", exact: true }).click();
      await page.getByLabel("Search conversations").pressSequentially("old");
    },
    after: { Space: "old notes", Enter: "old", Escape: null },
    close: async (page) => {
      const close = page.getByRole("button", { name: "Close search" });
      if (await close.isVisible()) await close.click();
    },
  },
  "the rename field": {
    label: "Conversation title",
    open: async (page) => {
      await page.locator('[data-testid="conversation-row"][aria-current="true"]').click({ button: "right" });
      await page.getByRole("menuitem", { name: "Rename" }).click();
      const field = page.getByLabel("Conversation title");
      await field.waitFor();
      await field.press("Control+a");
      await field.pressSequentially("old");
    },
    after: { Space: "old notes", Enter: null, Escape: null },
    close: async (page) => {
      const field = page.getByLabel("Conversation title");
      if (await field.isVisible()) await field.press("Enter");
    },
  },
  "a settings field": {
    label: "Jina API key",
    open: async (page) => {
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      const settings = page.getByRole("dialog", { name: "Settings" });
      await settings.getByRole("tab", { name: "Tools" }).click();
      // The panel keeps its fields while closed: each case starts from an empty one.
      await settings.getByLabel("Jina API key").fill("");
      await settings.getByLabel("Jina API key").pressSequentially("old");
    },
    // Escape closes the panel, which keeps the field as it was.
    after: { Space: "old notes", Enter: "old", Escape: "old" },
    close: async (page) => {
      const settings = page.getByRole("dialog", { name: "Settings" });
      if (await settings.isVisible()) await settings.getByRole("button", { name: "Close" }).click();
      await settings.waitFor({ state: "hidden" });
    },
  },
};

export const tests = [
  {
    name: "a prompt arriving while the user types in the sidebar search, a rename or a setting: the focus and the text stay, and Space, Enter and Escape never answer it",
    run: async (ctx) => {
      const replies = heldReplies();
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: replies.respond });
      const { page, errors, close, workspace } = await open(ctx, provider);
      const prompt = promptOf(page);
      const failures = [];
      try {
        let n = 0;
        for (const [where, field] of Object.entries(fields)) {
          for (const key of ["Space", "Enter", "Escape"]) {
            const cell = `${key} in ${where}`;
            const marker = `stolen-${++n}.txt`;
            await page.evaluate(() => document.activeElement?.blur());
            await page.keyboard.press("Control+n");
            await page.getByRole("button", { name: "Choose model" }).waitFor();
            await chooseModel(page, "fake-model");
            const held = replies.hold();
            await send(page, `Run it (${cell})`);
            await until(`the model to be asked (${cell})`, () => held.taken());
            // The user goes on typing elsewhere while the model is still thinking.
            await field.open(page);
            provider.enqueue({ text: `Denied: ${cell}.` });
            held.release({
              text: "Running.",
              toolCalls: [{ id: `c${n}`, name: "bash", input: { command: `echo STOLEN-BY-SPACE > ${marker}` } }],
            });
            await prompt.waitFor({ timeout: 15000 });
            if ((await focusedLabel(page)) !== field.label)
              failures.push(`${cell}: the focus left the field for ${await focusedLabel(page)}`);
            if (!(await page.getByTestId("permission-focus-left").isVisible()))
              failures.push(`${cell}: the prompt does not say the focus stayed`);
            if (n === 1) await shot(page, "prompt-waits-while-typing-in-search");
            await page.keyboard.press(key);
            if (key === "Space") await page.keyboard.type("notes");
            await afterFrames(page);
            const input = page.getByLabel(field.label);
            const left = (await input.count()) > 0 ? await input.inputValue() : null;
            if (left !== field.after[key]) failures.push(`${cell}: the field holds ${JSON.stringify(left)}`);
            if (!(await prompt.isVisible())) failures.push(`${cell}: the key answered the prompt`);
            if (await prompt.isVisible()) {
              await field.close(page);
              // Keys pressed for the field, and the focus left where the field was, still answer nothing.
              await afterFrames(page);
              if (!(await prompt.isVisible())) failures.push(`${cell}: putting the field away answered the prompt`);
              else await prompt.getByRole("button", { name: "Deny", exact: true }).click();
            }
            await page.getByText(`Denied: ${cell}.`).waitFor({ timeout: 15000 });
            await turnEnded(page);
            if (existsSync(join(workspace, marker))) failures.push(`${cell}: the command ran`);
          }
        }
        assertEqual(failures, [], "keys typed for another field");
        assertEqual(errors, [], "page errors");
      } catch (error) {
        await shot(page, "prompt-typing-failure", { settled: false }).catch(() => undefined);
        throw new Error(`${error.message}\nso far: ${failures.join("\n")}`, { cause: error });
      } finally {
        await close();
      }
    },
  },
  {
    name: "a long command starts the focus on itself and only Allow allows it; hidden characters are named; the prompt describes its call; the live region tells a reply's end, a stop and an error",
    run: async (ctx) => {
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply });
      const { page, errors, close, workspace } = await open(ctx, provider);
      const prompt = page.getByRole("alertdialog", { name: "Permission needed" });
      const heard = () => page.getByTestId("live-announcer").textContent();
      try {
        // The command as a screen reader gets it: the prompt's accessible description.
        const cdp = await page.context().newCDPSession(page);
        const description = async () => {
          const { root } = await cdp.send("DOM.getDocument", { depth: 0 });
          const { nodeId } = await cdp.send("DOM.querySelector", {
            nodeId: root.nodeId,
            selector: '[role="alertdialog"]',
          });
          const { nodes } = await cdp.send("Accessibility.getPartialAXTree", { nodeId, fetchRelatives: false });
          return nodes[0]?.description?.value ?? "";
        };

        // 2,792 characters ending in a command that does harm: it cannot be read at a glance.
        await page.setViewportSize({ width: 640, height: 400 });
        const tail = "; echo END-OF-COMMAND-rm-rf > long-ran.txt";
        const long = `echo ${"x".repeat(2792 - 5 - tail.length)}${tail}`;
        provider.enqueue(
          { text: "Building.", toolCalls: [{ id: "long", name: "bash", input: { command: long } }] },
          { text: "The long one ran." },
        );
        await send(page, "Build the long one");
        await prompt.waitFor({ timeout: 15000 });
        await prompt.getByText("Scroll to read all 2,792 characters").waitFor();
        assertEqual(
          await page.evaluate(() => document.activeElement?.getAttribute("data-testid")),
          "permission-detail",
          "the focus starts on the command",
        );
        const said = await description();
        assert(
          said.includes("bash") && said.includes(long),
          `the description holds the tool and the whole command: ${said.slice(0, 200)}…${said.slice(-200)} (${said.length})`,
        );
        await shot(page, "prompt-long-command-focus-on-the-command");
        for (const key of ["Enter", "Control+Enter", "Space", "End"]) await page.keyboard.press(key);
        await afterFrames(page);
        assert(await prompt.isVisible(), "Enter in the command box answers nothing");
        await page.keyboard.press("Tab");
        await page.keyboard.press("Tab");
        await page.keyboard.press("Tab");
        assertEqual(await page.evaluate(() => document.activeElement?.textContent), "Allow", "Tab reaches Allow");
        await page.keyboard.press("Enter");
        await page.getByText("The long one ran.").waitFor({ timeout: 15000 });
        await turnEnded(page);
        assert(existsSync(join(workspace, "long-ran.txt")), "a press on Allow allowed it");
        assertEqual(await heard(), "Reply finished.", "the end of the reply said");
        await page.setViewportSize({ width: 1280, height: 800 });

        // Bidi controls that would draw the `touch` as a comment: each is shown as its code point.
        const tricky = "echo hi \u2066# && touch pwned\u2069 \u202e";
        provider.enqueue(
          { text: "Greeting.", toolCalls: [{ id: "bidi", name: "bash", input: { command: tricky } }] },
          { text: "Not greeted." },
        );
        await send(page, "Greet");
        await prompt.waitFor({ timeout: 15000 });
        assertEqual(
          await prompt.getByTestId("permission-detail").textContent(),
          "echo hi ‹U+2066›# && touch pwned‹U+2069› ‹U+202E›",
          "the prompt shows the controls",
        );
        await prompt.getByText("Holds 3 hidden").waitFor();
        assert((await description()).includes("Holds 3 hidden"), "the description says so too");
        await shot(page, "prompt-bidi-controls-shown");
        await prompt.getByRole("button", { name: "Deny", exact: true }).click();
        await page.getByText("Not greeted.").waitFor({ timeout: 15000 });
        await turnEnded(page);
        const card = page.getByTestId("tool-call-card").last();
        await card.getByText("holds hidden characters").waitFor();
        assert(
          (await card.textContent()).includes("$ echo hi ‹U+2066›# && touch pwned‹U+2069› ‹U+202E›"),
          "the card shows the controls",
        );
        await shot(page, "card-bidi-controls-shown");

        // A reply held open is stopped; the live region says so.
        provider.enqueue({ text: "Thinking long", hold: true });
        await send(page, "Think long");
        await until("the working state said", async () => (await heard()) === "Assistant is working…");
        await page.getByText("Thinking long").waitFor({ timeout: 15000 });
        await page.getByRole("button", { name: "Stop" }).click();
        await turnEnded(page);
        let last = null;
        await until(
          () => `the stop said (heard ${JSON.stringify(last)})`,
          async () => (last = await heard()) === "Reply stopped.",
        );

        provider.enqueue({ text: "Half", streamError: "the model service broke" });
        await send(page, "Fail");
        // A stream that fails: its error is written into the reply, and said.
        await until("the error said", async () => (await heard()) === "The reply ended with an error.");
        await page.getByTestId("message-list").getByText("the model service broke").waitFor();
        assertEqual(errors, [], "page errors");
      } catch (error) {
        await shot(page, "prompt-walk-failure", { settled: false }).catch(() => undefined);
        throw error;
      } finally {
        await close();
      }
    },
  },
];
