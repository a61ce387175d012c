// Shared by the window scripts: a client of the running app's development bridge.
// The scripts get the bridge file's path as their first argument.
import fs from "node:fs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const fail = (text) => {
  console.error(text);
  process.exit(1);
};

// Polls `probe` until it gives a value, or fails naming `what` after `seconds`.
export const until = async (what, probe, seconds) => {
  for (const end = Date.now() + seconds * 1000; Date.now() < end; await sleep(25)) {
    const value = await probe();
    if (value) return value;
  }
  fail(`timed out waiting for ${what}`);
};

const bridgeInfo = () => {
  try {
    return JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
  } catch {
    return null;
  }
};

// Waits for the bridge's file, connects, and returns `js(script)`: the script's value in
// the page, or null when the page refused it.
export const connect = async () => {
  const info = await until("the development bridge's file", bridgeInfo, 30);
  const ws = new WebSocket(`ws://127.0.0.1:${info.port}/?token=${info.token}`);
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error("bridge refused"));
  });
  const waiting = new Map();
  let id = 0;
  ws.onmessage = (m) => {
    const a = JSON.parse(m.data);
    waiting.get(a.id)?.(a);
    waiting.delete(a.id);
  };
  ws.onclose = () => fail("the bridge connection closed (did the app end?)");
  return (script) =>
    new Promise((resolve) => {
      const n = ++id;
      waiting.set(n, (a) => resolve(a.success ? a.data : null));
      ws.send(JSON.stringify({ id: n, command: "execute_js", args: { script } }));
    });
};
