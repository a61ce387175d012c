// The first run of the app in its real window under Xvfb: a fresh home and configuration
// folder (no database yet) each time. From the launch: the window shown, the page's first
// contentful paint (read from the page afterwards through the development bridge) and the
// first-run wizard mounted (its first call, `plugin:app|version`, in the app's log). Builds
// given after the first are run in turns with it. Nothing polls the app while it starts: its
// log is read as it arrives, and the bridge is asked once, after the wizard is up.
//   xvfb-run -a -s "-screen 0 1600x1000x24" node --experimental-websocket bench/window_first_paint.mjs APP [RUNS] [OTHER_APP...]
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";

const [app, runsArg, ...others] = process.argv.slice(2);
const runs = Number(runsArg ?? 10);
const apps = [app, ...others];

// The time stamp that starts each log line, in milliseconds since the epoch.
const logTime = (line) => Date.parse(line.slice(0, 23) + "Z");

const pageTimes = async (bridgeFile, expression) => {
  const info = JSON.parse(readFileSync(bridgeFile, "utf8"));
  const ws = new WebSocket(`ws://127.0.0.1:${info.port}/?token=${info.token}`);
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error("the development bridge refused the connection"));
  });
  const answer = await new Promise((resolve) => {
    ws.onmessage = (m) => resolve(JSON.parse(m.data));
    ws.send(JSON.stringify({ id: 1, command: "execute_js", args: { script: expression } }));
  });
  ws.close();
  if (!answer.success) throw new Error(`the page did not answer: ${JSON.stringify(answer)}`);
  return JSON.parse(answer.data);
};

const oneRun = async (binary) => {
  const root = mkdtempSync(join(tmpdir(), "vt-bench-window-"));
  const env = { ...process.env, SPDLOG_LEVEL: "debug", VT_MCP_SERVER_PORT: "0" };
  env.WEBKIT_DISABLE_COMPOSITING_MODE = "1";
  env.LIBGL_ALWAYS_SOFTWARE = "1";
  delete env.WAYLAND_DISPLAY;
  for (const [name, sub] of Object.entries({
    HOME: "home",
    XDG_CONFIG_HOME: "config",
    XDG_DATA_HOME: "data",
    TMPDIR: "tmp",
  })) {
    mkdirSync(join(root, sub), { recursive: true });
    env[name] = join(root, sub);
  }
  const launched = Date.now();
  const child = spawn(binary, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  const marks = {};
  let log = "";
  const wizard = new Promise((resolve, reject) => {
    const take = (chunk) => {
      log += chunk;
      for (const line of log.split("\n")) {
        if (line.includes("[shell] window shown")) marks.windowShown ??= logTime(line) - launched;
        if (line.includes("command plugin:app|version called")) {
          marks.wizard ??= logTime(line) - launched;
          resolve();
        }
      }
    };
    child.stdout.on("data", take);
    child.stderr.on("data", take);
    child.on("exit", (code) => reject(new Error(`the app ended (${code}) before the wizard showed:\n${log}`)));
  });
  try {
    await wizard;
    const page = await pageTimes(
      join(env.XDG_CONFIG_HOME, "VaxoTrel", "dev-bridge.json"),
      `JSON.stringify({ origin: performance.timeOrigin,
        fcp: performance.getEntriesByName("first-contentful-paint")[0]?.startTime })`,
    );
    marks.firstContentfulPaint = page.origin + page.fcp - launched;
    return marks;
  } finally {
    child.kill("SIGTERM");
    if (child.exitCode === null) await new Promise((r) => child.once("exit", r));
    rmSync(root, { recursive: true, force: true });
  }
};

const results = new Map(apps.map((a) => [a, []]));
console.log(
  `load average at start: ${loadavg()
    .map((l) => l.toFixed(1))
    .join(" ")}`,
);
for (let run = 0; run < runs; run++) for (const binary of apps) results.get(binary).push(await oneRun(binary));
console.log(
  `load average at end: ${loadavg()
    .map((l) => l.toFixed(1))
    .join(" ")}`,
);

const median = (values) => {
  const sorted = values.filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
  if (sorted.length === 0) return "-";
  const mid = Math.floor(sorted.length / 2);
  return Math.round(sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2);
};
console.log(`milliseconds from the launch, median of ${runs} first runs (range):`);
for (const [binary, rows] of results) {
  console.log(binary);
  const figures = {
    "window shown": rows.map((r) => r.windowShown),
    "first contentful paint": rows.map((r) => r.firstContentfulPaint),
    "wizard mounted": rows.map((r) => r.wizard),
    "window shown, nothing drawn": rows.map((r) => r.firstContentfulPaint - r.windowShown),
  };
  for (const [label, values] of Object.entries(figures)) {
    const range = `${Math.round(Math.min(...values))}–${Math.round(Math.max(...values))}`;
    console.log(`  ${label.padEnd(28)} ${String(median(values)).padStart(5)} ms  (${range})`);
  }
}
