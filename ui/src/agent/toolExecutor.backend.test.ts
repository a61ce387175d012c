// The page's glob and grep against the real backend: a repository's link, or
// one a container bot made in its workspace, never leads a search out of the
// workspace.
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHeadlessBackend, writeTreeFile, writeTreeLink, type HeadlessBackend } from "@/test/headlessBackend";
import { executeTool } from "./toolExecutor";

let backend: HeadlessBackend;

const CANARY = "CANARY_SECRET_4242";
const OUTSIDE = "Access denied: path is outside the workspace";

describe("glob and grep in a workspace with links", () => {
  beforeAll(async () => {
    backend = await startHeadlessBackend("vt-links-");
  });
  afterAll(() => backend?.stop());

  it("refuses a search that starts through a link out of the workspace, and finds what lies inside", async () => {
    const { root, home } = backend;
    const workspace = join(root, "w");
    writeTreeFile(join(home, "canary.txt"), `${CANARY}\n`);
    writeTreeFile(join(home, "sub/canary.txt"), `${CANARY} deeper\n`);
    writeTreeFile(join(workspace, "src/plain.txt"), "plain text\n");
    writeTreeLink(join(workspace, "docs"), home);
    writeTreeLink(join(workspace, "rel"), "../home/sub");
    writeTreeLink(join(workspace, "notes.txt"), join(home, "canary.txt"));
    const run = (name: string, input: Record<string, unknown>) =>
      executeTool({ id: "t", name, input }, { workspacePath: workspace });

    for (const start of ["docs", "rel", "docs/sub", "rel/canary.txt", "rel/..", "notes.txt"]) {
      for (const [name, input] of [
        ["grep", { pattern: "CANARY", path: start }],
        ["glob", { pattern: "**/*", cwd: start }],
      ] as const) {
        const result = await run(name, input);
        expect(result, `${name} ${start}`).toEqual({ toolCallId: "t", content: OUTSIDE, isError: true });
      }
    }
    // Inside the workspace the search answers; the links it meets are not followed out.
    expect(await run("grep", { pattern: "CANARY|plain" })).toMatchObject({
      content: "src/plain.txt:1:plain text",
      isError: false,
    });
    expect(await run("glob", { pattern: "**/*" })).toMatchObject({ content: "src\nsrc/plain.txt", isError: false });
  });

  it("keeps a container bot's glob out of the host folders its own link leads to", async () => {
    const { root, config } = backend;
    const workspace = join(root, "bot-ws");
    writeTreeFile(join(workspace, "notes.md"), "bot notes\n");
    writeTreeFile(join(config, "VaxoTrel/canary.json"), `{"key": "${CANARY}"}\n`);
    // What `ln -s / root` in the bot's /workspace leaves on the host.
    writeTreeLink(join(workspace, "root"), "/");
    const glob = (input: Record<string, unknown>) =>
      executeTool({ id: "t", name: "glob", input }, { containerBotId: "bot1", workspacePath: workspace });

    for (const cwd of ["/workspace/root", "/workspace/root/etc", `/workspace/root${config}`]) {
      expect(await glob({ pattern: "*", cwd }), cwd).toEqual({ toolCallId: "t", content: OUTSIDE, isError: true });
    }
    expect(await glob({ pattern: "**/*", cwd: "/workspace" })).toMatchObject({ content: "notes.md", isError: false });
  });
});
