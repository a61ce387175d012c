// The front end's modules import one another in one direction only: a cycle
// makes load order decide which binding is still undefined, and ties two
// modules together so neither can be read or tested alone. The folders stand in
// layers, each importing only the ones below it, so a lower folder never pulls in
// the screens or stores built on top of it.
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const SRC = dirname(fileURLToPath(import.meta.url));

const sourceFiles = (folder: string): string[] =>
  readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    return /\.tsx?$/.test(name) ? [path] : [];
  });

const resolveModule = (from: string, specifier: string): string | null => {
  let base: string;
  if (specifier.startsWith("@/")) base = join(SRC, specifier.slice(2));
  else if (specifier.startsWith(".")) base = resolve(dirname(from), specifier);
  else return null;
  for (const suffix of ["", ".ts", ".tsx", "/index.ts", "/index.tsx"]) {
    const path = base + suffix;
    if (existsSync(path) && statSync(path).isFile()) return path;
  }
  return null;
};

// Every import, type-only and dynamic ones included, from each module to the modules of src/.
const importGraph = (files: string[]): Map<string, string[]> =>
  new Map(
    files.map((file) => {
      const { importedFiles } = ts.preProcessFile(readFileSync(file, "utf8"), true, true);
      const targets = importedFiles
        .map(({ fileName }) => resolveModule(file, fileName))
        .filter((t): t is string => t !== null);
      return [file, targets];
    }),
  );

// The groups of modules that reach one another (Tarjan's strongly connected components), larger than one.
const importCycles = (graph: Map<string, string[]>): string[][] => {
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const cycles: string[][] = [];
  const visit = (node: string): void => {
    index.set(node, index.size);
    low.set(node, index.get(node)!);
    stack.push(node);
    onStack.add(node);
    for (const next of graph.get(node) ?? []) {
      if (!index.has(next)) {
        visit(next);
        low.set(node, Math.min(low.get(node)!, low.get(next)!));
      } else if (onStack.has(next)) {
        low.set(node, Math.min(low.get(node)!, index.get(next)!));
      }
    }
    if (low.get(node) !== index.get(node)) return;
    const group: string[] = [];
    let member: string;
    do {
      member = stack.pop()!;
      onStack.delete(member);
      group.push(member);
    } while (member !== node);
    if (group.length > 1 || (graph.get(node) ?? []).includes(node)) cycles.push(group.sort());
  };
  for (const node of graph.keys()) if (!index.has(node)) visit(node);
  return cycles;
};

// The folders of src/ from the bottom layer up (docs/ARCHITECTURE.md lists them in this order).
const LAYERS = ["bridge", "db", "providers", "agent", "stores", "bots", "components", "screens", "test"];

const folderOf = (file: string): string | null => {
  const parts = relative(SRC, file).split(sep);
  return parts.length > 1 ? parts[0] : null;
};

// Imports of a module (tests aside) from a folder in a higher layer than its own, as "from -> to".
const upwardImports = (graph: Map<string, string[]>): string[] =>
  [...graph].flatMap(([file, targets]) => {
    const folder = folderOf(file);
    if (folder === null || /\.test\.tsx?$/.test(file)) return [];
    const layer = LAYERS.indexOf(folder);
    return targets
      .filter((target) => {
        const to = folderOf(target);
        return to !== null && LAYERS.indexOf(to) > layer;
      })
      .map((target) => `${relative(SRC, file)} -> ${relative(SRC, target)}`);
  });

describe("import graph", () => {
  it("finds a cycle through a type-only import and none in a chain", () => {
    const graph = new Map([
      ["a", ["b"]],
      ["b", ["c"]],
      ["c", ["a"]],
      ["d", ["a"]],
    ]);
    expect(importCycles(graph)).toEqual([["a", "b", "c"]]);
    expect(
      importCycles(
        new Map([
          ["a", ["b"]],
          ["b", ["c"]],
          ["c", []],
        ]),
      ),
    ).toEqual([]);
    const files = [join(SRC, "agent/permissions.ts"), join(SRC, "agent/agentLoop.ts")];
    expect(importGraph(files).get(files[0])).toContain(files[1]);
  });

  it("has no cycle among the modules of src/", () => {
    const graph = importGraph(sourceFiles(SRC));
    expect(graph.size).toBeGreaterThan(100);
    const named = importCycles(graph).map((group) => group.map((file) => relative(SRC, file)));
    expect(named).toEqual([]);
  });

  it("finds an import from a lower folder to a higher one, tests aside", () => {
    const at = (path: string) => join(SRC, path);
    const graph = new Map([
      [at("agent/a.ts"), [at("db/b.ts"), at("stores/c.ts")]],
      [at("agent/a.test.ts"), [at("test/fakeBackend.ts")]],
      [at("screens/d.tsx"), [at("components/e.tsx"), at("screens/f.ts")]],
      [at("main.tsx"), [at("screens/d.tsx")]],
    ]);
    expect(upwardImports(graph)).toEqual([`agent${sep}a.ts -> stores${sep}c.ts`]);
  });

  it("has every folder of src/ in a layer and no import from a lower layer to a higher one", () => {
    const folders = readdirSync(SRC).filter((name) => statSync(join(SRC, name)).isDirectory());
    expect(folders.filter((folder) => !LAYERS.includes(folder))).toEqual([]);
    expect(upwardImports(importGraph(sourceFiles(SRC)))).toEqual([]);
  });
});
