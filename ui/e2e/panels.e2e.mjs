// Side panels end to end: the settings panel, the bot dialog's advanced panel and the
// stacked editors, in the real app against a loopback model provider.
import {
  assert,
  assertEqual,
  finishFirstRun,
  invokeFromPage,
  shot,
  titleReply,
  walkFailure,
  wizardToWorkspace,
} from "./harness.mjs";
import { startFakeOpenAI } from "../fakes/providers.mjs";

const CHAT = "4242";

// The panel element whose heading is `title`, open or closed.
const panelHandle = (page, title) =>
  page.waitForFunction(
    (title) =>
      [...document.querySelectorAll('[role="dialog"]')].find((d) => d.querySelector("h2")?.textContent === title),
    title,
  );

// Clicks `name` and follows the panel `title` and its overlay frame by frame while it comes in.
const followOpening = (page, name, title) =>
  page.evaluate(
    ({ name, title }) =>
      new Promise((resolve) => {
        // React draws the open panel anew in a microtask after the click; the first sample follows it.
        const find = () =>
          [...document.querySelectorAll('[role="dialog"][data-state="open"]')].find(
            (d) => d.querySelector("h2")?.textContent === title,
          );
        const samples = [];
        let panel;
        let overlay;
        let frames = 0;
        const start = performance.now();
        const sample = () => {
          panel ??= find();
          overlay ??= panel?.parentElement.querySelector('[data-testid="side-panel-overlay"]');
          if (panel)
            samples.push({
              frame: frames,
              t: performance.now() - start,
              x: panel.getBoundingClientRect().x,
              opacity: Number(getComputedStyle(overlay).opacity),
            });
          frames++;
          if (performance.now() - start < 600) requestAnimationFrame(sample);
          else
            resolve({
              samples,
              width: innerWidth,
              panel: {
                name: getComputedStyle(panel).animationName,
                duration: getComputedStyle(panel).animationDuration,
                easing: getComputedStyle(panel).animationTimingFunction,
                fill: getComputedStyle(panel).animationFillMode,
              },
              overlay: {
                duration: getComputedStyle(overlay).animationDuration,
                easing: getComputedStyle(overlay).animationTimingFunction,
                fill: getComputedStyle(overlay).animationFillMode,
              },
            });
        };
        document.querySelector(`button[aria-label="${name}"]`).click();
        queueMicrotask(sample);
      }),
    { name, title },
  );

// What the browser's accessibility tree exposes, as "role:name" entries: what a screen reader is given.
const exposed = async (page) => {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send("Accessibility.getFullAXTree");
  await cdp.detach();
  return nodes.filter((n) => !n.ignored && n.name?.value).map((n) => `${n.role?.value}:${n.name.value}`);
};

// Follows the page's calls over its socket; `answered(cmd, n)` settles once the page
// has the answer to its n-th call (from 0) of `cmd`.
const followCalls = (page) => {
  const made = [];
  const answered = new Set();
  let changed = () => {};
  const parse = (payload) => {
    try {
      return JSON.parse(String(payload));
    } catch {
      return {};
    }
  };
  page.on("websocket", (ws) => {
    ws.on("framesent", ({ payload }) => {
      const message = parse(payload);
      if (message.kind === "invoke") {
        made.push(message);
        changed();
      }
    });
    ws.on("framereceived", ({ payload }) => {
      const message = parse(payload);
      if (message.kind === "resolve" || message.kind === "reject") {
        answered.add(message.id);
        changed();
      }
    });
  });
  const calls = (cmd) => made.filter((m) => m.cmd === cmd);
  return {
    count: (cmd) => calls(cmd).length,
    answered: async (cmd, n) => {
      for (;;) {
        const call = calls(cmd)[n];
        if (call && answered.has(call.id)) return;
        await new Promise((resolve) => (changed = resolve));
      }
    },
  };
};

const panelWidth = (page, title) =>
  page.evaluate(
    (title) =>
      [...document.querySelectorAll('[role="dialog"]')]
        .find((d) => d.querySelector("h2")?.textContent === title)
        .getBoundingClientRect().width,
    title,
  );

export const tests = [
  {
    name: "settings panel reads its tab before it opens and slides in; bot panels, stacked editors and the wizard's step bar",
    run: async ({ browser, startBackend }) => {
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply });
      const backend = await startBackend();
      const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e)));
      const calls = followCalls(page);
      try {
        await page.goto(backend.url);
        await page.getByText("Welcome to VaxoTrel").waitFor({ timeout: 15000 });
        await finishFirstRun(page, `${provider.url}/v1`);
        await page.getByText("What can I help you build?").waitFor();

        // Closed, the settings panel is there with its providers read, out of sight, and lets clicks through.
        await page.waitForFunction(() =>
          [...document.querySelectorAll('[role="dialog"]')].some(
            (d) =>
              d.querySelector("h2")?.textContent === "Settings" && d.querySelector('[data-testid="provider-card"]'),
          ),
        );
        assertEqual(
          await page.getByRole("dialog", { name: "Settings" }).count(),
          0,
          "a closed panel is hidden from the page's roles",
        );
        const closed = await (
          await panelHandle(page, "Settings")
        ).evaluate((panel) => ({
          x: panel.getBoundingClientRect().x,
          visibility: getComputedStyle(panel).visibility,
          overlayEvents: getComputedStyle(panel.parentElement.querySelector('[data-testid="side-panel-overlay"]'))
            .pointerEvents,
        }));
        assertEqual(closed, { x: 1280, visibility: "hidden", overlayEvents: "none" }, "closed settings panel");
        await page.getByLabel("Message").click();

        // Opening slides the panel in over 300 ms and fades the overlay in over 200 ms; it is
        // visible at once, so it can take the focus as it opens.
        const opening = await followOpening(page, "Settings", "Settings");
        // Both wait at their first keyframe until they start, whenever that frame comes.
        assertEqual(
          opening.panel,
          { name: "side-panel-in", duration: "0.3s", easing: "ease-out", fill: "backwards" },
          "panel animation",
        );
        assertEqual(opening.overlay, { duration: "0.2s", easing: "ease-out", fill: "backwards" }, "overlay animation");
        const final = 1280 - 580;
        const { samples } = opening;
        assertEqual(samples[0]?.frame, 0, "the panel is there as soon as the click is handled");
        assert(
          samples.some((s) => s.x > final + 1 && s.x < 1280 - 1),
          `the panel passes through the window edge: ${JSON.stringify(samples)}`,
        );
        assert(
          samples.every((s, i) => i === 0 || s.x <= samples[i - 1].x + 0.5),
          `the panel only moves left: ${JSON.stringify(samples)}`,
        );
        assert(
          samples.filter((s) => s.t < 120).every((s) => s.x > final + 1),
          "still moving in its first 120 ms",
        );
        assertEqual(samples.at(-1).x, final, "the panel ends at the right edge, 580 px wide");
        assert(
          samples.some((s) => s.opacity > 0.05 && s.opacity < 0.95),
          "the overlay fades",
        );
        assertEqual(samples.at(-1).opacity, 1, "the overlay ends opaque");
        const settings = page.getByRole("dialog", { name: "Settings" });
        await settings.getByTestId("provider-card").waitFor();
        await shot(page, "settings-panel");
        // Behind the open panel the page is out of a screen reader's reach, as behind a modal dialog.
        const behindSettings = await exposed(page);
        assert(behindSettings.includes("dialog:Settings"), "the open panel is exposed");
        for (const hidden of ["combobox:Message", "button:Bots", "button:New Chat"])
          assert(!behindSettings.includes(hidden), `${hidden} is hidden behind the panel`);

        // A second channel beside the one the first run connected, added in the stacked channel panel:
        // with a channel listed the tab offers "Add" in its header in place of the empty state.
        await settings.getByRole("tab", { name: "Channels" }).click();
        await settings.getByText("Telegram Bot").waitFor();
        assertEqual(await settings.getByText("No channels connected").count(), 0, "no empty state beside a channel");
        await settings.getByRole("button", { name: "Add", exact: true }).click();
        const channelPanel = page.getByRole("dialog", { name: "New Channel" });
        await channelPanel.getByLabel("Name").fill("Team chat");
        await channelPanel.getByLabel("Platform").selectOption("telegram");
        await channelPanel.getByLabel("Bot Token").fill("123456:panel-token");
        assertEqual(Math.round(await panelWidth(page, "New Channel")), 540, "stacked panel width");
        await shot(page, "settings-channel-panel");
        await channelPanel.getByRole("button", { name: "Add channel" }).click();
        await settings.getByText("Team chat").waitFor();
        await channelPanel.waitFor({ state: "hidden" });
        await page.keyboard.press("Escape");
        await page.getByRole("dialog", { name: "Settings" }).waitFor({ state: "hidden" });
        assert((await exposed(page)).includes("combobox:Message"), "the page is exposed again once the panel closes");

        // The wizard up to the workspace step.
        await page.getByRole("button", { name: "Bots" }).click();
        const probes = calls.count("detect_container_runtime");
        await page.getByRole("button", { name: "New Bot" }).click();
        const wizard = page.getByRole("dialog", { name: "Create a Bot" });
        // Two channels now: the bot listens on the one added above, chosen the moment the wizard
        // shows; the fill that follows the dialog's reloads keeps that choice.
        await wizard.getByLabel("Connected channel").selectOption({ label: "Team chat (Telegram) — not connected" });
        await wizard.getByLabel("Chat ID").fill(CHAT);
        // The opening's reads end with the engine probe; once its answer is in and two frames
        // are drawn, the fill that follows it has run.
        await calls.answered("detect_container_runtime", probes);
        await page.evaluate(
          () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))),
        );
        assertEqual(await wizard.getByLabel("Chat ID").inputValue(), CHAT, "the chat typed at once stays");
        await wizardToWorkspace(wizard);

        // A group saved elsewhere while the wizard is open shows once the access step is shown.
        await invokeFromPage(page, "plugin:sql|execute", {
          db: "sqlite:vaxo-trel.db",
          query: "INSERT INTO sender_groups (id, name, is_builtin) VALUES ($1, $2, 0)",
          values: ["late", "Late comers"],
        });
        await wizard.getByRole("button", { name: "Continue" }).click();
        await wizard.getByText("Choose who can reach it").waitFor();
        await wizard.getByRole("button", { name: "Sender groups" }).click();
        await wizard.getByRole("menuitemcheckbox", { name: "Late comers" }).waitFor();
        // The sender-group panel over the wizard takes a screen reader's attention from it; once the
        // panel closes the wizard is back and goes on as before.
        await wizard.getByRole("menuitem", { name: "Manage groups" }).click();
        await page.getByRole("dialog", { name: "Sender Groups" }).getByText("Late comers").waitFor();
        const behindGroups = await exposed(page);
        assert(behindGroups.includes("dialog:Sender Groups"), "the group panel is exposed");
        assert(!behindGroups.includes("dialog:Create a Bot"), "the wizard is hidden behind the group panel");
        await page.keyboard.press("Escape");
        await page.getByRole("dialog", { name: "Sender Groups" }).waitFor({ state: "hidden" });
        assert((await exposed(page)).includes("dialog:Create a Bot"), "the wizard is exposed again");

        // Hovering a reached segment of the step bar shows its label above it.
        const segment = wizard.getByRole("button", { name: "Step 1: Channel" });
        assertEqual(await segment.getAttribute("title"), null, "no native tooltip");
        await segment.hover();
        const label = segment.locator("xpath=..").getByTestId("step-label");
        await page.waitForFunction((el) => getComputedStyle(el).opacity === "1", await label.elementHandle());
        assertEqual(await label.textContent(), "Channel", "hovered segment's label");
        const [labelBox, segmentBox] = [await label.boundingBox(), await segment.boundingBox()];
        assert(labelBox.y + labelBox.height <= segmentBox.y, "the label stands above the segment");
        await shot(page, "bot-wizard-step-label");

        // The review rows carry their descriptions.
        await page.mouse.move(0, 0);
        await wizard.getByRole("button", { name: "Continue" }).click();
        const review = await wizard.getByTestId("bot-review").textContent();
        for (const part of [
          "Private workspace",
          "Runs on this device.",
          "Uses file tools only.",
          "No web access.",
          `Telegram · ${CHAT}`,
          "No sender filtering",
        ])
          assert(review.includes(part), `review shows ${part}: ${review}`);
        await shot(page, "bot-wizard-review");

        // The advanced panel: 580 px, the sender-group panel and its editor stacked over it.
        await wizard.getByRole("button", { name: "Advanced" }).click();
        const advanced = page.getByRole("dialog", { name: "Create a Bot" });
        await advanced.getByTestId("bot-advanced").waitFor();
        await page.waitForFunction(
          () =>
            document.getAnimations().length === 0 || document.getAnimations().every((a) => a.playState !== "running"),
        );
        assertEqual(Math.round(await panelWidth(page, "Create a Bot")), 580, "advanced panel width");
        assertEqual(
          await advanced.getByLabel("Chat ID").inputValue(),
          CHAT,
          "the form keeps its values across the switch",
        );
        await shot(page, "bot-advanced-panel");
        await advanced.getByRole("button", { name: "Sender groups" }).click();
        await advanced.getByRole("menuitem", { name: "Manage groups" }).click();
        const groups = page.getByRole("dialog", { name: "Sender Groups" });
        await groups.getByText("Late comers").waitFor();
        await shot(page, "sender-groups-panel");
        await groups.getByRole("button", { name: "New Group" }).click();
        const editor = page.getByRole("dialog", { name: "New Group" });
        await page.waitForFunction(() => document.activeElement?.id === "sender-group-name");
        await editor.getByLabel("Group name").fill("Ops");
        await editor.locator("select").first().selectOption({ label: "Team chat (Telegram)" });
        await editor.getByLabel("Sender ID 1").fill("111");
        await shot(page, "sender-group-editor");
        // Escape closes the top panel only.
        await page.keyboard.press("Escape");
        await editor.waitFor({ state: "hidden" });
        assertEqual(await groups.isVisible(), true, "the group list stays open");
        await page.keyboard.press("Escape");
        await groups.waitFor({ state: "hidden" });
        assertEqual(await advanced.isVisible(), true, "the bot panel stays open");

        // In a narrow window the bot panel takes at most 96% of the width, the settings panel 90%.
        await page.setViewportSize({ width: 500, height: 800 });
        assertEqual(Math.round(await panelWidth(page, "Create a Bot")), 480, "advanced panel in a narrow window");
        // The filled form asks before Escape throws it away.
        await page.keyboard.press("Escape");
        await advanced
          .getByRole("alertdialog", { name: "Discard this bot?" })
          .getByRole("button", { name: "Discard" })
          .click();
        await advanced.waitFor({ state: "hidden" });
        await page.getByRole("button", { name: "Settings" }).click();
        await page.getByRole("dialog", { name: "Settings" }).waitFor();
        assertEqual(Math.round(await panelWidth(page, "Settings")), 450, "settings panel in a narrow window");
        assertEqual(errors, [], "page errors");
      } catch (error) {
        throw await walkFailure(error, { page, backend, name: "panels-failure" });
      } finally {
        await page.close();
        await backend.stop();
        await provider.close();
      }
    },
  },
];
