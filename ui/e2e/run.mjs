// Runs every e2e/*.e2e.mjs file. Each exports `tests`: a list of
// { name, run({ browser, startBackend }), alone? }. Prints "N passed, N failed".
//
// Most of a walk's time is spent waiting on the page and the backend, so the
// tests run in two lanes, each with a browser of its own. A test marked `alone`
// serves on the fixed ports the app probes for local model services, which
// every other walk through the first-run wizard would see: those run first,
// one at a time, before the lanes start.
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser, startBackend } from "./harness.mjs";

const LANES = 2;
const dir = import.meta.dirname;
const filter = process.argv[2];
const files = readdirSync(dir)
  .filter((f) => f.endsWith(".e2e.mjs"))
  .sort();
const chosen = [];
for (const file of files) {
  const { tests } = await import(join(dir, file));
  for (const test of tests) {
    const name = `${file}: ${test.name}`;
    if (!filter || name.includes(filter)) chosen.push({ name, test });
  }
}
let passed = 0;
let failed = 0;
const runOne = async (browser, { name, test }) => {
  try {
    await test.run({ browser, startBackend });
    passed++;
    console.log(`ok   ${name}`);
  } catch (error) {
    failed++;
    console.log(`FAIL ${name}\n${error?.stack ?? error}`);
  }
};
// Each lane takes the next test waiting until none is left.
const runLanes = async (queue, lanes) => {
  const browsers = await Promise.all(Array.from({ length: Math.min(lanes, queue.length) }, () => launchBrowser()));
  await Promise.all(
    browsers.map(async (browser) => {
      for (let next = queue.shift(); next; next = queue.shift()) await runOne(browser, next);
    }),
  );
  await Promise.all(browsers.map((browser) => browser.close()));
};
await runLanes(
  chosen.filter(({ test }) => test.alone),
  1,
);
await runLanes(
  chosen.filter(({ test }) => !test.alone),
  LANES,
);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
