// Where a keyboard user's place goes in a long sidebar, what a screen reader hears of it, and what
// a small window shows.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { assert, assertEqual, invokeFromPage, pageAfterFirstRun, shot, titleReply, until } from "./harness.mjs";
import { startFakeOpenAI } from "../fakes/providers.mjs";

const CONVERSATIONS = 3000;

// `count` conversations, one an hour back from an hour ago.
const fillDatabase = async (page, count) => {
  const db = await invokeFromPage(page, "plugin:sql|load", { db: "sqlite:vaxo-trel.db" });
  await invokeFromPage(page, "plugin:sql|execute", {
    db,
    query: `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1)
     INSERT INTO conversations (id, title, updated_at)
     SELECT 'old-' || i, 'Old conversation ' || i, datetime('now', '-' || i || ' hours') FROM n`,
    values: [count],
  });
};

const open = async ({ browser, startBackend }, viewport) => {
  const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply });
  const backend = await startBackend();
  const workspace = join(backend.home, "project");
  mkdirSync(workspace, { recursive: true });
  const opened = await pageAfterFirstRun(browser, backend, provider, workspace);
  if (viewport) await opened.page.setViewportSize(viewport);
  return opened;
};

// The focused element's row, its place in the list, and whether it is inside the list's view.
const focusedRow = (page) =>
  page.evaluate(() => {
    const row = document.activeElement?.closest("[data-row-id]");
    const list = document.querySelector('[data-testid="conversation-list"]');
    if (!row || !list) return null;
    const box = row.getBoundingClientRect();
    const view = list.getBoundingClientRect();
    const item = row.closest('[role="listitem"]');
    return {
      id: row.dataset.rowId,
      inView: box.top >= view.top - 1 && box.bottom <= view.bottom + 1,
      place: `${item?.getAttribute("aria-posinset")} of ${item?.getAttribute("aria-setsize")}`,
    };
  });

const scrollTop = (page) => page.getByTestId("conversation-list").evaluate((el) => el.scrollTop);

// Scrolls the list down to `top`, as a user scrolling on: the rows further down are read as the
// end of those read comes into view.
const scrollListTo = (page, top) =>
  until(
    `the list scrolled to ${top}`,
    async () =>
      (await page.getByTestId("conversation-list").evaluate((el, top) => (el.scrollTop = top), top)) &&
      (await scrollTop(page)) === top,
    { timeout: 60000 },
  );

// Brings the row of `title` into the drawn part of the list and gives it the focus.
const focusRowTitled = async (page, title, top) => {
  await scrollListTo(page, top);
  const row = page.getByTestId("conversation-row").and(page.getByTitle(title, { exact: true }));
  await row.waitFor();
  await row.focus();
  return row;
};

// Opens the focused row's menu from the keyboard and chooses `item`.
const rowMenu = async (page, item) => {
  await page.keyboard.press("Shift+F10");
  const menu = page.getByRole("menu");
  await menu.waitFor();
  for (let i = 0; i < 5; i++) {
    const highlighted = await menu
      .locator("[data-highlighted]")
      .textContent()
      .catch(() => "");
    if (highlighted?.includes(item)) break;
    await page.keyboard.press("ArrowDown");
  }
  await page.keyboard.press("Enter");
  await menu.waitFor({ state: "hidden" });
};

export const tests = [
  {
    name: "3,000 conversations by keyboard: a deep rename brings the moved row into view with the focus, rows tell their place, the search says its matches and closing it keeps the scroll, a deep delete keeps the place",
    run: async (ctx) => {
      const { page, errors, close } = await open(ctx);
      const failures = [];
      try {
        await fillDatabase(page, CONVERSATIONS);
        await page.reload();
        const rows = page.getByTestId("conversation-row");
        await rows.first().waitFor({ timeout: 30000 });

        // Row 146, renamed from its menu: it moves to the top, and the list follows it there.
        await focusRowTitled(page, "Old conversation 146", 146 * 32);
        await rowMenu(page, "Rename");
        const title = page.getByLabel("Conversation title");
        await title.waitFor();
        await page.keyboard.press("Control+a");
        await page.keyboard.type("Renamed deep");
        await page.keyboard.press("Enter");
        await rows
          .first()
          .and(page.getByTitle("Renamed deep", { exact: true }))
          .waitFor({ timeout: 15000 });
        const renamed = await until("the focus on the renamed row, in view", async () => {
          const place = await focusedRow(page);
          return place?.id === "old-146" && place.inView ? place : null;
        });
        assertEqual(renamed.place, `1 of ${CONVERSATIONS}`, "the renamed row's place");
        await shot(page, "sidebar-rename-deep-in-view");
        await page.keyboard.press("Tab");
        // In the first hour of a day the conversation of an hour ago is under "Yesterday": Tab
        // reaches that group's header first.
        if (await page.evaluate(() => document.activeElement?.hasAttribute("aria-expanded")))
          await page.keyboard.press("Tab");
        const next = await focusedRow(page);
        if (!(next?.id === "old-1" && next.inView)) failures.push(`Tab after the rename: ${JSON.stringify(next)}`);
        else assertEqual(next.place, `2 of ${CONVERSATIONS}`, "the next row's place");

        // Deep in the list, the search says how many match, and closing it puts the list back.
        await scrollListTo(page, 40000);
        await page.getByRole("button", { name: "Search", exact: true }).click();
        await page.getByLabel("Search conversations").pressSequentially("conversation 298");
        await until(
          "the matches said",
          async () => (await page.getByTestId("search-matches").textContent()) === "11 conversations match",
        );
        await page.getByLabel("Search conversations").press("Escape");
        await rows.nth(5).waitFor();
        const kept = await scrollTop(page);
        if (kept !== 40000) failures.push(`closing the search left the list at ${kept}, not 40000`);

        // A deep row deleted from its menu: the focus goes to its neighbour, in view, the scroll stays.
        const before = await page.getByTestId("conversation-list").evaluate((el) => {
          const row = [...el.querySelectorAll("[data-row-id]")].find(
            (r) => r.getBoundingClientRect().top > el.getBoundingClientRect().top + 100,
          );
          return { id: row.dataset.rowId, title: row.title, top: el.scrollTop };
        });
        await page.locator(`[data-row-id="${before.id}"]`).focus();
        await rowMenu(page, "Delete");
        await page.locator(`[data-row-id="${before.id}"]`).waitFor({ state: "detached", timeout: 15000 });
        const after = await until("the focus on a neighbour", async () => {
          const place = await focusedRow(page);
          return place && place.id !== before.id ? place : null;
        });
        if (!after.inView) failures.push(`the neighbour of the deleted row is out of view: ${JSON.stringify(after)}`);
        const moved = Math.abs((await scrollTop(page)) - before.top);
        if (moved > 64) failures.push(`deleting moved the list by ${moved} px`);
        assertEqual(failures, [], "the keyboard user's place");
        assertEqual(errors, [], "page errors");
      } finally {
        await close();
      }
    },
  },
  {
    name: "small windows: at 320 px the sidebar folds away and comes back as it was; at 640x400 the send shortcut label stays clear of the model picker",
    run: async (ctx) => {
      const { page, errors, close } = await open(ctx);
      const aside = () => page.evaluate(() => document.querySelector("aside").getBoundingClientRect().width);
      const mainWidth = () => page.evaluate(() => document.querySelector("main").getBoundingClientRect().width);
      try {
        await page.setViewportSize({ width: 320, height: 640 });
        await until("the sidebar folded away", async () => (await aside()) === 0);
        assertEqual(await mainWidth(), 320, "the chat takes the whole width");
        await page.getByRole("button", { name: "Show sidebar" }).waitFor();
        await shot(page, "small-window-320");
        await page.setViewportSize({ width: 1280, height: 800 });
        await until("the sidebar back", async () => (await aside()) === 260);

        // 640x400, a model chosen: the label and the picker's arrow do not overlap.
        await page.setViewportSize({ width: 640, height: 400 });
        await page.getByRole("button", { name: "Choose model" }).click();
        await page.getByRole("dialog", { name: "Choose a model" }).getByRole("option", { name: "fake-model" }).click();
        const label = page.getByTitle("Click to change send shortcut");
        const picker = page.locator('button[aria-haspopup="dialog"][title="fake-model"]');
        await picker.waitFor();
        const [a, b] = [await label.boundingBox(), await picker.boundingBox()];
        const overlap = a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
        assert(!overlap, `the send label covers the model picker: ${JSON.stringify({ label: a, picker: b })}`);
        const shown = await label.evaluate((el) => el.scrollWidth <= el.clientWidth + 1);
        assert(shown, "the send label is drawn whole");
        await shot(page, "small-window-640x400-toolbar");
        assertEqual(errors, [], "page errors");
      } finally {
        await close();
      }
    },
  },
];
