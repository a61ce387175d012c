// The first-run wizard walked as a new user walks it: a provider on a loopback
// model API, then a chat channel on a loopback Telegram Bot API.
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import {
  assert,
  assertEqual,
  chooseModel,
  E2E_TELEGRAM_TOKEN,
  invokeFromPage,
  shot,
  titleReply,
  until,
  walkFailure,
} from "./harness.mjs";
import { startFakeOllama, startFakeOpenAI } from "../fakes/providers.mjs";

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

// Presses Tab until `target` has the focus, as a keyboard user reaches a control.
const tabTo = async (page, target, what) => {
  for (let presses = 0; presses < 40; presses++) {
    if (await target.evaluate((el) => el === document.activeElement)) return;
    await page.keyboard.press("Tab");
  }
  throw new Error(`Tab never reached ${what}`);
};
// A page of its own whose uncaught errors are collected.
const watchedPage = async (browser) => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  return { page, errors };
};

// Opens the app and leaves the welcome step the keyboard's way: Tab to Get Started, Enter.
const keyboardToProviderStep = async (page, backend) => {
  await page.goto(backend.url);
  const start = page.getByRole("button", { name: "Get Started" });
  await start.waitFor({ timeout: 15000 });
  await tabTo(page, start, "Get Started");
  await page.keyboard.press("Enter");
};

const hasFocus = (locator) => locator.evaluate((el) => el === document.activeElement);

const providerRows = (page) =>
  invokeFromPage(page, "plugin:sql|select", {
    db: "sqlite:vaxo-trel.db",
    query: "SELECT name, type, base_url FROM providers ORDER BY created_at, rowid",
    values: [],
  }).then((rows) => rows.map((r) => [r.name, r.type, r.base_url]));

// The ports the app probes for local model services (fixed in the app, as in the services
// themselves): the Ollama service it also installs and starts, and the maker's own one.
const OLLAMA_PORT = 11434;
const VAXO_PORT = 11964;

// An HTTPS proxy that refuses every tunnel: with it as the backend's proxy, a request for a
// cloud provider's real address fails on loopback, and nothing leaves the machine.
const startRefusingProxy = async () => {
  const tunnels = [];
  const server = net.createServer((socket) => {
    let head = "";
    socket.on("data", (data) => {
      head += data;
      if (!head.includes("\r\n\r\n")) return;
      tunnels.push(head.split("\r\n")[0]);
      socket.end("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    socket.on("error", () => undefined);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    tunnels,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
};

// The runtime's release host: the archive for this machine, holding an "ollama" that serves the
// fake Ollama API (ui/fakes/ollama-serve.mjs), and its checksum file. The checksum file is
// missing at the first asking; the archive's second half waits for `release()`, so the page
// can be seen while the download is under way.
const startReleaseHost = async (root) => {
  const pidFile = join(root, "local-ai-service.pid");
  const staging = join(root, "release");
  mkdirSync(join(staging, "bin"), { recursive: true });
  const serve = join(import.meta.dirname, "../fakes/ollama-serve.mjs");
  writeFileSync(
    join(staging, "bin", "ollama"),
    `#!/bin/sh\nexec '${process.execPath}' '${serve}' --pid-file '${pidFile}' "$@"\n`,
  );
  chmodSync(join(staging, "bin", "ollama"), 0o755);
  const name = `ollama-linux-${process.arch === "arm64" ? "arm64" : "amd64"}.tgz`;
  const tar = spawnSync("tar", ["-czf", join(root, name), "-C", staging, "bin"]);
  assertEqual(tar.status, 0, `tar: ${tar.stderr}`);
  const archive = readFileSync(join(root, name));
  const half = Math.floor(archive.length / 2);
  const sums = `${createHash("sha256").update(archive).digest("hex")}  ./${name}\n`;
  const requests = [];
  let release;
  const released = new Promise((resolve) => (release = resolve));
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    if (req.url === "/dl/sha256sum.txt" && requests.length > 1) return res.end(sums);
    if (req.url !== `/dl/${name}`) return res.writeHead(404).end("Not Found");
    res.writeHead(200, { "content-type": "application/octet-stream", "content-length": archive.length });
    res.write(archive.subarray(0, half));
    void released.then(() => res.end(archive.subarray(half)));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}/dl`,
    name,
    requests,
    // What the page shows once the first half is in: the fraction and the backend's truncated percent.
    heldFraction: half / archive.length,
    heldPercent: Math.trunc((half / archive.length) * 100),
    release: () => release(),
    // The started service outlives the app by design: stop the one this test installed.
    stopService: async () => {
      if (!existsSync(pidFile)) return;
      const pid = Number(readFileSync(pidFile, "utf8"));
      const alive = () => {
        try {
          process.kill(pid, 0);
          return true;
        } catch {
          return false;
        }
      };
      if (alive()) process.kill(pid, "SIGTERM");
      await until("the installed service to stop", () => !alive());
    },
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
};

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
    name: "provider step by keyboard: the local scan lists the running services, Enter adds one",
    // Serves on the ports the app probes, which every other first run would find.
    alone: true,
    run: async ({ browser, startBackend }) => {
      const ollama = await startFakeOllama({
        port: OLLAMA_PORT,
        models: ["qwen3:8b", "llama3.2:latest", "mistral:7b", "gemma3:4b"],
      });
      const vaxo = await startFakeOllama({ port: VAXO_PORT, models: ["phi4:latest"] });
      const backend = await startBackend();
      const { page, errors } = await watchedPage(browser);
      try {
        await keyboardToProviderStep(page, backend);
        await page.getByText("Local", { exact: true }).waitFor({ timeout: 15000 });

        // One card per service that answered, its models sorted, three shown.
        const ollamaCard = page.getByRole("button", { name: /^Ollama/ });
        const vaxoCard = page.getByRole("button", { name: /^Vaxo/ });
        assertEqual(
          await ollamaCard.innerText().then((t) => t.split("\n").filter(Boolean)),
          [
            "Ollama",
            "Local inference · 4 models available",
            "gemma3:4b",
            "llama3.2:latest",
            "mistral:7b",
            "+1 more",
            "Add",
          ],
          "Ollama card",
        );
        assertEqual(
          await vaxoCard.innerText().then((t) => t.split("\n").filter(Boolean)),
          ["Vaxo", "Local AI · 1 model available", "phi4:latest", "Add"],
          "Vaxo card",
        );
        assertEqual(await page.getByText("Set up Local AI").count(), 0, "no set-up offered beside running services");
        assertEqual(
          ollama.requests.map((r) => [r.method, r.path]),
          [["GET", "/api/tags"]],
          "the scan asked the service for its models",
        );
        await shot(page, "wizard-local-found");

        await tabTo(page, ollamaCard, "the Ollama card");
        await page.keyboard.press("Enter");
        const next = page.getByRole("button", { name: "Continue" });
        await next.waitFor();
        await until("the focus on Continue", () => hasFocus(next));
        assert(await ollamaCard.isDisabled(), "an added service cannot be added again");
        assertEqual(await ollamaCard.innerText().then((t) => t.includes("Add")), false, "the added card loses its Add");
        assert(await vaxoCard.isEnabled(), "the other service can still be added");
        assertEqual(await providerRows(page), [["Ollama", "ollama", "http://localhost:11434"]], "the stored provider");
        await shot(page, "wizard-local-added");
        assertEqual(errors, [], "page errors");
      } finally {
        await page.close();
        await backend.stop();
        await ollama.close();
        await vaxo.close();
      }
    },
  },
  {
    name: "Set up Local AI by keyboard: nothing found, the runtime installed from its release host, started, the model pulled, Local AI added",
    // Serves on the ports the app probes, which every other first run would find.
    alone: true,
    run: async ({ browser, startBackend }) => {
      const root = mkdtempSync(join(tmpdir(), "vt-e2e-"));
      const release = await startReleaseHost(root);
      const proxy = await startRefusingProxy();
      const backend = await startBackend({
        env: { VT_LOCAL_AI_RELEASE_BASE: release.base, HTTPS_PROXY: proxy.url, https_proxy: proxy.url },
      });
      const { page, errors } = await watchedPage(browser);
      try {
        await keyboardToProviderStep(page, backend);
        const offer = page.getByRole("button", { name: /^Set up Local AI/ });
        await offer.waitFor({ timeout: 15000 });
        assertEqual(
          await offer.innerText().then((t) => t.split("\n")),
          ["Set up Local AI", "Free, private, no API key needed"],
          "the offer",
        );
        await tabTo(page, offer, "Set up Local AI");
        await page.keyboard.press("Enter");

        await page.getByText("Pick a model to start with. Smaller ones download faster.").waitFor();
        const rows = page.locator("li button");
        assertEqual(
          await rows.evaluateAll((buttons) =>
            buttons.map((b) => [...b.querySelectorAll("span")].map((s) => s.textContent)),
          ),
          [
            ["Gemma 4", "128K · 9.6 GB"],
            ["Qwen 3.5", "256K · 6.6 GB"],
            ["Llama 3.2", "128K · 2.0 GB"],
            ["Granite 4", "128K · 2.1 GB"],
            ["Cogito", "128K · 4.9 GB"],
            ["Devstral Small 2", "384K · 15 GB"],
            ["GLM 4.7 Flash", "198K · 19 GB"],
          ],
          "the model catalogue",
        );
        // The panel takes the focus from the offer it replaced, on the model chosen now.
        await until("the focus on the chosen model", () => hasFocus(rows.first()));
        const llama = page.getByRole("button", { name: /^Llama 3\.2/ });
        await tabTo(page, llama, "Llama 3.2");
        await page.keyboard.press("Enter");
        assertEqual(await llama.getAttribute("aria-pressed"), "true", "Llama 3.2 chosen");
        assertEqual(await rows.first().getAttribute("aria-pressed"), "false", "Gemma 4 no longer chosen");
        await shot(page, "wizard-local-setup");
        const install = page.getByRole("button", { name: "Install & Set Up" });
        await tabTo(page, install, "Install & Set Up");
        await page.keyboard.press("Enter");

        // The release host fails the first time: its error under the panel, the same choice kept, a retry at hand.
        await page.getByText("Checksum download failed with HTTP status 404").waitFor({ timeout: 15000 });
        assertEqual(await llama.getAttribute("aria-pressed"), "true", "Llama 3.2 still chosen");
        await until("the focus back on Install & Set Up", () => hasFocus(install));
        await shot(page, "wizard-local-setup-failed");
        await page.keyboard.press("Enter");

        // The download, held half-way: its progress as the backend reports it.
        const bar = page.getByRole("progressbar");
        await page.getByText(`Downloading... ${release.heldPercent}%`).waitFor({ timeout: 15000 });
        assertEqual(Number(await bar.getAttribute("aria-valuenow")), release.heldFraction, "the bar's fill");
        await shot(page, "wizard-local-downloading");
        release.release();

        await page.getByText("Local AI ready").waitFor({ timeout: 30000 });
        await page.getByText("llama3.2:latest is installed and running").waitFor();
        const next = page.getByRole("button", { name: "Continue" });
        await until("the focus on Continue", () => hasFocus(next));
        assertEqual(await page.getByText("Set up Local AI").count(), 0, "the panel gave way to the ready box");
        await shot(page, "wizard-local-ready");

        assertEqual(
          release.requests,
          ["/dl/sha256sum.txt", "/dl/sha256sum.txt", `/dl/${release.name}`],
          "the checksums (again after the failure), then the archive for this machine",
        );
        assertEqual(proxy.tunnels, [], "nothing was asked of the outside network");
        assertEqual(
          await providerRows(page),
          [["Local AI", "ollama", "http://localhost:11434"]],
          "the stored provider",
        );
        // The installed service runs where the app manages it and holds the pulled model.
        const tags = await fetch(`http://127.0.0.1:${OLLAMA_PORT}/api/tags`).then((r) => r.json());
        assertEqual(
          tags.models.map((m) => m.name),
          ["llama3.2:latest"],
          "models of the started service",
        );

        // The new provider serves the main view's model picker from the started service.
        await page.keyboard.press("Enter");
        await page.getByRole("button", { name: "Skip this step" }).click();
        await page.getByRole("button", { name: "Let's Go" }).click();
        await page.getByText("What can I help you build?").waitFor();
        await chooseModel(page, "llama3.2:latest");
        assertEqual(errors, [], "page errors");
      } catch (error) {
        throw await walkFailure(error, { page, backend, name: "wizard-local-failure" });
      } finally {
        await page.close();
        // The service the app started is its child: it ends first, as the backend's stop waits for its children.
        await release.stopService();
        await backend.stop();
        await release.close();
        await proxy.close();
        rmSync(root, { recursive: true, force: true });
      }
    },
  },
  {
    name: "cloud choices by keyboard: a refused key is added anyway; a provider added anyway after a failed check shows Connected",
    run: async ({ browser, startBackend }) => {
      const provider = await startFakeOpenAI({ models: ["fake-model"], apiKey: "sk-right-key", respond: titleReply });
      const proxy = await startRefusingProxy();
      const backend = await startBackend({ env: { HTTPS_PROXY: proxy.url, https_proxy: proxy.url } });
      const { page, errors } = await watchedPage(browser);
      try {
        await keyboardToProviderStep(page, backend);
        await page.getByText("Local", { exact: true }).waitFor({ timeout: 15000 });

        // A key the service refuses: the check's 401, then Add anyway.
        const compatible = page.getByRole("button", { name: /^OpenAI Compatible/ });
        await tabTo(page, compatible, "OpenAI Compatible");
        await page.keyboard.press("Enter");
        await until("the focus in the endpoint field", () => hasFocus(page.getByLabel("Endpoint")));
        await page.keyboard.type(`${provider.url}/v1`);
        await page.keyboard.press("Tab");
        assert(await hasFocus(page.getByLabel("API key")), "Tab leads to the key field");
        await page.keyboard.type("sk-wrong-key");
        await page.keyboard.press("Enter");
        await page.getByText("Invalid API key. You can fix it or continue anyway.").waitFor({ timeout: 15000 });
        assertEqual(await providerRows(page), [], "nothing stored after a refused key");
        await shot(page, "wizard-key-refused");
        const anyway = page.getByRole("button", { name: "Add anyway" });
        await tabTo(page, anyway, "Add anyway");
        await page.keyboard.press("Enter");
        const next = page.getByRole("button", { name: "Continue" });
        await until("the focus on Continue", () => next.isVisible().then((v) => v && hasFocus(next)));
        assertEqual(
          await providerRows(page),
          [["OpenAI Compatible", "openai", `${provider.url}/v1`]],
          "the provider added anyway",
        );
        // A custom endpoint can be added again: its tile never reads Connected.
        assertEqual(
          await compatible.innerText().then((t) => t.split("\n")),
          ["OpenAI Compatible", "Custom endpoint"],
          "the OpenAI Compatible tile",
        );
        assert(await compatible.isEnabled(), "OpenAI Compatible stays open to another endpoint");

        // Anthropic's check fails on the way out (the proxy refuses); added anyway, its tile reads Connected.
        const anthropic = page.getByRole("button", { name: /^Anthropic/ });
        await tabTo(page, anthropic, "Anthropic");
        await page.keyboard.press("Enter");
        await until("the focus in the key field", () => hasFocus(page.getByLabel("API key")));
        await page.keyboard.type("sk-ant-e2e-key");
        await page.keyboard.press("Enter");
        await page.getByText(/^Connection failed: .+\. You can retry or continue anyway\./).waitFor({ timeout: 15000 });
        assertEqual(proxy.tunnels, ["CONNECT api.anthropic.com:443 HTTP/1.1"], "the check went to Anthropic");
        await tabTo(page, anyway, "Add anyway");
        await page.keyboard.press("Enter");
        await until("the Anthropic tile to read Connected", () =>
          anthropic.innerText().then((t) => t === "Anthropic\nConnected"),
        );
        assert(await anthropic.isDisabled(), "a connected choice cannot be opened");
        assertEqual(
          (await providerRows(page)).map(([name, type]) => [name, type]),
          [
            ["OpenAI Compatible", "openai"],
            ["Anthropic", "anthropic"],
          ],
          "both providers stored",
        );
        await shot(page, "wizard-cloud-connected");
        assertEqual(errors, [], "page errors");
      } catch (error) {
        await shot(page, "wizard-cloud-failure").catch(() => undefined);
        throw error;
      } finally {
        await page.close();
        await backend.stop();
        await provider.close();
        await proxy.close();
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
          // This build ships no WhatsApp client: the card says so before the user starts.
          ["WhatsApp", "Not available in this version"],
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
    name: "first run: a refused token shows its error, WhatsApp cannot be started, then the step is skipped",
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
        const whatsapp = page.getByRole("button", { name: /^WhatsApp/ });
        assert(await whatsapp.isDisabled(), "the WhatsApp card cannot be chosen");
        assertEqual((await whatsapp.textContent()).trim(), "WhatsAppNot available in this version", "WhatsApp card");
        await shot(page, "wizard-whatsapp");

        await page.getByRole("button", { name: "Skip this step" }).click();
        await page.getByRole("button", { name: "Let's Go" }).click();
        await page.getByText("What can I help you build?").waitFor();
        assertEqual(await invokeFromPage(page, "list_channels"), [], "nothing connected");

        // The refused channel stays configured, disconnected; no WhatsApp channel was left behind.
        await page.getByRole("button", { name: "Settings" }).click();
        await page.getByRole("tab", { name: "Channels" }).click();
        await page.locator("[data-channel]").first().waitFor();
        assertEqual(await page.locator("[data-channel]").count(), 1, "only the Telegram attempt kept");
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
