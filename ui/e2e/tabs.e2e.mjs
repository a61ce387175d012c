// Two pages on one app, a full disk and a killed app: no page's action costs another its work, a
// save that fails says so in plain words and keeps the text, and unsent text outlives the app.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import {
  assert,
  assertEqual,
  chooseModel,
  finishFirstRun,
  invokeFromPage,
  shot,
  until,
  walkFailure,
} from "./harness.mjs";
import { startFakeOpenAI } from "../fakes/providers.mjs";

const IN_USE = "VaxoTrel is open in another tab or window";
const MARK = "Interrupted: the app or its page closed before this reply was finished.";
// What the database says of itself, which no screen may show.
const RAW = /error returned from database|\(code: \d+\)|FOREIGN KEY|database or disk is full|constraint failed/;

const turnEnded = (page) =>
  page.getByTestId("assistant-state").and(page.getByLabel("Ready")).waitFor({ timeout: 20000 });

const send = async (page, text) => {
  await page.getByLabel("Message").fill(text);
  await page.getByRole("button", { name: "Send" }).click();
};

const sql = (page, query, values = []) =>
  invokeFromPage(page, "plugin:sql|select", { db: "sqlite:vaxo-trel.db", query, values });

// A reply's text is its content and then the pieces it was saved in while it streamed.
const savedMessages = (page) =>
  sql(
    page,
    `SELECT conversation_id, role, content || COALESCE((SELECT group_concat(text, '') FROM
      (SELECT text FROM message_parts WHERE message_id = messages.id ORDER BY seq)), '') AS content, metadata
      FROM messages ORDER BY conversation_id, sequence`,
  );

const noRawText = async (page, where) => {
  const text = await page.locator("body").innerText();
  assert(!RAW.test(text), `${where}: the database's own words reached the screen: ${text.match(RAW)?.[0]}`);
};

// The requests of the turns (not the title requests), each as its list of user and assistant texts.
const turnRequests = (provider) =>
  provider.requests
    .filter((r) => r.path.endsWith("/chat/completions") && !JSON.stringify(r.body).includes("conversation titles"))
    .map((r) => r.body.messages.filter((m) => m.role !== "system").map((m) => m.content));

// A fresh app walked through the first run in page A, with `fake-model` chosen.
const openApp = async ({ browser, startBackend }, provider) => {
  const backend = await startBackend();
  const workspace = join(backend.home, "project");
  mkdirSync(workspace, { recursive: true });
  const errors = [];
  const open = async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    page.on("pageerror", (e) => errors.push(String(e)));
    page.on("dialog", (dialog) => dialog.accept(workspace));
    return page;
  };
  const a = await open();
  await a.goto(backend.url);
  await a.getByText("Welcome to VaxoTrel").waitFor({ timeout: 15000 });
  await finishFirstRun(a, `${provider.url}/v1`);
  await a.getByText("What can I help you build?").waitFor();
  await chooseModel(a, "fake-model");
  return { backend, a, open, errors };
};

const row = (page, title) => page.getByTestId("conversation-row").filter({ hasText: title });

// Title requests fail, so each conversation keeps the name its first message gave it.
const noTitles = (request) =>
  JSON.stringify(request.body?.messages?.[0] ?? "").includes("conversation titles")
    ? { status: 500, errorMessage: "no titles here" }
    : undefined;

// A conversation closed under the page (deleted elsewhere) leaves no model chosen.
const modelChosen = async (page) => {
  if (await page.getByRole("button", { name: "Choose model" }).isVisible()) await chooseModel(page, "fake-model");
};

export const tests = [
  {
    name: "two pages on one app: New Chat, delete or send in one, then a send in the other, loses nothing",
    run: async (ctx) => {
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: noTitles });
      const { backend, a, open, errors } = await openApp(ctx, provider);
      let b = null;
      try {
        // Page A has a conversation with one turn in it.
        provider.enqueue({ text: "First answer." });
        await send(a, "Start here");
        await a.getByText("First answer.").waitFor({ timeout: 15000 });
        await turnEnded(a);

        const cases = [
          {
            name: "New Chat",
            // A starts a new conversation and types; B's New Chat clears away empty conversations.
            beforeB: async () => {
              await a.getByRole("button", { name: "New Chat" }).click();
              await a.getByText("What can I help you build?").waitFor();
            },
            inB: async () => {
              await b.getByRole("button", { name: "New Chat" }).click();
              await b.getByText("What can I help you build?").waitFor();
            },
          },
          {
            name: "delete",
            // A has its conversation open; B deletes it.
            beforeB: async () => {
              await row(a, "Start here").click();
              await a.getByText("First answer.").waitFor();
            },
            inB: async () => {
              await row(b, "Start here").click({ button: "right" });
              await b.getByRole("menuitem", { name: "Delete" }).click();
              await row(b, "Start here").waitFor({ state: "detached" });
            },
          },
          {
            name: "send",
            // A and B have the same conversation open (A's, begun after the delete); B sends a turn in it.
            beforeB: async () => {
              provider.enqueue({ text: "Shared answer." });
              await send(a, "Shared question");
              await a.getByText("Shared answer.").waitFor({ timeout: 15000 });
              await turnEnded(a);
            },
            inB: async () => {
              await row(b, "Draft of A before delete").click();
              await b.getByText("Shared answer.").waitFor();
              provider.enqueue({ text: "Answer from B." });
              await send(b, "Question from B");
              await b.getByText("Answer from B.").waitFor({ timeout: 15000 });
              await turnEnded(b);
            },
          },
        ];

        for (const step of cases) {
          await step.beforeB();
          const draft = `Draft of A before ${step.name}`;
          await a.getByLabel("Message").fill(draft);

          // B opens on the same app and takes over: A says so, keeps its text and shows what it had.
          b = await open();
          await b.goto(backend.url);
          await b.getByLabel("Message").waitFor({ timeout: 15000 });
          const notice = a.getByTestId("in-use-elsewhere");
          await notice.getByRole("heading", { name: IN_USE }).waitFor({ timeout: 10000 });
          assertEqual(await a.getByLabel("Message").inputValue(), draft, `${step.name}: A keeps its text`);
          assert(await a.getByLabel("Message").isDisabled(), `${step.name}: A's field waits`);
          if (step.name === "New Chat") await shot(a, "tabs-in-use-elsewhere");
          await step.inB();

          // A is taken back: B now says so, and A's send goes through with what B did in view.
          const before = turnRequests(provider).length;
          await notice.getByRole("button", { name: "Use here" }).click();
          await notice.waitFor({ state: "detached" });
          await b.getByTestId("in-use-elsewhere").waitFor({ timeout: 10000 });
          assert(await b.getByLabel("Message").isDisabled(), `${step.name}: B's field waits`);
          if (step.name === "send") await a.getByText("Answer from B.").waitFor();
          await modelChosen(a);
          provider.enqueue({ text: `Answer to A after ${step.name}.` });
          await a.getByRole("button", { name: "Send" }).click();
          await a.getByText(`Answer to A after ${step.name}.`).waitFor({ timeout: 15000 });
          await turnEnded(a);
          await noRawText(a, `${step.name}: A`);
          await noRawText(b, `${step.name}: B`);
          assertEqual(await a.getByRole("alert").count(), 0, `${step.name}: no failure in A`);

          // The question is saved with its answer; after a send in B, A's request held B's turn.
          const saved = await savedMessages(a);
          const mine = saved.filter((m) => m.content === draft);
          assertEqual(mine.length, 1, `${step.name}: A's message saved once`);
          const sameConversation = saved.filter((m) => m.conversation_id === mine[0].conversation_id);
          assert(
            sameConversation.some((m) => m.content === `Answer to A after ${step.name}.` && m.metadata === null),
            `${step.name}: its answer saved whole`,
          );
          const sent = turnRequests(provider).slice(before);
          assertEqual(sent.length, 1, `${step.name}: one model request`);
          if (step.name === "send") {
            const texts = sent[0].map((content) => JSON.stringify(content));
            const at = (text) => texts.findIndex((t) => t.includes(text));
            assert(
              at("Shared answer.") < at("Question from B") &&
                at("Question from B") < at("Answer from B.") &&
                at("Answer from B.") < at(draft),
              `A's request holds B's turn before A's message: ${texts.join(" | ")}`,
            );
          }
          await b.close();
          b = null;
        }
        assertEqual(errors, [], "page errors");
      } catch (error) {
        throw await walkFailure(error, { page: a, backend, name: "tabs-failure" });
      } finally {
        await b?.close();
        await a.close();
        await backend.stop();
        await provider.close();
      }
    },
  },
  {
    name: "a page taken over while its turn runs stops the turn and saves what it showed, unmarked, for the other page to read",
    run: async (ctx) => {
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: noTitles });
      const { backend, a, open, errors } = await openApp(ctx, provider);
      let b = null;
      try {
        const cases = [
          {
            // The reply streams on (its connection stays open) when the other page takes over.
            name: "a streaming reply",
            question: "Tell me a long story",
            reply: { text: "Once upon a time, in part.", hold: true },
            shown: (page) => page.getByText("Once upon a time, in part.").waitFor({ timeout: 15000 }),
            // Saved as a stop leaves it: the text so far, then the cancelled request's error.
            saved: (m) => m.content.startsWith("Once upon a time, in part."),
          },
          {
            // The turn waits for the user's permission when the other page takes over.
            name: "a call at the permission prompt",
            question: "Install it",
            reply: { text: "Installing.", toolCalls: [{ name: "bash", input: { command: "make install" } }] },
            shown: (page) => page.getByRole("button", { name: "Allow", exact: true }).waitFor({ timeout: 15000 }),
            saved: (m) =>
              m.content.startsWith("Installing.") &&
              JSON.parse(m.tool_calls ?? "[]").every((call) => call.status === "not_run"),
          },
        ];
        for (const step of cases) {
          // Each case in a conversation of its own, which asks for its model.
          await a.getByRole("button", { name: "New Chat" }).click();
          await a.getByRole("button", { name: "Choose model" }).waitFor();
          await chooseModel(a, "fake-model");
          provider.enqueue(step.reply);
          await send(a, step.question);
          await step.shown(a);

          // B opens and takes over while A's turn runs: A stops it and saves the reply as it showed it.
          b = await open();
          await b.goto(backend.url);
          await b.getByLabel("Message").waitFor({ timeout: 15000 });
          await a.getByTestId("in-use-elsewhere").getByRole("heading", { name: IN_USE }).waitFor({ timeout: 10000 });
          const reply = async () =>
            (
              await sql(
                a,
                "SELECT m.content, m.tool_calls, m.metadata FROM messages m JOIN messages q ON q.conversation_id = m.conversation_id WHERE q.content = ? AND m.role = 'assistant'",
                [step.question],
              )
            )[0];
          await until(`${step.name}: A's reply to be saved, unmarked`, async () => {
            const saved = await reply();
            return saved !== undefined && saved.metadata === null && step.saved(saved);
          });
          await turnEnded(a);

          // B reads the reply as A left it: whole as far as it went, not called interrupted.
          await row(b, step.question).click();
          await b.getByText(step.reply.text).waitFor();
          assertEqual(await b.getByText(MARK).count(), 0, `${step.name}: B does not call the reply interrupted`);
          if (step.reply.toolCalls) {
            const card = await b.getByTestId("tool-call-card").textContent();
            assert(card.includes("Not run"), `${step.name}: the call did not run: ${card}`);
          }
          await noRawText(a, `${step.name}: A`);
          await noRawText(b, `${step.name}: B`);

          // A is taken back for the next case.
          await a.getByTestId("in-use-elsewhere").getByRole("button", { name: "Use here" }).click();
          await b.getByTestId("in-use-elsewhere").waitFor({ timeout: 10000 });
          await b.close();
          b = null;
        }
        assertEqual(errors, [], "page errors");
      } catch (error) {
        throw await walkFailure(error, { page: a, backend, name: "taken-over-turn-failure" });
      } finally {
        await b?.close();
        await a.close();
        await backend.stop();
        await provider.close();
      }
    },
  },
  {
    name: "a full disk: a send that cannot be saved keeps its text, a reply cut by it is saved whole once there is room, unmarked",
    run: async (ctx) => {
      // The reply streams for a few seconds, so the disk can fill while it does.
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: noTitles, eventDelayMs: 15 });
      const { backend, a, errors } = await openApp(ctx, provider);
      // The database may not grow past its present size: as a full disk does to it.
      const fill = () => sql(a, "PRAGMA max_page_count = 1");
      const makeRoom = () => sql(a, "PRAGMA max_page_count = 1073741823");
      try {
        // A message too large for the room left is not sent: the field keeps it, the page says why.
        const large = `Please read this: ${"x".repeat(120000)}`;
        await fill();
        await send(a, large);
        const banner = a.getByRole("alert");
        await banner
          .getByText(/The message was not sent because the disk that holds VaxoTrel's data is full/)
          .waitFor();
        // The box gets the text back once the send has given up, which may come after the banner.
        let field = "";
        await until(
          () => `the field to keep the message (it holds ${field.length} characters)`,
          async () => (field = await a.getByLabel("Message").inputValue()) === large,
        );
        assertEqual(
          (await savedMessages(a)).filter((m) => m.role === "user"),
          [],
          "nothing saved",
        );
        await noRawText(a, "after the failed send");
        await a.getByLabel("Message").fill("Short question");
        await shot(a, "disk-full-send");

        // Room again; the disk fills while the reply streams.
        await makeRoom();
        await a.getByRole("button", { name: "Dismiss error" }).click();
        const reply = Array.from({ length: 300 }, (_, i) => `Paragraph ${i}: ${"word ".repeat(80)}`).join("\n\n");
        provider.enqueue({ text: reply, pieceSize: 900 });
        await a.getByRole("button", { name: "Send" }).click();
        await until("the reply's first part to be saved", async () =>
          (await savedMessages(a)).some((m) => m.role === "assistant" && m.content.length > 0),
        );
        await fill();
        await banner
          .getByText(/Part of this reply is not saved yet because the disk that holds VaxoTrel's data is full/)
          .waitFor({
            timeout: 20000,
          });
        await turnEnded(a);
        // The page shows the whole reply; the saved copy stops short and keeps its mark meanwhile.
        await a.getByText("Paragraph 299:").waitFor();
        const cut = (await savedMessages(a)).find((m) => m.role === "assistant" && m.content !== "");
        assert(cut.content.length < reply.length, "the saved copy stopped where the disk filled");
        await noRawText(a, "after the disk filled mid-reply");
        // Taken as it stands: a long reply of text alone leaves the message list with nothing to focus,
        // which the accessibility check reports apart from what this walk is about.
        await shot(a, "disk-full-reply", { settled: false });

        await makeRoom();
        await until("the whole reply to be saved, unmarked", async () =>
          (await savedMessages(a)).some((m) => m.role === "assistant" && m.content === reply && m.metadata === null),
        );
        await banner.waitFor({ state: "detached" });
        await a.reload();
        await row(a, "Short question").click();
        await a.getByText("Paragraph 299:").waitFor();
        assertEqual(await a.getByText(MARK).count(), 0, "not called interrupted");
        assertEqual(errors, [], "page errors");
      } catch (error) {
        throw await walkFailure(error, { page: a, backend, name: "disk-full-failure" });
      } finally {
        await makeRoom().catch(() => undefined);
        await a.close();
        await backend.stop();
        await provider.close();
      }
    },
  },
  {
    name: "unsent text outlives the app being killed",
    run: async (ctx) => {
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: noTitles });
      const opened = await openApp(ctx, provider);
      const { a, errors } = opened;
      let { backend } = opened;
      try {
        const draft = "A long thought I have not sent yet";
        await a.getByLabel("Message").fill(draft);
        await until("the unsent text to be saved", async () =>
          (await sql(a, "SELECT value FROM settings WHERE key = 'message_draft'")).some(
            (s) => JSON.parse(s.value) === draft,
          ),
        );
        const { root, port } = backend;
        await backend.stop({ keep: true, signal: "SIGKILL" });
        backend = await ctx.startBackend({ root, port });
        await a.goto(backend.url);
        await until(
          "the field to show the unsent text",
          async () => (await a.getByLabel("Message").inputValue()) === draft,
        );
        // Sent, it is gone from the store of unsent text.
        await modelChosen(a);
        provider.enqueue({ text: "Thought received." });
        await a.getByRole("button", { name: "Send" }).click();
        await a.getByText("Thought received.").waitFor({ timeout: 15000 });
        await until("the unsent text to be cleared", async () =>
          (await sql(a, "SELECT value FROM settings WHERE key = 'message_draft'")).every(
            (s) => JSON.parse(s.value) === "",
          ),
        );
        assertEqual(errors, [], "page errors");
      } catch (error) {
        throw await walkFailure(error, { page: a, backend, name: "draft-failure" });
      } finally {
        await a.close();
        await backend.stop();
        await provider.close();
      }
    },
  },
  {
    name: "killed at the permission prompt: the call comes back with its command, not run and not counted",
    run: async (ctx) => {
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: noTitles });
      const opened = await openApp(ctx, provider);
      const { a, errors } = opened;
      let { backend } = opened;
      try {
        provider.enqueue({ text: "Installing.", toolCalls: [{ name: "bash", input: { command: "make install" } }] });
        await send(a, "Install it");
        await a.getByRole("button", { name: "Allow", exact: true }).waitFor({ timeout: 15000 });
        // Killed as soon as the prompt shows: the call was saved with its command before it asked.
        const { root, port } = backend;
        await backend.stop({ keep: true, signal: "SIGKILL" });
        backend = await ctx.startBackend({ root, port });
        await a.goto(backend.url);
        await row(a, "Install it").click();
        const card = a.getByTestId("tool-call-card");
        await card.waitFor();
        const words = await card.textContent();
        assert(words.includes("make install"), `the card keeps the command: ${words}`);
        assert(words.includes("Not run"), `the card says the call did not run: ${words}`);
        await a.getByText("Activity (0 tools executed)").waitFor();
        await a.getByText(MARK).waitFor();
        await shot(a, "killed-at-permission-prompt");
        assertEqual(errors, [], "page errors");
      } catch (error) {
        throw await walkFailure(error, { page: a, backend, name: "killed-at-prompt-failure" });
      } finally {
        await a.close();
        await backend.stop();
        await provider.close();
      }
    },
  },
];
