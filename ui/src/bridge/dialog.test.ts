import { beforeEach, describe, expect, it, vi } from "vitest";

const calls: { cmd: string; args: Record<string, unknown> }[] = [];

vi.mock("./index", () => ({
  invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    return null;
  },
  listen: async () => () => {},
}));

const { answerPrompt } = await import("./dialog");

const prompt = (over: Record<string, unknown> = {}) => ({
  id: 4,
  kind: "open" as const,
  directory: true,
  multiple: false,
  defaultPath: null,
  title: null,
  ...over,
});

beforeEach(() => {
  calls.length = 0;
});

describe("answering the backend's path prompt without a display", () => {
  it.each([
    ["a typed folder", prompt(), "  /home/me/project ", ["/home/me/project"], "Folder to open (full path):", ""],
    ["a cancelled prompt", prompt(), null, [], "Folder to open (full path):", ""],
    ["an empty answer", prompt(), "   ", [], "Folder to open (full path):", ""],
    [
      "a save with a default",
      prompt({ kind: "save", directory: false, defaultPath: "chat.md" }),
      "/tmp/chat.md",
      ["/tmp/chat.md"],
      "Save as (full path, or a file name for the folder offered):",
      "chat.md",
    ],
  ])("answers %s", async (_name, request, typed, paths, message, preset) => {
    const ask = vi.fn(() => typed);
    await answerPrompt(request, ask);
    expect(ask).toHaveBeenCalledWith(message, preset);
    expect(calls).toEqual([{ cmd: "plugin:dialog|answer", args: { id: 4, paths } }]);
  });
});
