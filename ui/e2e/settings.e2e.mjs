// The settings tabs and the sidebar walked as a user does, in the real app against a
// loopback model provider, a loopback Telegram and a real MCP server child process.
import { existsSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import {
  assert,
  assertEqual,
  chooseModel,
  finishFirstRun,
  invokeFromPage,
  shot,
  titleReply,
  until,
} from "./harness.mjs";
import { startFakeOpenAI } from "../fakes/providers.mjs";

const FAKE_MCP_SERVER = resolve(import.meta.dirname, "../../tests/fakes/mcp/fake_mcp_server.py");

const start = async (startBackend, browser, viewport = { width: 1280, height: 800 }) => {
  const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply });
  const backend = await startBackend();
  const page = await browser.newPage({ viewport });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  // Theme web fonts would be fetched from the internet; tests stay on loopback.
  await page.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => route.abort());
  await page.goto(backend.url);
  await page.getByText("Welcome to VaxoTrel").waitFor({ timeout: 15000 });
  await finishFirstRun(page, `${provider.url}/v1`);
  await page.getByText("What can I help you build?").waitFor();
  const close = async () => {
    await page.close();
    await backend.stop();
    await provider.close();
  };
  return { provider, backend, page, errors, close };
};

const settingsPanel = (page) => page.getByRole("dialog", { name: "Settings" });
const editor = (page, title) => page.getByRole("dialog", { name: title });

// Labels of the shown buttons whose own text runs over more than one line.
const wrappedButtons = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll("button")]
      .filter((b) => b.offsetParent !== null && b.closest('[role="dialog"][data-state="open"]'))
      .filter((b) =>
        [...b.childNodes].some((n) => {
          if (n.nodeType !== Node.TEXT_NODE || !n.textContent.trim()) return false;
          const range = document.createRange();
          range.selectNodeContents(n);
          return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size > 1;
        }),
      )
      .map((b) => b.textContent.trim()),
  );

// Contrast ratio of an element's text against the nearest background behind it.
const textContrast = (locator) =>
  locator.evaluate((el) => {
    const canvas = document.createElement("canvas").getContext("2d", { willReadFrequently: true });
    const rgb = (css) => {
      canvas.clearRect(0, 0, 1, 1);
      canvas.fillStyle = css;
      canvas.fillRect(0, 0, 1, 1);
      return [...canvas.getImageData(0, 0, 1, 1).data];
    };
    const luminance = ([r, g, b]) =>
      [r, g, b]
        .map((c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
        .reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
    let back = el.parentElement;
    while (back && rgb(getComputedStyle(back).backgroundColor)[3] < 255) back = back.parentElement;
    const [a, b] = [
      luminance(rgb(getComputedStyle(el).color)),
      luminance(rgb(getComputedStyle(back ?? document.body).backgroundColor)),
    ];
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  });

// Each editor of the settings panel: the tab, the button that opens it and its title.
const editors = [
  ["Providers", "Add", "New Provider"],
  ["Channels", "Add", "New Channel"],
  ["Security", "New Group", "New Group"],
  ["Tools", "Add Server", "New MCP Server"],
];

export const tests = [
  {
    name: "every settings editor takes the focus, keeps Tab and Shift+Tab inside, and gives the focus back on Escape",
    run: async ({ startBackend, browser }) => {
      const { page, errors, close } = await start(startBackend, browser);
      try {
        await page.keyboard.press("Control+,");
        const settings = settingsPanel(page);
        await settings.waitFor();
        const focusIn = (dialog) => dialog.evaluate((d) => d.contains(document.activeElement));
        for (const [tab, opener, title] of editors) {
          await settings.getByRole("tab", { name: tab }).click();
          const button = settings.getByRole("button", { name: opener, exact: true });
          await button.focus();
          await page.keyboard.press("Enter");
          const panel = editor(page, title);
          await panel.waitFor();
          await until(`the focus inside ${title}`, () => focusIn(panel));
          for (const key of [...Array(12).fill("Tab"), ...Array(12).fill("Shift+Tab")]) {
            await page.keyboard.press(key);
            assert(
              await focusIn(panel),
              `${title}: ${key} left the editor for ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120))}`,
            );
          }
          await page.keyboard.press("Escape");
          await panel.waitFor({ state: "hidden" });
          assert(await settings.isVisible(), `${title}: Escape leaves Settings open`);
          await until(`the focus back on ${opener} after ${title}`, () =>
            button.evaluate((b) => b === document.activeElement),
          );
        }
        await settings.getByRole("tab", { name: "Providers" }).click();
        assertEqual(await page.getByTestId("provider-card").count(), 1, "the provider is still there");
        assertEqual(errors, [], "page errors");
      } finally {
        await close();
      }
    },
  },
  {
    name: "settings tabs: providers, channels, security, MCP servers and search key, appearance; one-line buttons at 1280x800 and 800x600",
    run: async ({ browser, startBackend }) => {
      const { page, errors, close } = await start(startBackend, browser);
      try {
        await page.getByRole("button", { name: "Settings" }).click();
        const settings = settingsPanel(page);
        const tabs = ["Providers", "Channels", "Security", "Tools", "General"];
        assertEqual(await settings.getByRole("tab").allTextContents(), tabs, "tab strip");

        // Providers: a new OpenRouter provider with a repeated and a blank custom model.
        await settings.getByRole("button", { name: "Add", exact: true }).click();
        const providerForm = editor(page, "New Provider");
        await providerForm.getByLabel("Type").selectOption("openrouter");
        await providerForm.getByLabel("Name").fill("Router");
        await providerForm.getByLabel("API Key").fill("sk-or-123456789");
        for (const id of ["m1", " m1 ", ""]) {
          await providerForm.getByRole("button", { name: "Add model" }).click();
          await providerForm.getByLabel("Model ID", { exact: true }).last().fill(id);
        }
        assert(
          await providerForm.getByRole("button", { name: "Add provider" }).isDisabled(),
          "a blank model id keeps the form from being submitted",
        );
        await providerForm.getByRole("button", { name: "Remove model" }).last().click();
        await providerForm.getByRole("button", { name: "Add provider" }).click();
        const card = settings.getByTestId("provider-card").filter({ hasText: "Router" });
        assertEqual(
          await card.textContent(),
          "RouterOpenRouterhttps://openrouter.ai/api/v1sk-o****6789 · 1 custom model",
          "provider card",
        );

        // Channels: a Telegram channel whose token the service refuses shows the failure in its row.
        await settings.getByRole("tab", { name: "Channels" }).click();
        await settings.getByRole("button", { name: "Add", exact: true }).click();
        const channelForm = editor(page, "New Channel");
        await channelForm.getByLabel("Platform").selectOption("telegram");
        await channelForm.getByLabel("Name").fill("Refused");
        await channelForm.getByLabel("Bot Token").fill("1:refused");
        await channelForm.getByRole("button", { name: "Add channel" }).click();
        const refused = settings.locator("[data-channel]").filter({ hasText: "Refused" });
        await refused.getByRole("button", { name: "Connect", exact: true }).click();
        await refused.getByText(/^Unauthorized: Telegram did not accept this bot token\./).waitFor({ timeout: 15000 });
        // The form opens again with what was entered last.
        await settings.getByRole("button", { name: "Add", exact: true }).click();
        assertEqual(
          await channelForm.getByLabel("Name").inputValue(),
          "Refused",
          "the channel form keeps its last values",
        );
        await channelForm.getByRole("button", { name: "Cancel" }).click();

        // Security: a folder added twice is listed twice, a private name once; the backend gets the list.
        await settings.getByRole("tab", { name: "Security" }).click();
        for (const path of ["/srv/work", "/srv/work"]) {
          await settings.getByLabel("Folder to allow").fill(path);
          await settings.getByLabel("Folder to allow").press("Enter");
        }
        await settings.getByLabel("Private name").fill(".env");
        await settings.getByLabel("Private name").press("Enter");
        await settings.getByRole("button", { name: "Remove *" }).click();
        await settings.getByRole("button", { name: "Remove .aws" }).click();
        assertEqual(
          await settings.getByTestId("mount-roots").locator("li").allTextContents(),
          ["/srv/workRead and write access.", "/srv/workRead and write access."],
          "allowed folders",
        );
        // Each change is written, then handed to the backend; the last one lands after the clicks return.
        const holds = (list) =>
          list.allowed_roots.some((r) => r.path === "/srv/work") &&
          !list.allowed_roots.some((r) => r.path === "*") &&
          !list.blocked_patterns.includes(".aws") &&
          list.blocked_patterns.filter((p) => p === ".env").length === 1;
        let pushed = null;
        await until(
          () => `the backend to hold the new folders and private names: ${JSON.stringify(pushed)}`,
          async () => holds((pushed = await invokeFromPage(page, "get_mount_allowlist"))),
        );

        // Tools: the search key and an MCP server that connects, disconnects and goes away.
        await settings.getByRole("tab", { name: "Tools" }).click();
        await settings.getByLabel("Jina API key").fill(" jina_key ");
        await settings.getByRole("button", { name: "Save", exact: true }).click();
        await settings.getByRole("button", { name: "Saved!" }).waitFor();
        await settings.getByRole("button", { name: "Add Server" }).click();
        const serverForm = editor(page, "New MCP Server");
        await serverForm.getByLabel("Name").fill("Fake");
        await serverForm.getByLabel("Command").fill("python3");
        await serverForm.getByLabel("Arguments").fill(` ${FAKE_MCP_SERVER}   --noise `);
        await serverForm.getByRole("button", { name: "Add server" }).click();
        const server = settings.locator("li").filter({ hasText: "Fake" });
        assertEqual(
          await server.locator(".font-mono").textContent(),
          `python3 ${FAKE_MCP_SERVER} --noise`,
          "command line of the row",
        );
        await server.getByRole("button", { name: "Connect" }).click();
        await server.getByText("Connected", { exact: true }).waitFor({ timeout: 15000 });
        assert(/\d+ tools/.test(await server.textContent()), "tool count after connecting");

        // The badge stays readable whichever mode the system prefers, in either app mode.
        for (const [system, app] of [
          ["dark", "Light"],
          ["light", "Dark"],
        ]) {
          await page.emulateMedia({ colorScheme: system });
          await settings.getByRole("tab", { name: "General" }).click();
          await settings.getByRole("button", { name: app, exact: true }).click();
          await page.waitForFunction(
            (light) => (document.documentElement.getAttribute("data-theme") === "light") === light,
            app === "Light",
          );
          await settings.getByRole("tab", { name: "Tools" }).click();
          const contrast = await textContrast(server.getByText("Connected", { exact: true }));
          assert(
            contrast >= 3,
            `the Connected badge in ${app} mode with a ${system} system reads at contrast ${contrast.toFixed(2)}`,
          );
        }
        await server.getByRole("button", { name: "Disconnect" }).click();
        await server.getByText("Disconnected", { exact: true }).waitFor();
        await settings.getByRole("button", { name: "Remove Fake" }).click();
        await settings.getByText("No MCP servers").waitFor();

        // Every tab at both window sizes keeps its buttons' labels on one line.
        for (const viewport of [
          { width: 1280, height: 800 },
          { width: 800, height: 600 },
        ]) {
          await page.setViewportSize(viewport);
          for (const tab of tabs) {
            await settings.getByRole("tab", { name: tab }).click();
            assertEqual(
              await wrappedButtons(page),
              [],
              `wrapped buttons on ${tab} at ${viewport.width}x${viewport.height}`,
            );
          }
        }

        // Scrolled to the end of the longest tab, the tab strip stays in view under the title.
        await settings.getByRole("tab", { name: "General" }).click();
        await settings.getByText("Vaxo Trel").scrollIntoViewIfNeeded();
        const strip = await settings.getByRole("tablist").evaluate((list) => {
          const body = list.closest(".overflow-y-auto");
          return {
            scrolled: body.scrollTop > 0,
            top: list.getBoundingClientRect().top,
            bodyTop: body.getBoundingClientRect().top,
          };
        });
        assert(
          strip.scrolled && strip.top === strip.bodyTop,
          `the tab strip stays at the top of the scrolled panel: ${JSON.stringify(strip)}`,
        );

        // General: font size and theme are stored and applied.
        await settings.getByRole("tab", { name: "General" }).click();
        await settings.getByLabel("Font size").selectOption("14");
        await settings.getByRole("button", { name: "Theme Zen" }).click();
        await page.waitForFunction(
          () => document.documentElement.style.getPropertyValue("--font-sans") === "'Inter', sans-serif",
        );
        assertEqual(await page.evaluate(() => document.documentElement.style.fontSize), "14px", "font size applied");
        assertEqual(await settings.getByText("Vaxo Trel").count(), 1, "version row");

        await settings.getByRole("tab", { name: "Security" }).click();
        await shot(page, "settings-security-small");
        assertEqual(errors, [], "page errors");
      } finally {
        await page.emulateMedia({ colorScheme: null });
        await close();
      }
    },
  },
  {
    name: "sidebar: search, collapse, rename, export to a typed path, delete; title bar state tooltip and sidebar toggle",
    run: async ({ browser, startBackend }) => {
      const { page, provider, backend, errors, close } = await start(startBackend, browser, {
        width: 800,
        height: 600,
      });
      let answer = null;
      page.on("dialog", (dialog) => (answer === null ? dialog.dismiss() : dialog.accept(answer)));
      try {
        for (const [question, reply] of [
          ["First question", "First answer"],
          ["Second question", "Second answer"],
        ]) {
          await page.getByRole("button", { name: "New Chat" }).click();
          await chooseModel(page, "fake-model");
          provider.enqueue({ text: reply });
          await page.getByLabel("Message").fill(question);
          await page.getByRole("button", { name: "Send" }).click();
          await page.getByText(reply).waitFor({ timeout: 15000 });
        }
        const rows = page.getByTestId("conversation-row");
        await page.waitForFunction(() => {
          const titles = [...document.querySelectorAll('[data-testid="conversation-row"]')].map((r) => r.textContent);
          return titles.length === 2 && titles.every((t) => t === "Listing files");
        });

        await rows.first().click({ button: "right" });
        await page.getByRole("menuitem", { name: "Rename" }).click();
        await page.getByLabel("Conversation title").fill("  Build notes  ");
        await page.getByLabel("Conversation title").press("Enter");
        await rows.getByText("Build notes").waitFor();

        await page.getByRole("button", { name: "Search", exact: true }).click();
        await page.keyboard.type("NOTES");
        // The matches come from the database: wait for them to be drawn.
        await page
          .waitForFunction(() => {
            const titles = [...document.querySelectorAll('[data-testid="conversation-row"]')].map((r) => r.textContent);
            return titles.length === 1 && titles[0] === "Build notes";
          })
          .catch(() => {});
        assertEqual(await rows.allTextContents(), ["Build notes"], "search by title, any case");
        await page.keyboard.type("x");
        await page.getByText("No conversations").waitFor();
        await page.keyboard.press("Escape");
        await page
          .waitForFunction(() => document.querySelectorAll('[data-testid="conversation-row"]').length === 2)
          .catch(() => {});
        assertEqual(await rows.count(), 2, "closing the search shows every row");
        await page.getByRole("button", { name: "Today" }).click();
        assertEqual(await rows.count(), 0, "a collapsed group hides its rows");
        await page.getByRole("button", { name: "Today" }).click();

        const target = join(backend.home, "notes.md");
        answer = target;
        const renamed = rows.filter({ hasText: "Build notes" });
        await renamed.click({ button: "right" });
        await page.getByRole("menuitem", { name: "Export" }).click();
        await until(`the exported file ${target}`, () => existsSync(target));
        // The sidebar says where the file went.
        await page.getByRole("status").getByText(`Exported to ${target}`).waitFor();
        const exported = readFileSync(target, "utf8");
        const which = exported.includes("First") ? "First" : "Second";
        assertEqual(
          exported,
          `# Build notes\n\n## User\n\n${which} question\n\n---\n\n## Assistant\n\n${which} answer\n\n---\n`,
          "exported document",
        );

        await renamed.click();
        await renamed.click({ button: "right" });
        await page.getByRole("menuitem", { name: "Delete" }).click();
        await page.getByText("What can I help you build?").waitFor();
        assertEqual(await rows.allTextContents(), ["Listing files"], "the deleted conversation is gone");

        // The state dot names the assistant's state in a tooltip when the pointer rests on it.
        await page.getByTestId("assistant-state").hover();
        await page.getByRole("tooltip", { name: "Ready" }).waitFor({ timeout: 15000 });

        await page.getByRole("button", { name: "Hide sidebar" }).click();
        await page.getByRole("button", { name: "Show sidebar" }).waitFor();
        await page.waitForFunction(() => document.querySelector("aside").getBoundingClientRect().width === 0);
        await page.getByRole("button", { name: "Show sidebar" }).click();
        await page.waitForFunction(() => document.querySelector("aside").getBoundingClientRect().width === 260);
        assertEqual(errors, [], "page errors");
      } finally {
        await close();
      }
    },
  },
];
