// A real headless backend for unit tests, in a home of its own, with the page's
// bridge connected to it the way the headless page talks to it.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import WebSocket from "ws";
import { endProcessesWithHome } from "../../fakes/homeProcesses.mjs";

export interface HeadlessBackend {
  // The run's folder; HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and TMPDIR are its home, config, data and tmp.
  root: string;
  home: string;
  config: string;
  // Ends the backend and what it left running under its home, then removes its folder.
  stop(): Promise<void>;
}

// The test command passes the backend it built; by hand, the default build's.
const binary = process.env.VT_BINARY ?? resolve(__dirname, "../../../build/vaxo-trel");

export const startHeadlessBackend = async (prefix: string): Promise<HeadlessBackend> => {
  // Without the backend the suite fails here rather than passing over its cases.
  if (!existsSync(binary)) throw new Error(`no backend at ${binary}: build it, or name it in VT_BINARY`);
  const root = mkdtempSync(join(tmpdir(), prefix));
  const env: NodeJS.ProcessEnv = { ...process.env };
  const folders = { HOME: "home", XDG_CONFIG_HOME: "config", XDG_DATA_HOME: "data", TMPDIR: "tmp" };
  for (const [name, folder] of Object.entries(folders)) {
    env[name] = join(root, folder);
    mkdirSync(env[name]!, { recursive: true });
  }
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  // A test backend never takes the bot tool server's real port from the user's app.
  env.VT_MCP_SERVER_PORT = "0";
  const child: ChildProcess = spawn(binary, ["--headless", "--port", "0"], { env, stdio: ["ignore", "pipe", "pipe"] });
  const url = await new Promise<string>((done, fail) => {
    let out = "";
    child.stdout!.on("data", (d) => {
      out += d;
      const match = /VaxoTrel listening on (\S+)/.exec(out);
      if (match) done(match[1]);
    });
    child.on("exit", (code) => fail(new Error(`backend exited with ${code}`)));
  });
  const { origin, hash } = new URL(url);
  const token = hash.replace("#token=", "");
  const socket = new WebSocket(`${origin.replace("http", "ws")}/ipc?token=${token}`, { headers: { Origin: origin } });
  await new Promise((done, fail) => {
    socket.once("open", done);
    socket.once("error", fail);
  });
  const host = window as unknown as { webkit: unknown; __vaxotrelReceive?: (message: unknown) => void };
  host.webkit = { messageHandlers: { vaxotrel: { postMessage: (body: string) => socket.send(body) } } };
  socket.on("message", (data) => host.__vaxotrelReceive?.(JSON.parse(String(data))));
  return {
    root,
    home: env.HOME!,
    config: env.XDG_CONFIG_HOME!,
    stop: async () => {
      socket.close();
      if (child.exitCode === null) {
        const exited = new Promise((done) => child.once("exit", done));
        child.kill("SIGTERM");
        await exited;
      }
      await endProcessesWithHome(env.HOME!);
      rmSync(root, { recursive: true, force: true });
    },
  };
};

// A file with its text, or a link to `target`, made with the folders above it: the trees the backend's tests walk.
export const writeTreeFile = (path: string, text: string): void => {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
};
export const writeTreeLink = (path: string, target: string): void => {
  mkdirSync(dirname(path), { recursive: true });
  symlinkSync(target, path);
};
