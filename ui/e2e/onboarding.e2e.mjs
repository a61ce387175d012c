// The first-run wizard walked as a new user walks it: a provider on a loopback
// model API, then a chat channel on a loopback Telegram Bot API.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { assert, assertEqual, E2E_TELEGRAM_TOKEN, invokeFromPage, shot, titleReply, until } from "./harness.mjs";
import { startFakeOpenAI } from "../fakes/providers.mjs";

const WHATSAPP_MISSING = "WhatsApp channels are not available in this version of VaxoTrel";

// Opens the wizard and adds the loopback provider, which leads to the channel step.
const throughProviderStep = async (page, providerUrl, name) => {
  await page.getByText("Welcome to VaxoTrel").waitFor({ timeout: 15000 });
  await shot(page, `${name}-welcome`);
  await page.getByRole("button", { name: "Get Started" }).click();
  await page.getByRole("button", { name: /OpenAI Compatible/ }).click();
  await page.getByLabel("Endpoint").fill(providerUrl);
  await page.getByLabel("API key").fill("sk-e2e-wizard-key");
  await page.getByRole("button", { name: "Connect", exact: true }).click();
  await page.getByRole("button", { name: "Continue" }).waitFor();
  await shot(page, `${name}-provider`);
  await page.getByRole("button", { name: "Continue" }).click();
  await page.getByText("Connect a channel").waitFor();
};

const withWizard = async ({ browser, startBackend }, name, body) => {
  const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply });
  const backend = await startBackend();
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  try {
    await page.goto(backend.url);
    await throughProviderStep(page, `${provider.url}/v1`, name);
    await body(page, backend);
    assertEqual(errors, [], "page errors");
  } catch (error) {
    await shot(page, `${name}-failure`).catch(() => undefined);
    throw new Error(`${error?.message ?? error}\nbackend stderr:\n${backend.stderr().slice(-2000)}`, { cause: error });
  } finally {
    await page.close();
    await backend.stop();
    await provider.close();
  }
};

const rowCount = async (page, table) =>
  (
    await invokeFromPage(page, "plugin:sql|select", {
      db: "sqlite:vaxo-trel.db",
      query: `SELECT count(*) AS n FROM ${table}`,
      values: [],
    })
  )[0].n;

// The credential store refuses a write as a keyring does whose prompt was dismissed:
// the backend's file store answers so while its file is damaged.
const withRefusingStore = async ({ browser, startBackend }, body) => {
  const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply });
  const root = mkdtempSync(join(tmpdir(), "vt-e2e-"));
  const file = join(root, "config", "VaxoTrel", "credentials.json");
  mkdirSync(dirname(file), { recursive: true });
  const refuse = (on) => (on ? writeFileSync(file, "{damaged") : rmSync(file, { force: true }));
  // No session bus: the file store is the one that serves.
  const backend = await startBackend({ root, env: { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/vt-e2e-bus" } });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  try {
    await page.goto(backend.url);
    await body(page, {
      providerUrl: `${provider.url}/v1`,
      refuse,
      refusal: `Failed to write to the credential store: ${file} is damaged`,
    });
    assertEqual(errors, [], "page errors");
  } catch (error) {
    await shot(page, "wizard-store-refused-failure").catch(() => undefined);
    throw new Error(`${error?.message ?? error}\nbackend stderr:\n${backend.stderr().slice(-2000)}`, { cause: error });
  } finally {
    await page.close();
    await backend.stop();
    await provider.close();
  }
};

// The wizard's scroll area and whether an element lies wholly inside it.
const insideScroll = (locator) =>
  locator.evaluate((el) => {
    const area = document.querySelector('[data-testid="wizard-scroll"]').getBoundingClientRect();
    const box = el.getBoundingClientRect();
    return box.top >= area.top - 1 && box.bottom <= area.bottom + 1 && box.height > 0;
  });
const scrollWizard = (page, to) =>
  page.getByTestId("wizard-scroll").evaluate((area, end) => {
    area.scrollTop = end === "top" ? 0 : area.scrollHeight;
  }, to);

export const tests = [
  {
    name: "provider step at the smallest window sizes: local scan, Local AI panel reachable top to bottom, a refused key added anyway",
    run: async ({ browser, startBackend }) => {
      const provider = await startFakeOpenAI({ models: ["fake-model"], apiKey: "sk-right-key", respond: titleReply });
      const backend = await startBackend();
      const errors = [];
      try {
        for (const viewport of [
          { width: 800, height: 600 },
          { width: 1024, height: 640 },
        ]) {
          const size = `${viewport.width}x${viewport.height}`;
          const page = await browser.newPage({ viewport });
          page.on("pageerror", (e) => errors.push(String(e)));
          try {
            await page.goto(backend.url);
            await page.getByText("Welcome to VaxoTrel").waitFor({ timeout: 15000 });
            await page.getByRole("button", { name: "Get Started" }).focus();
            await page.keyboard.press("Enter");
            // The step's first control has the keyboard.
            assertEqual(
              await page.evaluate(() => document.activeElement?.tagName),
              "BUTTON",
              `${size}: the focus after Get Started`,
            );
            await page.getByText("Scanning...").waitFor({ state: "hidden", timeout: 15000 });
            await page.getByText("Local", { exact: true }).waitFor();
            await page.getByRole("button", { name: /Set up Local AI/ }).click();
            await page.getByRole("button", { name: "Install & Set Up" }).waitFor();
            await scrollWizard(page, "top");
            assert(
              await insideScroll(page.getByRole("heading", { name: "Connect a provider" })),
              `${size}: the heading is reachable`,
            );
            await shot(page, `wizard-local-setup-${size}-top`);
            await scrollWizard(page, "bottom");
            assert(
              await insideScroll(page.getByRole("button", { name: "Install & Set Up" })),
              `${size}: Install & Set Up is reachable`,
            );
            await shot(page, `wizard-local-setup-${size}-bottom`);

            // Last, as a stored provider ends the first run for the next page.
            if (viewport.width === 1024) {
              await page.getByRole("button", { name: /OpenAI Compatible/ }).click();
              await page.getByLabel("Endpoint").fill(`${provider.url}/v1`);
              await page.getByLabel("API key").fill("sk-wrong-key");
              await page.getByRole("button", { name: "Connect", exact: true }).click();
              await page.getByText("Invalid API key. You can fix it or continue anyway.").waitFor({ timeout: 15000 });
              assertEqual(await rowCount(page, "providers"), 0, "nothing stored after a refused key");
              await page.getByRole("button", { name: "Add anyway" }).click();
              const next = page.getByRole("button", { name: "Continue" });
              await next.waitFor();
              assertEqual(await rowCount(page, "providers"), 1, "the provider added anyway");
              await until("the focus on Continue", () => next.evaluate((b) => b === document.activeElement));
              await shot(page, "wizard-added-anyway");
            }
          } finally {
            await page.close();
          }
        }
        assertEqual(errors, [], "page errors");
      } finally {
        await backend.stop();
        await provider.close();
      }
    },
  },
  {
    name: "first run connects a Telegram channel on the channel step and ends in the main view with it connected",
    run: (ctx) =>
      withWizard(ctx, "wizard", async (page) => {
        // The platform cards: icon, label and hint of each.
        for (const [label, hint] of [
          ["Discord", "Connect a bot to respond in Discord channels"],
          ["Telegram", "Create a bot via @BotFather and connect it"],
          ["WhatsApp", "Scan a QR code to connect your WhatsApp"],
        ]) {
          const card = page.getByRole("button", { name: new RegExp(`^${label}`) });
          assertEqual((await card.textContent()).trim(), `${label}${hint}`, `${label} card`);
          assertEqual(await card.locator("svg").count(), 1, `${label} card draws its icon`);
        }
        await shot(page, "wizard-channels");

        await page.getByRole("button", { name: /^Telegram/ }).click();
        const steps = await page.locator("ol li").allTextContents();
        assertEqual(
          steps,
          ["Open Telegram → message @BotFather", "Send /newbot and follow the prompts", "Copy the token it gives you"],
          "instructions",
        );
        const token = page.getByLabel("Bot Token");
        assert(await token.evaluate((el) => el === document.activeElement), "token field focused");
        assertEqual(await token.getAttribute("type"), "password", "token hidden");
        const connect = page.getByRole("button", { name: "Connect", exact: true });
        assert(await connect.isDisabled(), "Connect waits for a token");
        await token.fill(E2E_TELEGRAM_TOKEN);
        await shot(page, "wizard-telegram");
        await token.press("Enter");

        await page.getByText("Telegram connected!").waitFor({ timeout: 15000 });
        await page.getByText("You can configure channels anytime in Settings.").waitFor();
        await shot(page, "wizard-telegram-connected");
        await page.getByRole("button", { name: "Continue" }).click();
        await page.getByText("You're in").waitFor();
        // The confetti is a layer over the whole window, not the step's moving box.
        const confetti = page.getByTestId("confetti");
        assertEqual(await confetti.boundingBox(), { x: 0, y: 0, width: 1280, height: 800 }, "confetti layer box");
        assert(await confetti.evaluate((el) => el.parentElement === document.body), "confetti drawn into the body");
        // Taken once the step has risen into place, while the pieces still fall.
        await page.waitForFunction(() =>
          (document.querySelector(".rise-in")?.getAnimations() ?? []).every((a) => a.playState === "finished"),
        );
        await shot(page, "wizard-done-confetti", { settled: false });
        await shot(page, "wizard-done");
        await page.getByRole("button", { name: "Let's Go" }).click();

        // The main view, with the channel live in the backend and in the settings.
        await page.getByText("What can I help you build?").waitFor();
        const channels = await invokeFromPage(page, "list_channels");
        assertEqual(
          channels.map((c) => [c.name, c.platform, c.connected, c.bot_name]),
          [["Telegram Bot", "telegram", true, "e2e_bot"]],
          "backend channels",
        );
        await page.getByRole("button", { name: "Settings" }).click();
        await page.getByRole("tab", { name: "Channels" }).click();
        const row = page.locator("[data-channel]");
        await row.getByText("@e2e_bot").waitFor({ timeout: 15000 });
        assertEqual(
          await row.getByRole("button", { name: "Disconnect" }).count(),
          1,
          "row shows the channel connected",
        );
        await shot(page, "wizard-settings-channels");
      }),
  },
  {
    name: "first run: a refused token and the missing WhatsApp service show their errors, then the step is skipped",
    run: (ctx) =>
      withWizard(ctx, "wizard-skip", async (page) => {
        await page.getByRole("button", { name: /^Telegram/ }).click();
        await page.getByLabel("Bot Token").fill("999:not-the-token");
        await page.getByRole("button", { name: "Connect", exact: true }).click();
        // The Bot API's own word for the refusal first, then what to do about it.
        await page
          .getByRole("alert")
          .getByText(/^Unauthorized: Telegram did not accept this bot token\. Copy the whole token/)
          .waitFor({ timeout: 15000 });
        assert(await page.getByRole("button", { name: "Connect", exact: true }).isEnabled(), "a retry is possible");
        await shot(page, "wizard-telegram-refused");

        await page.getByRole("button", { name: "Back" }).click();
        await page.getByRole("button", { name: /^WhatsApp/ }).click();
        assertEqual(await page.getByLabel("Bot Token").count(), 0, "WhatsApp asks for no token");
        await page.getByRole("button", { name: "Show QR Code" }).click();
        await page.getByRole("alert").getByText(WHATSAPP_MISSING).waitFor({ timeout: 15000 });
        await shot(page, "wizard-whatsapp");

        await page.getByRole("button", { name: "Back" }).click();
        await page.getByRole("button", { name: "Skip this step" }).click();
        await page.getByRole("button", { name: "Let's Go" }).click();
        await page.getByText("What can I help you build?").waitFor();
        assertEqual(await invokeFromPage(page, "list_channels"), [], "nothing connected");

        // Failed channels stay configured, disconnected.
        await page.getByRole("button", { name: "Settings" }).click();
        await page.getByRole("tab", { name: "Channels" }).click();
        await page.locator("[data-channel]").nth(1).waitFor();
        assertEqual(await page.locator("[data-channel]").count(), 2, "both attempts kept");
        assertEqual(await page.getByRole("button", { name: "Disconnect" }).count(), 0, "none connected");
      }),
  },
  {
    name: "first run: a refused credential write ends Connect with its error and keeps nothing; a channel retry keeps one channel",
    run: (ctx) =>
      withRefusingStore(ctx, async (page, { providerUrl, refuse, refusal }) => {
        await page.getByRole("button", { name: "Get Started" }).click();
        await page.getByRole("button", { name: /OpenAI Compatible/ }).click();
        await page.getByLabel("Endpoint").fill(providerUrl);
        await page.getByLabel("API key").fill("sk-e2e-wizard-key");
        const connect = page.getByRole("button", { name: "Connect", exact: true });
        refuse(true);
        await connect.click();
        await page.getByText(refusal).waitFor({ timeout: 15000 });
        assert(await connect.isEnabled(), "Connect is usable again");
        assertEqual(await connect.locator(".animate-spin").count(), 0, "no spinner");
        assertEqual(await rowCount(page, "providers"), 0, "no provider kept");
        assertEqual(await page.getByRole("button", { name: "Continue" }).count(), 0, "nothing added");
        assertEqual(await page.getByRole("button", { name: "Add anyway" }).count(), 0, "nothing to add anyway");
        await shot(page, "wizard-store-refused");

        refuse(false);
        await connect.click();
        await page.getByRole("button", { name: "Continue" }).click();
        assertEqual(await rowCount(page, "providers"), 1, "the provider once its key is kept");

        // The token refused by the store, then by Telegram, then accepted: one channel.
        await page.getByRole("button", { name: /^Telegram/ }).click();
        const token = page.getByLabel("Bot Token");
        await token.fill(E2E_TELEGRAM_TOKEN);
        refuse(true);
        await connect.click();
        await page.getByRole("alert").getByText(refusal).waitFor({ timeout: 15000 });
        assert(await connect.isEnabled(), "channel Connect is usable again");
        assertEqual(await rowCount(page, "channels"), 0, "no channel kept");
        refuse(false);
        await token.fill("999:not-the-token");
        await connect.click();
        await page
          .getByRole("alert")
          .getByText(/^Unauthorized: Telegram did not accept/)
          .waitFor({ timeout: 15000 });
        await token.fill(E2E_TELEGRAM_TOKEN);
        await connect.click();
        await page.getByText("Telegram connected!").waitFor({ timeout: 15000 });
        assertEqual(await rowCount(page, "channels"), 1, "one channel after the retry");
        const channels = await invokeFromPage(page, "list_channels");
        assertEqual(
          channels.map((c) => [c.name, c.connected]),
          [["Telegram Bot", true]],
          "backend channels",
        );
      }),
  },
];
