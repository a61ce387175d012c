// Runs every e2e/*.e2e.mjs file. Each exports `tests`: a list of
// { name, run({ browser, startBackend }) }. Prints "N passed, N failed".
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser, startBackend } from "./harness.mjs";

const dir = import.meta.dirname;
const filter = process.argv[2];
const files = readdirSync(dir)
  .filter((f) => f.endsWith(".e2e.mjs"))
  .sort();
const browser = await launchBrowser();
let passed = 0;
let failed = 0;
for (const file of files) {
  const { tests } = await import(join(dir, file));
  for (const test of tests) {
    const name = `${file}: ${test.name}`;
    if (filter && !name.includes(filter)) continue;
    try {
      await test.run({ browser, startBackend });
      passed++;
      console.log(`ok   ${name}`);
    } catch (error) {
      failed++;
      console.log(`FAIL ${name}\n${error?.stack ?? error}`);
    }
  }
}
await browser.close();
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
