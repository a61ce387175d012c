// Shared pieces of the end-to-end tests: a real backend in headless mode with
// its own temporary home, and headless Chromium driven by playwright-core.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";

export const binaryPath = () => process.env.VT_BINARY ?? resolve(import.meta.dirname, "../../build/vaxo-trel");

// Starts `vaxo-trel --headless --port 0` in a fresh home (or again in the home
// of an earlier run, given its `root`); resolves once it prints its address.
export const startBackend = async ({ env = {}, root = mkdtempSync(join(tmpdir(), "vt-e2e-")) } = {}) => {
  const dirs = { HOME: "home", XDG_CONFIG_HOME: "config", XDG_DATA_HOME: "data", TMPDIR: "tmp" };
  // A test backend never takes the bot tool server's real port from the user's app.
  const childEnv = { ...process.env, VT_MCP_SERVER_PORT: "0", ...env };
  for (const [name, sub] of Object.entries(dirs)) {
    mkdirSync(join(root, sub), { recursive: true });
    childEnv[name] = join(root, sub);
  }
  delete childEnv.DISPLAY;
  delete childEnv.WAYLAND_DISPLAY;
  const child = spawn(binaryPath(), ["--headless", "--port", "0"], { env: childEnv, stdio: ["ignore", "pipe", "pipe"] });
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
    child.on("exit", (code) => reject(new Error(`backend exited with ${code}:\n${stderr}`)));
  });
  return {
    url,
    home: childEnv.HOME,
    root,
    stderr: () => stderr,
    // `keep` leaves the home for a following run.
    stop: async ({ keep = false } = {}) => {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await new Promise((r) => child.once("exit", r));
      }
      if (!keep) rmSync(root, { recursive: true, force: true });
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
