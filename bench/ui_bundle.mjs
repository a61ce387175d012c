// Gzip size of the JavaScript and CSS that the page loads before its first paint:
// everything index.html references; chunks loaded on demand are listed apart.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";

const dist = process.argv[2] ?? join(import.meta.dirname, "../ui/dist");
const html = readFileSync(join(dist, "index.html"), "utf8");
const initial = [...html.matchAll(/(?:src|href)="\/?(assets\/[^"]+\.(?:js|css))"/g)].map((m) => m[1]);
const gz = (file) => gzipSync(readFileSync(join(dist, file)), { level: 9 }).length;
const total = initial.reduce((sum, file) => sum + gz(file), 0);
console.log(
  `ui initial JS+CSS before first paint: ${(total / 1024).toFixed(1)} KB gzip (${initial.join(", ")}); goal < 350 KB`,
);
const lazy = readdirSync(join(dist, "assets")).filter((f) => !initial.includes(`assets/${f}`) && /\.(js|css)$/.test(f));
for (const file of lazy) console.log(`  on demand: ${file} ${(gz(`assets/${file}`) / 1024).toFixed(1)} KB gzip`);
