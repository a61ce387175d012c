// Shared pieces of the end-to-end tests: a real backend in headless mode with
// its own temporary home, and headless Chromium driven by playwright-core.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { existsSync, mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";
import { endProcessesWithHome } from "../fakes/homeProcesses.mjs";
import { startFakeTelegram } from "../fakes/telegram.mjs";

export const binaryPath = () => process.env.VT_BINARY ?? resolve(import.meta.dirname, "../../build/vaxo-trel");

// How AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer begin a report.
const SANITIZER_REPORT = /ERROR: (?:Address|Leak)Sanitizer|runtime error:/;

// The token the harness's own loopback Telegram accepts.
export const E2E_TELEGRAM_TOKEN = "100200:e2e-harness-token";

// The processes `pid` has started that still run (the children of each of its threads).
const childrenOf = (pid) => {
  try {
    return readdirSync(`/proc/${pid}/task`).flatMap((task) =>
      readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").split(" ").filter(Boolean).map(Number),
    );
  } catch {
    return [];
  }
};

// Starts `vaxo-trel --headless --port 0` in a fresh home (or again in the home
// of an earlier run, given its `root`, and on its `port`); resolves once it prints its address.
// Unless `env` names a Telegram API of its own, the backend gets a loopback
// Telegram (`telegram`) that accepts E2E_TELEGRAM_TOKEN, so the first-run
// wizard can connect a channel.
export const startBackend = async ({ env = {}, root = mkdtempSync(join(tmpdir(), "vt-e2e-")), port = 0 } = {}) => {
  const dirs = { HOME: "home", XDG_CONFIG_HOME: "config", XDG_DATA_HOME: "data", TMPDIR: "tmp" };
  const telegram = env.VT_TELEGRAM_API_BASE ? null : await startFakeTelegram({ token: E2E_TELEGRAM_TOKEN });
  // A test backend never takes the bot tool server's real port from the user's app.
  const childEnv = {
    ...process.env,
    VT_MCP_SERVER_PORT: "0",
    ...(telegram ? { VT_TELEGRAM_API_BASE: telegram.url } : {}),
    ...env,
  };
  for (const [name, sub] of Object.entries(dirs)) {
    mkdirSync(join(root, sub), { recursive: true });
    childEnv[name] = join(root, sub);
  }
  delete childEnv.DISPLAY;
  delete childEnv.WAYLAND_DISPLAY;
  // The sanitizers write their reports whole into files of this run's own (one per
  // process, "<prefix>.<pid>"), read once the backend has ended: its standard
  // error may still be unread then, or end in the middle of a report.
  const reportPrefix = join(root, "sanitizer");
  for (const name of ["ASAN_OPTIONS", "UBSAN_OPTIONS"]) {
    childEnv[name] = [childEnv[name], `log_path=${reportPrefix}`].filter(Boolean).join(":");
  }
  const takeReports = () => {
    const files = readdirSync(root).filter((name) => name.startsWith("sanitizer."));
    const text = files.map((name) => readFileSync(join(root, name), "utf8")).join("\n");
    for (const name of files) rmSync(join(root, name), { force: true });
    return text;
  };
  const child = spawn(binaryPath(), ["--headless", "--port", String(port)], {
    env: childEnv,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const url = await new Promise((resolveUrl, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`backend did not start:\n${stderr}`)), 20000);
    child.stdout.on("data", (d) => {
      out += d;
      const match = /VaxoTrel listening on (\S+)/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolveUrl(match[1]);
      }
    });
    child.on("exit", (code) => reject(new Error(`backend exited with ${code}:\n${stderr}${takeReports()}`)));
  }).catch(async (error) => {
    await telegram?.close();
    throw error;
  });
  return {
    url,
    port: Number(new URL(url).port),
    home: childEnv.HOME,
    root,
    telegram,
    stderr: () => stderr,
    // `keep` leaves the home for a following run; `signal` "SIGKILL" ends the backend as a crash
    // or the kernel would, with no chance to tidy up.
    stop: async ({ keep = false, signal = "SIGTERM" } = {}) => {
      if (child.exitCode === null && child.signalCode === null) {
        // A command the backend started may outlive it: for an account other than
        // root, its start-up clean-up's container-engine command keeps its storage
        // and run files in the backend's folders and writes there until it ends.
        const started = childrenOf(child.pid);
        // Its standard error is read to its end (bounded: a process it left may hold it open).
        const closed = new Promise((r) => child.once("close", r));
        child.kill(signal);
        await new Promise((r) => child.once("exit", r));
        await Promise.race([closed, new Promise((r) => setTimeout(r, 5000))]);
        await until("the backend's own child processes to end", () =>
          started.every((pid) => !existsSync(`/proc/${pid}`)),
        );
      }
      await endProcessesWithHome(childEnv.HOME);
      await telegram?.close();
      const reports = takeReports();
      if (!keep) rmSync(root, { recursive: true, force: true });
      // Under the test command the backend is a sanitizer build: a fault it
      // reported (even one at shutdown, after the page was done) fails the test.
      const report = SANITIZER_REPORT.exec(reports) ?? SANITIZER_REPORT.exec(stderr);
      if (report) throw new Error(`the backend's sanitizer reported a fault (${report[0]}):\n${reports}\n${stderr}`);
    },
  };
};

export const launchBrowser = () =>
  chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });

export const assert = (condition, message) => {
  if (!condition) throw new Error(message);
};

export const assertEqual = (actual, expected, message) => {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${message}: expected ${e}, got ${a}`);
};

// Polls `probe` until it gives a truthy value and resolves with that value. After `timeout` ms
// it fails, naming what it waited for; `what` may be a function of the last value seen.
export const until = async (what, probe, { timeout = 15000, interval = 50 } = {}) => {
  for (const end = Date.now() + timeout; ;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() >= end) {
      throw new Error(`timed out after ${timeout} ms waiting for ${typeof what === "function" ? what(value) : what}`);
    }
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
};

// Title requests are answered aside, so the queued replies stay for the turn itself.
export const titleReply = (request) =>
  JSON.stringify(request.body?.messages?.[0] ?? "").includes("conversation titles")
    ? { text: "Listing files" }
    : undefined;

// Picks a model in the toolbar's model picker once the provider has listed it.
export const chooseModel = async (page, model) => {
  await page.getByRole("button", { name: "Choose model" }).click();
  await page.getByRole("dialog", { name: "Choose a model" }).getByRole("option", { name: model, exact: true }).click();
};

// The first-run wizard's shortest road: one "OpenAI Compatible" provider at `url`
// and a Telegram channel on the backend's loopback Telegram (the harness's own
// unless the test started the backend with another and gives its token).
// In the bot wizard, from its chat step: on to the model step, `model` chosen, on to the workspace step.
export const wizardToWorkspace = async (wizard, model = "fake-model") => {
  await wizard.getByRole("button", { name: "Continue" }).click();
  await wizard.getByRole("button", { name: "Choose model" }).click();
  await wizard.getByRole("option", { name: model }).click();
  await wizard.getByRole("button", { name: "Continue" }).click();
  await wizard.getByText("Set up its workspace").waitFor();
};

export const finishFirstRun = async (
  page,
  url,
  apiKey = "sk-e2e-secret-key",
  { telegramToken = E2E_TELEGRAM_TOKEN } = {},
) => {
  await page.getByRole("button", { name: "Get Started" }).click();
  await page.getByRole("button", { name: /OpenAI Compatible/ }).click();
  await page.getByLabel("Endpoint").fill(url);
  await page.getByLabel("API key").fill(apiKey);
  await page.getByRole("button", { name: "Connect", exact: true }).click();
  await page.getByRole("button", { name: "Continue" }).click();
  await page.getByRole("button", { name: /^Telegram/ }).click();
  await page.getByLabel("Bot Token").fill(telegramToken);
  await page.getByRole("button", { name: "Connect", exact: true }).click();
  await page.getByText("Telegram connected!").waitFor({ timeout: 15000 });
  await page.getByRole("button", { name: "Continue" }).click();
  await page.getByRole("button", { name: "Let's Go" }).click();
};

// A new page on `backend`, walked through the first-run wizard with `provider` (an
// OpenAI-compatible fake); the folder chooser answers with `workspace`. `prepare(page)`
// runs before the page loads. `close` also stops the backend and the provider.
export const pageAfterFirstRun = async (browser, backend, provider, workspace, prepare = async () => {}) => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  // Without a display the folder chooser asks the page for a typed path.
  page.on("dialog", (dialog) => dialog.accept(workspace));
  const close = async () => {
    await page.close();
    await backend.stop();
    await provider.close();
  };
  try {
    await prepare(page);
    await page.goto(backend.url);
    await page.getByText("Welcome to VaxoTrel").waitFor({ timeout: 15000 });
    await finishFirstRun(page, `${provider.url}/v1`);
    await page.getByText("What can I help you build?").waitFor();
  } catch (error) {
    await close();
    throw error;
  }
  return { page, errors, close };
};

// Calls a backend command from the page over a second IPC socket of its own, as the
// page's bridge does (same origin, the page's token); resolves with the answer.
export const invokeFromPage = (page, cmd, args = {}) =>
  page.evaluate(
    ({ cmd, args }) =>
      new Promise((resolve, reject) => {
        const token = sessionStorage.getItem("vaxotrel.ipc-token") ?? "";
        const socket = new WebSocket(`ws://${location.host}/ipc?token=${encodeURIComponent(token)}`);
        socket.onopen = () => socket.send(JSON.stringify({ kind: "invoke", id: 1, cmd, args }));
        socket.onmessage = (event) => {
          const message = JSON.parse(String(event.data));
          if (message.id !== 1) return;
          socket.close();
          if (message.kind === "resolve") resolve(message.value);
          else reject(new Error(JSON.stringify(message.error)));
        };
        socket.onerror = () => reject(new Error("IPC socket failed"));
      }),
    { cmd, args },
  );

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const WCAG_AA = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"];

// The WCAG 2.1 AA violations on the page as it stands, one line per rule and element.
export const accessibilityViolations = async (page) => {
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(axeSource);
  const violations = await page.evaluate(
    (tags) =>
      window.axe
        .run(document, { runOnly: { type: "tag", values: tags }, resultTypes: ["violations"] })
        .then((r) =>
          r.violations.map((v) => ({ id: v.id, nodes: v.nodes.map((n) => [n.target.join(" "), n.failureSummary]) })),
        ),
    WCAG_AA,
  );
  return violations.flatMap(({ id, nodes }) => nodes.map(([target, summary]) => `${id} at ${target}: ${summary}`));
};

// Checks the page against WCAG 2.1 AA in the default theme, dark then light, and puts back the
// theme it showed. Colours are checked as drawn, so transitions are held still meanwhile.
export const assertAccessible = async (page, where) => {
  const saved = await page.evaluate(() => {
    const root = document.documentElement;
    const still = new CSSStyleSheet();
    still.replaceSync("*, *::before, *::after { transition: none !important; }");
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, still];
    window.__heldStill = still;
    return { theme: root.getAttribute("data-theme"), style: root.getAttribute("style") };
  });
  const failures = [];
  try {
    for (const mode of ["dark", "light"]) {
      await page.evaluate((mode) => {
        const root = document.documentElement;
        for (const name of [...root.style])
          if (name.startsWith("--") && !name.startsWith("--font")) root.style.removeProperty(name);
        root.setAttribute("data-theme", mode === "light" ? "light" : "");
      }, mode);
      for (const line of await accessibilityViolations(page)) failures.push(`${mode}: ${line}`);
    }
  } finally {
    await page.evaluate((saved) => {
      const root = document.documentElement;
      if (saved.style === null) root.removeAttribute("style");
      else root.setAttribute("style", saved.style);
      if (saved.theme === null) root.removeAttribute("data-theme");
      else root.setAttribute("data-theme", saved.theme);
      document.adoptedStyleSheets = document.adoptedStyleSheets.filter((s) => s !== window.__heldStill);
    }, saved);
  }
  assertEqual(failures, [], `accessibility violations (WCAG 2.1 AA) on ${where}`);
};

// Waits for entrance animations to settle and saves a screenshot under the build folder, so the
// picture shows the finished screen, then checks the screen's accessibility in the default
// theme's two modes; `{ settled: false }` takes it at once, to show something that moves
// (confetti), and checks nothing.
const shotsDir = process.env.VT_BINARY_DIR ? join(process.env.VT_BINARY_DIR, "screenshots") : null;
export const shot = async (page, name, { settled = true } = {}) => {
  if (settled) {
    await page.waitForFunction(() =>
      document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity),
    );
  }
  if (shotsDir) {
    mkdirSync(shotsDir, { recursive: true });
    writeFileSync(join(shotsDir, `${name}.png`), await page.screenshot());
  }
  if (settled) await assertAccessible(page, name);
};

// A walk's failure as it is rethrown: the screen at that moment is kept as a screenshot (it tells
// more than the locator) and the end of the backend's log joins the message.
export const walkFailure = async (error, { page, backend, name, tail = 2000 }) => {
  await shot(page, name).catch(() => undefined);
  return new Error(`${error?.message ?? error}\nbackend stderr:\n${backend.stderr().slice(-tail)}`, { cause: error });
};
