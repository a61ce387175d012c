// @vitest-environment node
// The backend commands the page calls are the ones test/names/commands.json lists, which the
// backend's tests check against its registry: a misspelt, new or dropped command name fails here
// or there, not for a user. Calls are read from the source as the compiler parses it.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, sep } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { describe, expect, it } from "vitest";
import commands from "./test/names/commands.json";

const SRC = dirname(fileURLToPath(import.meta.url));

// The page's own modules: tests and test helpers aside.
const pageFiles = (folder: string): string[] =>
  readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return path === join(SRC, "test") ? [] : pageFiles(path);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
  });

// Helpers that hand a command name on to `invoke`: by file, each helper's name and the argument
// that names the command. Inside a helper, `invoke` and the file's other helpers take a variable;
// every other call of them must name the command.
const PASS_THROUGH: Record<string, Record<string, number>> = {
  "bridge/index.ts": { invoke: 0 },
  "agent/hostToolRuns.ts": { command: 1, reading: 2 },
  "agent/containerToolExecutor.ts": { command: 1 },
};

interface Scan {
  names: string[];
  // Calls whose command name is not written where they are, as "file:line".
  unnamed: string[];
}

const calleeName = (call: ts.CallExpression): string | null => {
  const callee = call.expression;
  if (ts.isIdentifier(callee)) return callee.text;
  if (ts.isPropertyAccessExpression(callee)) return callee.name.text;
  return null;
};

const scanCalls = (file: string, text: string): Scan => {
  const source = ts.createSourceFile(
    file,
    text,
    ts.ScriptTarget.ES2022,
    true,
    file.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS,
  );
  const helpers = PASS_THROUGH[file] ?? {};
  const isHelper = (name: string | null): name is string =>
    name !== null && Object.prototype.hasOwnProperty.call(helpers, name);
  const names: string[] = [];
  const unnamed: string[] = [];
  const visit = (node: ts.Node, inHelper: boolean): void => {
    if (ts.isCallExpression(node)) {
      const callee = calleeName(node);
      // Inside a pass-through helper `invoke` and the other helpers take its caller's name; the
      // helpers' calls elsewhere name it.
      const argument = callee === "invoke" ? 0 : isHelper(callee) ? helpers[callee] : null;
      if (argument !== null) {
        const named = node.arguments[argument];
        if (named && ts.isStringLiteralLike(named)) names.push(named.text);
        else if (!inHelper) {
          const { line } = source.getLineAndCharacterOfPosition(node.getStart());
          unnamed.push(`${file}:${line + 1}`);
        }
      }
    }
    const entering =
      (ts.isVariableDeclaration(node) || ts.isFunctionDeclaration(node)) &&
      node.name !== undefined &&
      ts.isIdentifier(node.name) &&
      isHelper(node.name.text);
    ts.forEachChild(node, (child) => visit(child, inHelper || entering));
  };
  visit(source, false);
  return { names, unnamed };
};

const scanPage = (): Scan => {
  const all: Scan = { names: [], unnamed: [] };
  for (const path of pageFiles(SRC)) {
    const file = relative(SRC, path).split(sep).join("/");
    const { names, unnamed } = scanCalls(file, readFileSync(path, "utf8"));
    all.names.push(...names);
    all.unnamed.push(...unnamed);
  }
  return all;
};

describe("backend commands the page calls", () => {
  it("are exactly the ones the shared name table lists", () => {
    const { names, unnamed } = scanPage();
    expect(unnamed).toEqual([]);
    expect([...new Set(names)].sort()).toEqual([...commands].sort());
  });

  it("are read from direct calls and from the helpers that pass a name on", () => {
    const scan = scanCalls(
      "agent/hostToolRuns.ts",
      `const command = (id, name, args) => invoke(name, args);
       await invoke<{ a: string }>(
         "tool_glob", {});
       await bridge.invoke("plugin:app|version");
       await command(id, "tool_read_fiel", {});
       await command(id, toolName, {});`,
    );
    expect(scan).toEqual({
      names: ["tool_glob", "plugin:app|version", "tool_read_fiel"],
      unnamed: ["agent/hostToolRuns.ts:6"],
    });
    expect(scanCalls("stores/x.ts", "invoke(name, {});").unnamed).toEqual(["stores/x.ts:1"]);
  });
});
