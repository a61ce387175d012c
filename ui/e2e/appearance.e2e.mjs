// The look of the app measured in the browser: the theme's fonts on the page text, the prompt
// field's height after a font-size change, and the contrast of every menu and badge in both modes.
import { mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import {
  accessibilityViolations,
  assert,
  assertEqual,
  chooseModel,
  pageAfterFirstRun,
  shot,
  titleReply,
  wizardToWorkspace,
} from "./harness.mjs";
import { startFakeOpenAI } from "../fakes/providers.mjs";

const FAKE_MCP_SERVER = resolve(import.meta.dirname, "../../tests/fakes/mcp/fake_mcp_server.py");

// A fresh app after the first-run wizard, with a workspace whose one skill feeds the slash menu.
const open = async ({ browser, startBackend }, respond = titleReply) => {
  const provider = await startFakeOpenAI({ models: ["fake-model", "other-model"], respond });
  const backend = await startBackend();
  const workspace = join(backend.home, "project");
  mkdirSync(join(workspace, ".vaxotrel/skills/review"), { recursive: true });
  writeFileSync(
    join(workspace, ".vaxotrel/skills/review/SKILL.md"),
    "---\nname: review\ndescription: Review a file for bugs\n---\nReview $ARGUMENTS.\n",
  );
  const opened = await pageAfterFirstRun(browser, backend, provider, workspace, async (page) => {
    // Theme web fonts would be fetched from the internet; tests stay on loopback.
    await page.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => route.abort());
  });
  return { ...opened, provider };
};

const settings = (page) => page.getByRole("dialog", { name: "Settings" });

const openGeneral = async (page) => {
  await page.getByRole("button", { name: "Settings" }).click();
  await settings(page).getByRole("tab", { name: "General" }).click();
};

const closeSettings = async (page) => {
  await settings(page).getByRole("button", { name: "Close" }).click();
  await settings(page).waitFor({ state: "hidden" });
};

const setMode = async (page, mode) => {
  await openGeneral(page);
  await settings(page).getByRole("button", { name: mode, exact: true }).click();
  await page.waitForFunction(
    (light) => (document.documentElement.getAttribute("data-theme") === "light") === light,
    mode === "Light",
  );
  await closeSettings(page);
};

// The font the browser really draws an element's text with (not merely the one its style names).
const drawnFont = async (page, locator) => {
  await locator.evaluate((el) => el.setAttribute("data-font-probe", ""));
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    const { root } = await cdp.send("DOM.getDocument");
    const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector: "[data-font-probe]" });
    const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
    return fonts.sort((a, b) => b.glyphCount - a.glyphCount)[0].familyName;
  } finally {
    await locator.evaluate((el) => el.removeAttribute("data-font-probe"));
    await cdp.detach();
  }
};

// Contrast (WCAG 2) of every shown text inside the scope against what lies behind it: the
// element's own background and every see-through one down to the first opaque ancestor.
// Disabled controls are left out, as WCAG does.
const contrasts = (scope) =>
  scope.evaluate((container) => {
    const canvas = document.createElement("canvas").getContext("2d", { willReadFrequently: true });
    const rgba = (css) => {
      canvas.clearRect(0, 0, 1, 1);
      canvas.fillStyle = css;
      canvas.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = canvas.getImageData(0, 0, 1, 1).data;
      return [r, g, b, a / 255];
    };
    const over = ([r, g, b, a], [R, G, B]) => [r * a + R * (1 - a), g * a + G * (1 - a), b * a + B * (1 - a), 1];
    const luminance = ([r, g, b]) =>
      [r, g, b]
        .map((c) => ((c /= 255) <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
        .reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
    const behind = (el) => {
      const layers = [];
      for (let node = el; node; node = node.parentElement) {
        const colour = rgba(getComputedStyle(node).backgroundColor);
        if (colour[3] > 0) layers.push(colour);
        if (colour[3] === 1) break;
      }
      return layers.reverse().reduce((base, layer) => over(layer, base), [255, 255, 255, 1]);
    };
    const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
    return [container, ...container.querySelectorAll("*")]
      .filter((el) => [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim()))
      .filter((el) => shown(el) && !el.closest(":disabled"))
      .map((el) => {
        const back = behind(el);
        const text = over(rgba(getComputedStyle(el).color), back);
        const [a, b] = [luminance(text), luminance(back)];
        return {
          text: el.textContent.trim().slice(0, 40),
          ratio: Math.round(((Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)) * 100) / 100,
        };
      });
  });

// The lowest contrast among the texts of a locator.
const lowest = async (locator) => Math.min(...(await contrasts(locator)).map((c) => c.ratio));

// The names of the themes the settings offer.
const themeLabels = async (page) => {
  await openGeneral(page);
  const labels = await settings(page)
    .locator('button[aria-label^="Theme "]')
    .evaluateAll((buttons) => buttons.map((b) => b.getAttribute("aria-label").slice("Theme ".length)));
  assertEqual(labels.length, 23, "themes offered");
  await closeSettings(page);
  return labels;
};

// Chooses a theme and a mode in the settings; gives the buttons whose pressed state is said wrongly.
const applyTheme = async (page, label, mode) => {
  await openGeneral(page);
  await settings(page)
    .getByRole("button", { name: `Theme ${label}` })
    .click();
  // The theme is stored and applied before the mode changes, so neither undoes the other.
  await settings(page)
    .getByRole("button", { name: `Theme ${label}`, pressed: true })
    .waitFor();
  await settings(page).getByRole("button", { name: mode, exact: true }).click();
  await page.waitForFunction(
    (light) => (document.documentElement.getAttribute("data-theme") === "light") === light,
    mode === "Light",
  );
  // The chosen theme and mode are said to be pressed, the others not.
  const pressed = await settings(page)
    .locator('button[aria-label^="Theme "], button:text-is("Dark"), button:text-is("Light")')
    .evaluateAll((buttons) =>
      buttons.map((b) => [b.getAttribute("aria-label") ?? b.textContent, b.getAttribute("aria-pressed")]),
    );
  await closeSettings(page);
  return pressed.filter(([name, state]) => state !== String(name === `Theme ${label}` || name === mode));
};

export const tests = [
  {
    name: "every theme in both modes: body text at 4.5:1 or more, button text at 3:1 or more, the open model picker and row menu too, pressed states said, nothing against WCAG 2.1 AA",
    run: async (ctx) => {
      const respond = (request) =>
        titleReply(request) ?? {
          text: "Let me look at the folder.",
          toolCalls: [{ id: "call_look", name: "bash", input: { command: "ls" } }],
        };
      const { page, errors, close } = await open(ctx, respond);
      try {
        await chooseModel(page, "fake-model");
        await page.getByLabel("Message").fill("What is in the folder?");
        await page.getByRole("button", { name: "Send" }).click();
        const prompt = page.getByRole("alertdialog", { name: "Permission needed" });
        await prompt.waitFor({ timeout: 15000 });
        await page.getByText("Let me look at the folder.").waitFor();
        // What is measured in each theme: the place, the text's bar, how to show it.
        const places = [
          ["chat text", 4.5, page.getByText("Let me look at the folder.")],
          ["user bubble", 4.5, page.getByTestId("message-list").getByText("What is in the folder?", { exact: true })],
          ["sidebar row", 4.5, page.getByTestId("conversation-row").first()],
          ["New Chat button", 3, page.getByRole("button", { name: "New Chat" })],
          ["permission detail", 4.5, prompt.getByText("ls", { exact: true })],
          ["Allow button", 3, prompt.getByRole("button", { name: "Allow", exact: true })],
          ["Always button", 3, prompt.getByRole("button", { name: "Always", exact: true })],
          ["Deny button under the pointer", 3, prompt.getByRole("button", { name: "Deny", exact: true }), "hover"],
        ];
        const trigger = page.locator('button[aria-haspopup="dialog"][title="fake-model"]');
        const picker = page.getByRole("dialog", { name: "Choose a model" });
        const row = page.getByTestId("conversation-row").first();
        const menu = page.getByRole("menu");
        const openStates = [
          [
            "the open model picker's trigger",
            async () => {
              await trigger.click();
              await picker.getByRole("option", { name: "other-model" }).waitFor();
            },
            trigger,
            async () => {
              await page.keyboard.press("Escape");
              await picker.waitFor({ state: "hidden" });
              await page.mouse.move(0, 0);
            },
          ],
          [
            "the row menu's highlighted Delete",
            async () => {
              await row.click({ button: "right" });
              await menu.getByRole("menuitem", { name: "Delete" }).hover();
              await menu.locator("[data-highlighted]").filter({ hasText: "Delete" }).waitFor();
            },
            menu.getByRole("menuitem", { name: "Delete" }),
            async () => {
              await page.keyboard.press("Escape");
              await menu.waitFor({ state: "hidden" });
              await page.mouse.move(0, 0);
            },
          ],
        ];
        // The open conversation's row is marked current, and only it.
        assertEqual(
          await page
            .getByTestId("conversation-row")
            .evaluateAll((rows) => rows.map((r) => r.getAttribute("aria-current"))),
          ["true"],
          "the open conversation's row is current",
        );
        const failures = [];
        for (const label of await themeLabels(page)) {
          for (const mode of ["Light", "Dark"]) {
            const wrong = await applyTheme(page, label, mode);
            if (wrong.length > 0) failures.push(`${label} ${mode}, pressed states: ${JSON.stringify(wrong)}`);
            for (const [what, bar, locator, hover] of places) {
              if (hover) await locator.hover();
              const ratio = await lowest(locator);
              if (!(ratio >= bar)) failures.push(`${label} ${mode}, ${what}: ${ratio}`);
            }
            await page.mouse.move(0, 0);
            for (const line of await accessibilityViolations(page)) failures.push(`${label} ${mode}: ${line}`);
            // Open states: the model picker open under the pointer, and the row menu with Delete highlighted.
            for (const [what, open, measured, close] of openStates) {
              await open();
              const ratio = await lowest(measured);
              if (!(ratio >= 4.5)) failures.push(`${label} ${mode}, ${what}: ${ratio}`);
              for (const line of await accessibilityViolations(page))
                failures.push(`${label} ${mode}, ${what}: ${line}`);
              await close();
            }
          }
        }
        assertEqual(failures, [], "texts under their contrast bar");
        await prompt.getByRole("button", { name: "Deny", exact: true }).click();
        assertEqual(errors, [], "page errors");
      } catch (error) {
        // The screen as the sweep stopped, beside the message.
        await shot(page, "appearance-sweep-failure", { settled: false }).catch(() => undefined);
        throw error;
      } finally {
        await close();
      }
    },
  },
  {
    // Apart from the sweep above, whose turn waits at the permission prompt with the field disabled.
    name: "every theme in both modes: the slash menu open with its row highlighted reads at 4.5:1 or more, nothing against WCAG 2.1 AA",
    run: async (ctx) => {
      const { page, errors, close } = await open(ctx);
      const field = page.getByLabel("Message");
      const skills = page.getByRole("listbox", { name: "Skills" });
      try {
        // The workspace holds the skill the menu offers.
        await page.getByTestId("workspace-picker").click();
        await page.getByTestId("workspace-picker").getByText("project").waitFor();
        const failures = [];
        for (const label of await themeLabels(page)) {
          for (const mode of ["Light", "Dark"]) {
            await applyTheme(page, label, mode);
            await field.fill("/");
            await skills.getByRole("option", { name: /review/, selected: true }).waitFor();
            for (const { text, ratio } of await contrasts(skills)) {
              if (!(ratio >= 4.5)) failures.push(`${label} ${mode}, slash menu "${text}": ${ratio}`);
            }
            for (const line of await accessibilityViolations(page))
              failures.push(`${label} ${mode}, slash menu: ${line}`);
            if (label === "Melancholik Mint" && mode === "Dark")
              await shot(page, "appearance-slash-menu-highlighted", { settled: false });
            await field.fill("");
            await skills.waitFor({ state: "hidden" });
          }
        }
        assertEqual(failures, [], "texts of the open slash menu under their contrast bar");
        assertEqual(errors, [], "page errors");
      } catch (error) {
        await shot(page, "appearance-slash-sweep-failure", { settled: false }).catch(() => undefined);
        throw error;
      } finally {
        await close();
      }
    },
  },
  {
    name: "a theme's own fonts draw the page text, and the prompt field fits its placeholder after font-size changes",
    run: async (ctx) => {
      const { page, errors, close } = await open(ctx);
      try {
        const field = page.getByLabel("Message");
        // The field holds one line of its font plus its padding, whatever its text was before.
        const fits = () =>
          field.evaluate((el) => {
            const style = getComputedStyle(el);
            const needed =
              parseFloat(style.lineHeight) + parseFloat(style.paddingTop) + parseFloat(style.paddingBottom);
            return { height: el.clientHeight, needed, fits: el.clientHeight + 0.5 >= needed };
          });
        await field.fill("a line typed and taken back");
        await field.fill("");
        for (const size of ["12", "24", "16"]) {
          await openGeneral(page);
          await settings(page).getByLabel("Font size").selectOption(size);
          await closeSettings(page);
          const measured = await fits();
          assert(
            measured.fits,
            `at ${size}px the empty field is ${measured.height}px high but one line needs ${measured.needed}px`,
          );
        }

        const heading = page.getByRole("heading", { name: "What can I help you build?" });
        // Font lists compared without their quotes, which the browser drops from plain names.
        const unquoted = (list) => list.replace(/["']/g, "").trim();
        const family = async () =>
          (
            await heading.evaluate((el) => [
              getComputedStyle(el).fontFamily,
              getComputedStyle(document.documentElement).getPropertyValue("--font-sans"),
            ])
          ).map(unquoted);
        const [defaultFamily, defaultSans] = await family();
        assertEqual(defaultFamily, defaultSans, "the default theme's text takes the sans stack");
        const defaultFont = await drawnFont(page, heading);

        await openGeneral(page);
        await settings(page).getByRole("button", { name: "Theme Old School" }).click();
        await closeSettings(page);
        const [themedFamily, themedSans] = await family();
        assertEqual(themedSans, "Courier New, monospace", "the theme's sans stack");
        assertEqual(themedFamily, themedSans, "the page text takes the theme's sans stack");
        const themedFont = await drawnFont(page, heading);
        const monospaceFont = await drawnFont(page, page.locator("textarea"));
        assert(
          themedFont !== defaultFont,
          `the theme changes the drawn font (${defaultFont} before, ${themedFont} after)`,
        );
        await field.fill("");
        assertEqual(
          unquoted(await field.evaluate((el) => getComputedStyle(el).fontFamily)),
          themedSans,
          "form fields take the theme's stack too",
        );
        assertEqual(monospaceFont, themedFont, "the field draws the same font as the page text");
        await shot(page, "appearance-old-school");
        assertEqual(errors, [], "page errors");
      } finally {
        await close();
      }
    },
  },
  {
    name: "every menu and badge reads at 4.5:1 or more in light and dark mode",
    run: async (ctx) => {
      const { page, provider, errors, close } = await open(ctx);
      try {
        // Settings hold an MCP server, connected, and one that is not.
        await page.getByRole("button", { name: "Settings" }).click();
        await settings(page).getByRole("tab", { name: "Tools" }).click();
        for (const name of ["Alpha", "Beta"]) {
          await settings(page)
            .getByRole("button", { name: /^Add( Server)?$/ })
            .click();
          const form = page.getByRole("dialog", { name: "New MCP Server" });
          await form.getByLabel("Name").fill(name);
          await form.getByLabel("Command").fill("python3");
          await form.getByLabel("Arguments").fill(FAKE_MCP_SERVER);
          await form.getByRole("button", { name: "Add server" }).click();
          await form.waitFor({ state: "hidden" });
        }
        const fake = settings(page).locator("li").filter({ hasText: "Alpha" });
        await fake.getByRole("button", { name: "Connect" }).click();
        await fake.getByText("Connected", { exact: true }).waitFor({ timeout: 15000 });
        await closeSettings(page);
        await page.getByTestId("workspace-picker").click();
        await page.getByTestId("workspace-picker").getByText("project").waitFor();

        // A conversation in the sidebar for its menu.
        await chooseModel(page, "fake-model");
        await page.getByLabel("Message").fill("hello");
        await page.getByRole("button", { name: "Send" }).click();
        await page.getByTestId("conversation-row").first().waitFor();
        await page.getByTestId("assistant-state").and(page.getByLabel("Ready")).waitFor({ timeout: 15000 });

        const failures = [];
        const check = async (mode, place, scope) => {
          for (const { text, ratio } of await contrasts(scope)) {
            if (ratio < 4.5) failures.push(`${mode} · ${place} · "${text}": ${ratio}:1`);
          }
        };

        for (const mode of ["Light", "Dark"]) {
          await setMode(page, mode);

          // The conversation menu, each item as shown and as highlighted.
          await page.getByTestId("conversation-row").first().click({ button: "right" });
          const menu = page.getByRole("menu");
          await check(mode, "conversation menu", menu);
          for (const item of ["Rename", "Export", "Delete"]) {
            await menu.getByRole("menuitem", { name: item }).hover();
            await menu.locator("[data-highlighted]").waitFor();
            await check(mode, `conversation menu, ${item} highlighted`, menu.getByRole("menuitem", { name: item }));
          }
          await shot(page, `appearance-menu-${mode.toLowerCase()}`);
          await page.keyboard.press("Escape");
          await menu.waitFor({ state: "hidden" });

          // The model picker, with a row highlighted from the keyboard.
          await page.locator('button[aria-haspopup="dialog"][title="fake-model"]').click();
          const picker = page.getByRole("dialog", { name: "Choose a model" });
          await picker.getByRole("option", { name: "other-model" }).waitFor();
          await page.keyboard.press("ArrowDown");
          await picker.locator("[aria-selected].bg-accent").waitFor();
          await check(mode, "model picker", picker);
          await page.keyboard.press("Escape");
          await picker.waitFor({ state: "hidden" });

          // The slash menu.
          await page.getByLabel("Message").fill("/");
          const skills = page.getByRole("listbox", { name: "Skills" });
          await check(mode, "slash menu", skills);
          await page.getByLabel("Message").fill("");

          // Badges of the settings tabs.
          await page.getByRole("button", { name: "Settings" }).click();
          for (const tab of ["Providers", "Channels", "Security", "Tools"]) {
            await settings(page).getByRole("tab", { name: tab }).click();
            const panel = settings(page).getByRole("tabpanel");
            if (tab === "Channels") await panel.getByText("Telegram", { exact: true }).waitFor();
            if (tab === "Tools") await panel.getByText("Connected", { exact: true }).waitFor();
            await check(mode, `${tab} tab`, panel);
          }
          await closeSettings(page);

          // The bots popover, the bot wizard's choice cards and its sender-group menu.
          await page.getByRole("button", { name: "Bots" }).click();
          await check(mode, "bots popover", page.getByTestId("bots-popover"));
          const wizard = page.getByRole("dialog", { name: "Create a Bot" });
          await page.getByRole("button", { name: "New Bot" }).click();
          await wizard.getByLabel("Chat ID").fill("12345");
          await wizardToWorkspace(wizard);
          const badges = await wizard.locator("span.rounded.bg-muted").all();
          assert(badges.length > 0, "the workspace step shows its choice badges");
          for (const badge of badges) await check(mode, "bot wizard badge", badge);
          await wizard.getByRole("button", { name: "Continue" }).click();
          await wizard.getByRole("button", { name: "Sender groups" }).click();
          await check(mode, "sender-group menu", wizard.getByRole("menu"));
          await wizard.getByRole("button", { name: "Sender groups" }).click();
          await wizard.getByRole("button", { name: "Cancel" }).click();
          await wizard
            .getByRole("alertdialog", { name: "Discard this bot?" })
            .getByRole("button", { name: "Discard" })
            .click();
          await wizard.waitFor({ state: "hidden" });

          // The permission prompt's two badges, each call denied. (Its buttons take the theme's
          // primary fill as it is; only the badge is measured here.)
          provider.enqueue(
            { text: "Looking.", toolCalls: [{ id: `bash_${mode}`, name: "bash", input: { command: "ls" } }] },
            {
              text: "Writing.",
              toolCalls: [{ id: `write_${mode}`, name: "write_file", input: { path: "a.txt", content: "a" } }],
            },
            { text: "Denied, fine." },
          );
          await page.getByLabel("Message").fill("list the files");
          await page.getByRole("button", { name: "Send" }).click();
          const prompt = page.getByRole("alertdialog", { name: "Permission needed" });
          for (const badge of ["Runs command", "Modifies files"]) {
            await prompt.getByText(badge).waitFor({ timeout: 15000 });
            await check(mode, "permission prompt", prompt.getByText(badge));
            if (badge === "Runs command") await shot(page, `appearance-prompt-${mode.toLowerCase()}`);
            await prompt.getByRole("button", { name: "Deny" }).click();
          }
          await page.getByTestId("assistant-state").and(page.getByLabel("Ready")).waitFor({ timeout: 15000 });
        }
        assertEqual(failures, [], "texts under 4.5:1");
        assertEqual(errors, [], "page errors");
      } finally {
        await close();
      }
    },
  },
  {
    name: "the start-up screen is drawn in the stored mode before the script runs, and the app goes on in it",
    run: async ({ browser, startBackend }) => {
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply });
      const backend = await startBackend();
      const { page, errors, close } = await pageAfterFirstRun(
        browser,
        backend,
        provider,
        join(backend.home, "project"),
      );
      // The lightness of the start-up screen's colour, 0 black to 1 white.
      const lightness = (target) =>
        target.evaluate((el) => {
          const canvas = document.createElement("canvas").getContext("2d", { willReadFrequently: true });
          canvas.fillStyle = getComputedStyle(el).backgroundColor;
          canvas.fillRect(0, 0, 1, 1);
          const [r, g, b] = canvas.getImageData(0, 0, 1, 1).data;
          return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
        });
      try {
        for (const mode of ["Dark", "Light"]) {
          await setMode(page, mode);
          // A second window on the app whose script is held back: what it shows is the page alone.
          const early = await browser.newPage();
          let release = () => {};
          const held = new Promise((resolve) => (release = resolve));
          await early.route(/\/assets\/[^/]+\.js$/, async (route) => {
            await held;
            await route.continue().catch(() => undefined);
          });
          try {
            await early.goto(backend.url, { waitUntil: "commit" });
            const screen = early.getByTestId("startup-screen");
            await screen.waitFor();
            await early.waitForFunction(() => document.styleSheets.length > 0);
            const first = await lightness(screen);
            if (mode === "Dark") {
              assert(first < 0.25, `the start-up screen before the script runs is light (${first}) in dark mode`);
              await shot(early, "startup-dark-before-script", { settled: false });
            } else assert(first > 0.75, `the start-up screen is dark (${first}) in light mode`);
            release();
            await early.getByText("What can I help you build?").waitFor({ timeout: 15000 });
            assertEqual(
              await early.evaluate(() => document.documentElement.getAttribute("data-theme")),
              mode === "Dark" ? "" : "light",
              "the app goes on in the stored mode",
            );
          } finally {
            release();
            await early.close();
          }
          // The second window took the app over; the first takes it back before the next mode.
          await page.getByRole("button", { name: "Use here" }).click();
          await page.getByRole("button", { name: "Use here" }).waitFor({ state: "detached" });
        }
        assertEqual(errors, [], "page errors");
      } finally {
        await close();
      }
    },
  },
  {
    name: "start-up and every theme in both modes ask nothing of a host other than the app's own",
    run: async ({ browser, startBackend }) => {
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply });
      const backend = await startBackend();
      const own = new URL(backend.url).origin;
      const outside = [];
      const watch = async (page) => {
        await page.route(
          () => true,
          (route) => {
            const url = route.request().url();
            if (new URL(url).origin === own) return route.continue();
            outside.push(url);
            return route.abort();
          },
        );
      };
      const { page, errors, close } = await pageAfterFirstRun(
        browser,
        backend,
        provider,
        join(backend.home, "project"),
        watch,
      );
      // The theme picker marks the chosen theme with a tick.
      const chosen = (label) => settings(page).getByRole("button", { name: label }).locator("svg.lucide-check");
      try {
        await openGeneral(page);
        const labels = await settings(page)
          .locator('button[aria-label^="Theme "]')
          .evaluateAll((buttons) => buttons.map((b) => b.getAttribute("aria-label")));
        for (const label of labels) {
          for (const mode of ["Dark", "Light"]) {
            await settings(page).getByRole("button", { name: label }).click();
            await settings(page).getByRole("button", { name: mode, exact: true }).click();
            await chosen(label).waitFor();
          }
        }
        // Each theme that names fonts of its own, at the next start.
        for (const label of ["Theme Zen", "Theme Moss", "Theme Manga Vibe", "Theme Brownie", "Theme Max Brutalist"]) {
          await settings(page).getByRole("button", { name: label }).click();
          await chosen(label).waitFor();
          await page.reload();
          await page.getByText("What can I help you build?").waitFor({ timeout: 15000 });
          await page.evaluate(() => document.fonts.ready);
          await openGeneral(page);
        }
        await shot(page, "appearance-own-fonts-local");
        assertEqual(outside, [], "requests to other hosts");
        assertEqual(errors, [], "page errors");
      } finally {
        await close();
      }
    },
  },
];
