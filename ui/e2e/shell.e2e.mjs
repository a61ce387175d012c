// The real front end in headless Chromium against the real backend.
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { spawn } from "node:child_process";
import { processesWithHome } from "../fakes/homeProcesses.mjs";
import { assert, assertEqual, shot } from "./harness.mjs";

const withPage = async ({ browser, startBackend }, body) => {
  const backend = await startBackend();
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  try {
    await page.goto(backend.url);
    await body(page, backend);
    assertEqual(errors, [], "page errors");
  } finally {
    await page.close();
    await backend.stop();
  }
};

export const tests = [
  {
    // As an account other than root, the container engine a backend runs keeps its pause
    // process and a session bus under the backend's folders, detached from it.
    name: "a stopped backend leaves nothing running under its home, even what left its tree",
    run: async ({ startBackend }) => {
      const backend = await startBackend();
      const detached = spawn("sh", ["-c", "sleep 600 & sleep 600"], {
        env: { ...process.env, HOME: backend.home },
        detached: true,
        stdio: "ignore",
      });
      detached.unref();
      try {
        assert(processesWithHome(backend.home).length >= 2, "the detached processes run under the backend's home");
      } finally {
        await backend.stop();
      }
      assertEqual(processesWithHome(backend.home), [], "processes left under the stopped backend's home");
    },
  },
  {
    name: "page loads, opens its database and shows the first-run wizard",
    run: (ctx) =>
      withPage(ctx, async (page) => {
        await page.getByText("Welcome to VaxoTrel").waitFor({ timeout: 15000 });
        assertEqual(
          await page.evaluate(() => document.documentElement.getAttribute("data-theme")),
          "light",
          "stored theme mode",
        );
      }),
  },
  {
    name: "before the page's script has loaded its first frame is the start-up screen in the default mode's colours",
    run: async ({ browser, startBackend }) => {
      const backend = await startBackend();
      const page = await browser.newPage({ viewport: { width: 1024, height: 640 } });
      // The script is held back, as a loaded machine delays it.
      let release = () => {};
      const loaded = new Promise((resolve) => (release = resolve));
      let held = 0;
      await page.route(/\/assets\/.*\.js$/, async (route) => {
        held++;
        await loaded;
        await route.continue();
      });
      try {
        await page.goto(backend.url, { waitUntil: "commit" });
        await page.waitForFunction(() => performance.getEntriesByName("first-contentful-paint").length > 0, null, {
          timeout: 15000,
        });
        const first = await page.evaluate(() => {
          const screen = document.querySelector('[data-testid="startup-screen"]');
          const probe = document.createElement("div");
          probe.style.color = "oklch(0.98 0.012 25)";
          document.body.append(probe);
          const light = getComputedStyle(probe).color;
          probe.remove();
          return {
            text: screen?.textContent.replace(/\s+/g, " ").trim(),
            background: screen ? getComputedStyle(screen).backgroundColor : null,
            light,
          };
        });
        assert(held > 0, "the page's script was held back");
        assertEqual(first.text, "V VaxoTrel", "the start-up mark and name");
        assertEqual(first.background, first.light, "the default mode's background");
        await shot(page, "startup-before-script");
        release();
        await page.getByText("Welcome to VaxoTrel").waitFor({ timeout: 15000 });
        assertEqual(await page.getByTestId("startup-screen").count(), 0, "start-up screens left");
      } finally {
        release();
        await page.close();
        await backend.stop();
      }
    },
  },
  {
    name: "while start-up waits for its database the window already shows the start-up screen, painted on the page's background",
    run: async ({ browser, startBackend }) => {
      const backend = await startBackend();
      const page = await browser.newPage({ viewport: { width: 1024, height: 640 } });
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e)));
      // The page's opening of its database is held at the socket until the test lets it go.
      let release = () => {};
      const opened = new Promise((resolve) => (release = resolve));
      let holding = () => {};
      const held = new Promise((resolve) => (holding = resolve));
      await page.routeWebSocket(/\/ipc\?/, (ws) => {
        const server = ws.connectToServer();
        ws.onMessage(async (message) => {
          if (String(message).includes('"cmd":"plugin:sql|load"')) {
            holding();
            await opened;
          }
          server.send(message);
        });
      });
      try {
        await page.goto(backend.url);
        await held;
        const screen = page.getByTestId("startup-screen");
        await screen.getByText("VaxoTrel").waitFor({ timeout: 15000 });
        // Painted, not only put in the document: the page had its first contentful paint.
        await page.waitForFunction(() => performance.getEntriesByName("first-contentful-paint").length > 0, null, {
          timeout: 15000,
        });
        const [screenColour, pageColour] = await page.evaluate(() => [
          getComputedStyle(document.querySelector('[data-testid="startup-screen"]')).backgroundColor,
          getComputedStyle(document.body).backgroundColor,
        ]);
        assertEqual(screenColour, pageColour, "the start-up screen's background");
        await shot(page, "startup-screen");
        assert(!(await page.getByText("Welcome to VaxoTrel").isVisible()), "the wizard showed before start-up decided");

        release();
        await page.getByText("Welcome to VaxoTrel").waitFor({ timeout: 15000 });
        assertEqual(await screen.count(), 0, "start-up screens left");
        assertEqual(errors, [], "page errors");
      } finally {
        release();
        await page.close();
        await backend.stop();
      }
    },
  },
  {
    name: "a database file that is not a database: the window says so in plain words with its path and keeps it",
    run: async ({ browser, startBackend }) => {
      const root = mkdtempSync(join(tmpdir(), "vt-e2e-"));
      const file = join(root, "config", "VaxoTrel", "vaxo-trel.db");
      mkdirSync(join(root, "config", "VaxoTrel"), { recursive: true });
      const garbage = "these are notes, not a database\n".repeat(200);
      writeFileSync(file, garbage);
      const backend = await startBackend({ root });
      const page = await browser.newPage({ viewport: { width: 1024, height: 640 } });
      try {
        await page.goto(backend.url);
        const alert = page.getByRole("alert");
        await alert.getByRole("heading", { name: "VaxoTrel cannot open its database" }).waitFor({ timeout: 15000 });
        const text = await alert.textContent();
        assert(text.includes(`The file ${file} is damaged or is not a VaxoTrel database.`), `names the file: ${text}`);
        assert(text.includes("left exactly as it is"), `says the file is kept: ${text}`);
        await shot(page, "startup-damaged-database");
        assertEqual(readFileSync(file, "utf8"), garbage, "the file is kept as it was");
      } finally {
        await page.close();
        await backend.stop();
      }
    },
  },
  {
    name: "a page without the token cannot reach the backend",
    run: async ({ browser, startBackend }) => {
      const backend = await startBackend();
      const context = await browser.newContext();
      const page = await context.newPage();
      try {
        await page.goto(backend.url.replace(/#token=.*/, ""));
        const closed = await page.evaluate(
          (origin) =>
            new Promise((resolve) => {
              const ws = new WebSocket(origin.replace("http", "ws") + "/ipc?token=nope");
              ws.onopen = () => resolve(false);
              ws.onerror = () => resolve(true);
            }),
          new URL(backend.url).origin,
        );
        assert(closed, "socket with a wrong token was accepted");
      } finally {
        await context.close();
        await backend.stop();
      }
    },
  },
  {
    name: "events reach a page that listens, over the page's own connection",
    run: (ctx) =>
      withPage(ctx, async (page, backend) => {
        const { origin, hash } = new URL(backend.url);
        const result = await page.evaluate(
          ({ origin, token }) =>
            new Promise((resolve, reject) => {
              const ws = new WebSocket(`${origin.replace("http", "ws")}/ipc?token=${token}`);
              const timer = setTimeout(() => reject(new Error("no event")), 10000);
              let botId = null;
              const events = [];
              ws.onmessage = (m) => {
                const msg = JSON.parse(m.data);
                if (msg.kind === "resolve" && msg.id === 1) botId = msg.value.id;
                if (msg.kind === "event") events.push(msg);
                const mine = events.find((e) => e.payload.bot_id === botId);
                if (botId && mine) {
                  clearTimeout(timer);
                  resolve({ botId, event: mine.event });
                }
              };
              ws.onopen = () => {
                ws.send(JSON.stringify({ kind: "listen", event: "trel:bot-update" }));
                ws.send(
                  JSON.stringify({
                    kind: "invoke",
                    id: 1,
                    cmd: "create_bot",
                    args: { params: { channel_binding: { channel_id: "c1", platform: "telegram", chat_id: "tg:1" } } },
                  }),
                );
              };
            }),
          { origin, token: hash.replace("#token=", "") },
        );
        assertEqual(result.event, "trel:bot-update", "event name");
        assert(/^[0-9a-f-]{36}$/.test(result.botId), `bot id: ${result.botId}`);
      }),
  },
];
