// Two pages (two tabs) opening the app at the same moment, on a new profile and
// on a database an older release left at version 18: the backend made and
// upgraded the schema at start, so both pages start.
import BetterSqlite3 from "better-sqlite3";
import { mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { assertEqual, walkFailure } from "./harness.mjs";

// A database at `version`, made from the app's schema versions file, holding one bot.
const databaseAt = (root, version) => {
  const folder = join(root, "config", "VaxoTrel");
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  const text = readFileSync(resolve(import.meta.dirname, "../../src/core/schema/versions.sql"), "utf8");
  const db = new BetterSqlite3(join(folder, "vaxo-trel.db"));
  db.exec(text.slice(0, text.indexOf(`-- @version ${version + 1}\n`)));
  db.exec(
    "CREATE TABLE _migrations ( version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT (datetime('now')) )",
  );
  for (let v = 1; v <= version; v++) db.prepare("INSERT INTO _migrations (version) VALUES (?)").run(v);
  db.exec("INSERT INTO bots (id, name) VALUES ('kept', 'Kept')");
  db.close();
};

const twoPagesAtOnce = async ({ browser, startBackend }, prepare) => {
  const root = mkdtempSync(join(tmpdir(), "vt-e2e-"));
  prepare(root);
  const backend = await startBackend({ root });
  const pages = [await browser.newPage(), await browser.newPage()];
  try {
    await Promise.all(pages.map((page) => page.goto(backend.url)));
    await Promise.all(
      pages.map((page) =>
        page
          .getByText(/Welcome to VaxoTrel|could not start/)
          .first()
          .waitFor({ timeout: 20000 }),
      ),
    );
    const texts = await Promise.all(pages.map((page) => page.locator("body").innerText()));
    for (const text of texts)
      assertEqual(/could not start/.test(text), false, `a page did not start: ${text.slice(0, 400)}`);
    const db = new BetterSqlite3(join(root, "config", "VaxoTrel", "vaxo-trel.db"), { readonly: true });
    const versions = db
      .prepare("SELECT version FROM _migrations ORDER BY version")
      .all()
      .map((r) => r.version);
    const bots = db.prepare("SELECT id FROM bots").all();
    db.close();
    assertEqual(
      versions,
      Array.from({ length: versions.length }, (_, i) => i + 1),
      "each version recorded once",
    );
    assertEqual(versions.length >= 21, true, "the database is at the newest version");
    return bots;
  } catch (error) {
    throw await walkFailure(error, { page: pages[0], backend, name: "schema-two-pages" });
  } finally {
    await Promise.all(pages.map((page) => page.close()));
    await backend.stop();
  }
};

export const tests = [
  {
    name: "two pages opening a new profile at once both start",
    run: async (context) => {
      await twoPagesAtOnce(context, () => {});
    },
  },
  {
    name: "two pages opening a database of version 18 at once both start, its rows kept",
    run: async (context) => {
      const bots = await twoPagesAtOnce(context, (root) => databaseAt(root, 18));
      assertEqual(bots, [{ id: "kept" }], "the bots of the older database");
    },
  },
];
