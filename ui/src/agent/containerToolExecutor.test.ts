// @vitest-environment node
import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
vi.mock("@/bridge", () => ({ invoke: (...args: unknown[]) => invoke(...args) }));

import { toContainerPath } from "./containerToolExecutor";
import { HOST_TOOLS } from "./hostTools";
import { executeTool } from "./toolExecutor";

const files = new Map<string, string>();
const numbered = (text: string) =>
  text === ""
    ? "(no output)"
    : text
        .split("\n")
        .map((line, i) => `${String(i + 1).padStart(6)}\t${line}`)
        .join("\n");

beforeEach(() => {
  files.clear();
  invoke.mockReset();
  invoke.mockImplementation(async (cmd: string, args: Record<string, unknown>) => {
    if (cmd === "container_read_file") {
      const text = files.get(String(args.path));
      return text === undefined
        ? { success: false, output: "cat: no such file" }
        : { success: true, output: numbered(text) };
    }
    if (cmd === "container_write_file") {
      files.set(String(args.path), String(args.content));
      return {
        success: true,
        output: `Successfully wrote ${String(args.content).length} bytes to ${String(args.path)}`,
      };
    }
    if (cmd === "container_exec" && args.botId === "bot1") return { success: true, output: "(no output)" };
    if (cmd === "tool_glob" || cmd === "tool_grep") return { success: true, output: "src/a.ts" };
    throw `No container for bot '${String(args.botId)}'`;
  });
});

const run = (name: string, input: Record<string, unknown>, workspace: string | null = "/w") =>
  executeTool({ id: "t", name, input }, { containerBotId: "bot1", workspacePath: workspace });

describe("stopping a container command", () => {
  it("hands the turn's signal to the command, so Stop ends it in the container", async () => {
    const controller = new AbortController();
    await executeTool(
      { id: "t", name: "bash", input: { command: "sleep 45" } },
      {
        containerBotId: "bot1",
        workspacePath: "/w",
        signal: controller.signal,
      },
    );
    expect(invoke).toHaveBeenCalledWith(
      "container_exec",
      { botId: "bot1", command: "sleep 45" },
      { signal: controller.signal },
    );
  });
});

describe("container path mapping", () => {
  it.each([
    ["/w/src/a.ts", "/w", "/workspace/src/a.ts"],
    ["/w", "/w/", "/workspace"],
    ["/w/", "/w", "/workspace"],
    ["src/a.ts", "/w", "src/a.ts"],
    ["/opt/data/x", "/w", "/opt/data/x"],
    ["/w2/x", "/w", "/w2/x"],
    ["C:\\w\\src\\a.ts", "C:\\w", "/workspace/src/a.ts"],
    ["/w/src", null, "/w/src"],
  ])("%s in workspace %s → %s", (path, workspace, expected) => {
    expect(toContainerPath(path, workspace)).toBe(expected);
  });

  it("maps reads, shell folders and keeps glob on the host", async () => {
    await run("read_file", { path: "/w/src/a.ts", start_line: 3 });
    await run("bash", { command: "make" });
    await run("bash", { command: "make", cwd: "/w/build", timeout_ms: 100 });
    await run("glob", { pattern: "**/*.ts", cwd: "src" });
    await run("glob", { pattern: "*" });
    expect(invoke.mock.calls).toEqual([
      ["container_read_file", { botId: "bot1", path: "/workspace/src/a.ts", startLine: 3 }],
      ["container_exec", { botId: "bot1", command: "make" }],
      ["container_exec", { botId: "bot1", command: "make", cwd: "/workspace/build", timeoutMs: 100 }],
      ["tool_glob", { pattern: "**/*.ts", cwd: "/w/src", workspace: "/w" }],
      ["tool_glob", { pattern: "*", cwd: "/w", workspace: "/w" }],
    ]);
  });

  it("keeps a container bot's glob inside what its container sees of the workspace", async () => {
    const cases: [unknown, string | null, string | null][] = [
      [undefined, "/w", "/w"],
      ["src", "/w", "/w/src"],
      ["/w/src/", "/w", "/w/src"],
      ["/workspace", "/w", "/w"],
      ["/workspace/src/../lib", "/w", "/w/lib"],
      ["/", "/w", null],
      ["/home", "/w", null],
      ["..", "/w", null],
      ["src/../../other-bot", "/w", null],
      ["/w2", "/w", null],
      ["/workspace2", "/w", null],
      ["src", null, null],
      [undefined, null, null],
    ];
    for (const [cwd, workspace, expected] of cases) {
      invoke.mockClear();
      const result = await run("glob", { pattern: "*", ...(cwd === undefined ? {} : { cwd }) }, workspace);
      if (expected === null) {
        expect(result, `cwd ${String(cwd)}`).toMatchObject({
          isError: true,
          content: "Access denied: path is outside the workspace",
        });
        expect(invoke).not.toHaveBeenCalled();
      } else {
        expect(invoke.mock.calls, `cwd ${String(cwd)}`).toEqual([
          ["tool_glob", { pattern: "*", cwd: expected, workspace }],
        ]);
      }
    }
  });

  it("reaches the container executor only for the six file and shell tools of a container bot", async () => {
    await executeTool(
      { id: "t", name: "read_file", input: { path: "/w/a" } },
      { containerBotId: "bot1", workspacePath: "/w" },
    );
    expect(invoke).toHaveBeenLastCalledWith("container_read_file", { botId: "bot1", path: "/workspace/a" });
    expect(HOST_TOOLS.filter((tool) => tool.runInContainer).map((tool) => tool.definition.name)).toEqual([
      "read_file",
      "write_file",
      "edit_file",
      "bash",
      "glob",
      "grep",
    ]);
    expect(
      await executeTool(
        { id: "t", name: "bash", input: { command: "x" } },
        { containerBotId: "nobot", workspacePath: "/w" },
      ),
    ).toEqual({
      toolCallId: "t",
      content: "Container tool error: No container for bot 'nobot'",
      isError: true,
    });
  });
});

describe("container edit", () => {
  it.each([
    [
      "keeps tab-indented lines and inserts $& literally",
      "\tif (a) {\n\t\treturn 1;\n\t}\n",
      "return 1;",
      "return $& + 2;",
      "\tif (a) {\n\t\treturn $& + 2;\n\t}\n",
    ],
    ["edits a file whose lines start with digits and tabs", "10\tten\n20\ttwenty", "twenty", "XX", "10\tten\n20\tXX"],
    ["edits an empty file with an empty old text", "", "", "new", "new"],
  ])("%s", async (_n, before, oldText, newText, after) => {
    files.set("/workspace/f.txt", before);
    const result = await run("edit_file", { path: "/w/f.txt", old_text: oldText, new_text: newText });
    expect(result.isError).toBe(false);
    expect(files.get("/workspace/f.txt")).toBe(after);
  });

  it.each([
    ["missing text", "a b", "zz", "old_text not found in file"],
    ["text found twice", "x x", "x", "old_text found 2 times — must be unique. Provide more context."],
  ])("refuses %s and writes nothing", async (_n, before, oldText, message) => {
    files.set("/workspace/f.txt", before);
    expect(await run("edit_file", { path: "/w/f.txt", old_text: oldText, new_text: "y" })).toEqual({
      toolCallId: "t",
      content: message,
      isError: true,
    });
    expect(invoke.mock.calls.filter((c) => c[0] === "container_write_file")).toHaveLength(0);
  });

  it("refuses to write back a read cut at the output limit", async () => {
    invoke.mockImplementationOnce(async () => ({
      success: true,
      output: "     1\tbig\n\n[output truncated at 100KB]",
    }));
    const result = await run("edit_file", { path: "/w/big", old_text: "big", new_text: "small" });
    expect(result.isError).toBe(true);
    expect(invoke.mock.calls.filter((c) => c[0] === "container_write_file")).toHaveLength(0);
  });
});

describe("container grep", () => {
  it("runs the host's judged grep over the workspace the container sees, never a command in it", async () => {
    const cases: [unknown, string | null][] = [
      [undefined, "/w"],
      ["src", "/w/src"],
      ["/workspace/src/a.ts", "/w/src/a.ts"],
      ["/w/src", "/w/src"],
      ["/", null],
      ["/workspace/..", null],
      ["../other-bot", null],
    ];
    for (const [path, expected] of cases) {
      invoke.mockClear();
      const result = await run("grep", { pattern: "x", include_glob: "*.md", ...(path === undefined ? {} : { path }) });
      if (expected === null) {
        expect(result, `path ${String(path)}`).toMatchObject({
          isError: true,
          content: "Access denied: path is outside the workspace",
        });
        expect(invoke).not.toHaveBeenCalled();
      } else {
        expect(invoke.mock.calls, `path ${String(path)}`).toEqual([
          ["tool_grep", { pattern: "x", path: expected, includeGlob: "*.md", workspace: "/w" }],
        ]);
      }
    }
    expect(await run("grep", { pattern: "x" }, null)).toMatchObject({ isError: true });
  });
});
