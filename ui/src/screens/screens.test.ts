import { describe, expect, it } from "vitest";
import { shortcutFor, shortcutTip } from "./AppRoot/shortcuts";
import { startupFailureWords } from "./AppRoot/startupFailure";
import { activityHeader, cardSummary, permissionDetail, splitSenderLabel } from "./Chat/common";
import {
  enterSends,
  folderName,
  nextSendMode,
  sendModeLabel,
  slashChoiceText,
  slashEntries,
  slashQuery,
  type SendMode,
} from "./PromptBox/common";
import { cleanCustomModels, maskKey } from "./Settings/common";
import { dateGroupOf, exportFileName, exportText, filterRows, groupRows, parseStoredTime } from "./Sidebar/common";

const key = (over: Partial<{ metaKey: boolean; ctrlKey: boolean; altKey: boolean; shiftKey: boolean }> = {}) => ({
  key: "Enter",
  metaKey: false,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  ...over,
});

describe("sidebar dates", () => {
  const now = new Date(2026, 5, 15, 9, 30);
  it.each([
    [new Date(2026, 5, 15, 0, 0, 1), "Today"],
    [new Date(2026, 5, 14, 23, 59), "Yesterday"],
    [new Date(2026, 5, 14, 0, 0), "Yesterday"],
    [new Date(2026, 5, 8, 0, 0), "Past 7 days"],
    [new Date(2026, 5, 5, 12, 0), "Past 30 days"],
    [new Date(2026, 4, 16, 0, 0), "Past 30 days"],
    [new Date(2026, 4, 15, 23, 0), "Older"],
  ])("%s falls under %s", (date, group) => expect(dateGroupOf(date, now)).toBe(group));

  it("reads the stored UTC text as a local time and groups rows in fixed order", () => {
    expect(parseStoredTime("2026-06-15 00:10:00")).toEqual(new Date(2026, 5, 15, 0, 10, 0));
    const rows = [
      { title: "old", updatedAt: new Date(2020, 0, 1) },
      { title: "today b", updatedAt: new Date(2026, 5, 15, 8) },
      { title: "today a", updatedAt: new Date(2026, 5, 15, 7) },
    ];
    expect(groupRows(rows, now).map((g) => [g.label, g.rows.map((r) => r.title)])).toEqual([
      ["Today", ["today b", "today a"]],
      ["Older", ["old"]],
    ]);
    expect(filterRows(rows, "TODAY ").map((r) => r.title)).toEqual(["today b", "today a"]);
    expect(filterRows(rows, "today  ").map((r) => r.title)).toEqual([]);
    expect(filterRows(rows, "Today").map((r) => r.title)).toEqual(["today b", "today a"]);
    expect(filterRows(rows, "   ")).toHaveLength(3);
  });
});

describe("export", () => {
  it("writes messages, tool calls and separators", () => {
    const calls = JSON.stringify([
      { id: "1", name: "bash", input: { command: "ls -la" }, status: "completed" },
      { id: "2", name: "read_file", input: { path: "a.c" }, status: "completed" },
      { id: "3", name: "mcp__x__y", input: { q: 1 }, status: "failed" },
    ]);
    expect(
      exportText("Fix build", [
        { role: "user", content: "hi", tool_calls: null },
        { role: "assistant", content: "done", tool_calls: calls },
        { role: "tool", content: "ignored", tool_calls: null },
      ]),
    ).toBe(
      '# Fix build\n\n## User\n\nhi\n\n---\n\n## Assistant\n\ndone\n\n> **bash**: ls -la\n\n> **read_file**: a.c\n\n> **mcp__x__y**: {"q":1}\n\n---\n\n---\n',
    );
  });

  it("keeps the mark of a reply cut off when the app closed", () => {
    const text = exportText("Cut", [
      { role: "user", content: "hi", tool_calls: null, metadata: null },
      { role: "assistant", content: "half an ans", tool_calls: null, metadata: '{"interrupted":true}' },
      { role: "user", content: "again", tool_calls: null, metadata: null },
      { role: "assistant", content: "whole", tool_calls: null, metadata: null },
    ]);
    expect(text).toBe(
      "# Cut\n\n## User\n\nhi\n\n---\n\n## Assistant\n\nhalf an ans\n\n" +
        "_Interrupted: the app or its page closed before this reply was finished._\n\n---\n\n" +
        "## User\n\nagain\n\n---\n\n## Assistant\n\nwhole\n\n---\n",
    );
  });

  it.each([
    ["Plan", "Plan.md"],
    ["../../etc/passwd", "etcpasswd.md"],
    ["a\\b/c", "abc.md"],
    [".hidden", "hidden.md"],
    ["line\nbreak\u0007", "linebreak.md"],
    ["...", "conversation.md"],
  ])("cleans the file name of %j", (title, name) => expect(exportFileName(title)).toBe(name));
});

describe("settings helpers", () => {
  it.each([
    ["", ""],
    ["  ", ""],
    ["abcde", "abcd****"],
    ["abcdefgh", "abcd****"],
    ["sk-ant-123456789", "sk-a****6789"],
    ["  sk-ant-123456789  ", "sk-a****6789"],
  ])("masks %j as %j", (k, shown) => expect(maskKey(k)).toBe(shown));

  it("drops blank and repeated custom model ids", () => {
    const row = (id: string, modelId: string, displayName: string | null = null) => ({
      id,
      modelId,
      displayName,
      capabilities: [],
      metadata: null,
    });
    expect(
      cleanCustomModels([row("a", " gpt "), row("b", "gpt", "x"), row("c", "  "), row("d", "o1", "  Big ")]),
    ).toEqual([row("a", "gpt"), row("d", "o1", "Big")]);
  });
});

describe("send shortcut", () => {
  it.each<[SendMode, boolean, ReturnType<typeof key>, boolean]>([
    ["mod", true, key(), false],
    ["mod", true, key({ metaKey: true }), true],
    ["mod", true, key({ ctrlKey: true }), false],
    ["mod", false, key({ ctrlKey: true }), true],
    ["mod", false, key({ ctrlKey: true, altKey: true }), false],
    ["ctrl", true, key({ ctrlKey: true }), true],
    ["ctrl", true, key({ ctrlKey: true, metaKey: true }), false],
    ["alt", false, key({ altKey: true }), true],
    ["alt", false, key({ altKey: true, ctrlKey: true }), false],
    ["enter", false, key(), true],
    ["enter", false, key({ shiftKey: true }), false],
    ["enter", true, key({ metaKey: true }), false],
  ])("mode %s (mac %s) with %o sends: %s", (mode, mac, e, sends) => expect(enterSends(e, mode, mac)).toBe(sends));

  it("cycles the modes and labels per platform", () => {
    const walk = (mac: boolean) => {
      const labels: string[] = [];
      let mode: SendMode = "mod";
      for (let i = 0; i < 4; i++) {
        mode = nextSendMode(mode, mac);
        labels.push(sendModeLabel(mode, mac));
      }
      return labels;
    };
    expect(walk(true)).toEqual(["Ctrl+Enter", "⌥+Enter", "Enter", "⌘+Enter"]);
    expect(walk(false)).toEqual(["Alt+Enter", "Enter", "Ctrl+Enter", "Alt+Enter"]);
  });

  it("opens the slash menu only for one word after a slash", () => {
    const skills = [
      { name: "review", description: "Review a diff", argumentHint: "<file>" },
      { name: "ship", description: "Release the build" },
    ];
    expect(slashQuery("/rel", 2)).toBe("rel");
    expect(slashQuery("/rel ", 2)).toBeNull();
    expect(slashQuery("/rel", 0)).toBeNull();
    expect(slashEntries(skills, "REL").map((s) => s.name)).toEqual(["ship"]);
    expect(slashChoiceText(skills[0])).toBe("/review <file>");
    expect(slashChoiceText(skills[1])).toBe("/ship");
  });

  it.each([
    ["/Users/me/work/", "work"],
    ["C:\\code\\app", "app"],
    ["/", "/"],
  ])("names folder %j as %j", (path, name) => expect(folderName(path)).toBe(name));
});

describe("chat presentation", () => {
  it("splits a sender label written by the bot runner", () => {
    expect(splitSenderLabel("[Alice]: deploy now")).toEqual({ label: "Alice", text: "deploy now" });
    expect(splitSenderLabel("[a]b]: x")).toEqual({ label: "a]b", text: "x" });
    expect(splitSenderLabel("no [label]: here")).toEqual({ label: null, text: "no [label]: here" });
  });

  it("summarises tool calls", () => {
    expect(cardSummary("bash", { command: "make" })).toBe("$ make");
    expect(cardSummary("grep", { pattern: "TODO" })).toBe("Grep /TODO/");
    expect(permissionDetail("glob", { pattern: "*.ts", cwd: "src" })).toBe("*.ts in src");
    expect(permissionDetail("mcp__a__b", { x: 1 })).toBe('{"x":1}');
    expect([activityHeader(1), activityHeader(2)]).toEqual([
      "Activity (1 tool executed)",
      "Activity (2 tools executed)",
    ]);
  });
});

describe("MCP server editor", () => {
  it("splits arguments, keeps hidden fields of an edited server and gives new ones an 8-character id", async () => {
    const { buildMcpServer } = await import("./Settings/common");
    const edited = {
      id: "abc",
      name: "Old",
      command: "node",
      args: ["x"],
      env: { A: "1" },
      cwd: "/srv/mcp",
      install_path: "/home/u/.vaxotrel/mcp_servers/x",
    };
    expect(
      buildMcpServer({ name: " Files ", command: " npx ", args: "  -y   @scope/server   /path " }, edited),
    ).toEqual({
      ...edited,
      name: "Files",
      command: "npx",
      args: ["-y", "@scope/server", "/path"],
    });
    const fresh = buildMcpServer({ name: "N", command: "uvx", args: "   " }, null);
    expect(fresh).toMatchObject({ name: "N", command: "uvx", args: [], env: {} });
    expect(fresh.id).toMatch(/^[a-z0-9]{8}$/);
  });
});

describe("window shortcuts", () => {
  const press = (key: string, mods: { metaKey?: boolean; ctrlKey?: boolean } = {}) => ({
    key,
    metaKey: false,
    ctrlKey: false,
    ...mods,
  });
  it.each([
    [press("n", { metaKey: true }), true, "new-conversation"],
    [press("N", { ctrlKey: true }), false, "new-conversation"],
    [press("n", { ctrlKey: true }), true, null],
    [press("n", { metaKey: true }), false, null],
    [press(",", { ctrlKey: true }), false, "open-settings"],
    [press("b", { metaKey: true }), true, "toggle-sidebar"],
    [press("b"), false, null],
    [press("Escape"), false, "cancel-reply"],
    [press("Escape", { ctrlKey: true }), false, null],
    [press("Escape", { metaKey: true }), true, null],
  ])("%o on a Mac=%s gives %s", (keys, mac, action) => expect(shortcutFor(keys, mac)).toBe(action));

  it.each([
    [true, "Tip: ⌘+N for new chat · ⌘, for settings"],
    [false, "Tip: Ctrl+N for new chat · Ctrl+, for settings"],
  ])("names the modifier of the platform in the tip (Mac=%s)", (mac, tip) => expect(shortcutTip(mac)).toBe(tip));
});

describe("start-up failure words", () => {
  it.each([
    [
      "error returned from database: (code: 26) file is not a database; database file: /home/me/.config/VaxoTrel/vaxo-trel.db",
      "VaxoTrel cannot open its database",
      "The file /home/me/.config/VaxoTrel/vaxo-trel.db is damaged",
    ],
    [
      "error returned from database: (code: 11) database disk image is malformed; database file: /tmp/x.db",
      "VaxoTrel cannot open its database",
      "The file /tmp/x.db is damaged",
    ],
    [
      "error returned from database: (code: 26) file is not a database",
      "VaxoTrel cannot open its database",
      "VaxoTrel's database file is damaged",
    ],
    ["could not determine the home directory", "VaxoTrel could not start", "nothing was changed"],
    [
      "error returned from database: (code: 8) attempt to write a readonly database",
      "VaxoTrel cannot write to its data folder",
      "Make the folder and its files writable for your account",
    ],
    [
      "error returned from database: (code: 1544) attempt to write a readonly database",
      "VaxoTrel cannot write to its data folder",
      "Opening VaxoTrel again does not change that",
    ],
    [
      "error returned from database: (code: 14) unable to open database file",
      "VaxoTrel cannot write to its data folder",
      "reload this page",
    ],
    [
      "error returned from database: unable to create /home/me/.config/VaxoTrel: Permission denied",
      "VaxoTrel cannot write to its data folder",
      "read-only",
    ],
    ["error returned from database: (code: 13) database or disk is full", "The disk is full", "Free some space on it"],
    [
      "VaxoTrel could not start a thread for its work (thread: Resource temporarily unavailable): the system's limit on memory, address space or threads for it is reached",
      "VaxoTrel did not get the memory it needs",
      "Raise or lift the limit",
    ],
    ["Internal error: std::bad_alloc", "VaxoTrel did not get the memory it needs", "a limit on its memory"],
  ])("%s", (failure, title, words) => {
    const said = startupFailureWords(failure);
    expect(said.title).toBe(title);
    expect(said.text).toContain(words);
    expect(said.details).toBe(failure);
    // Advice that cannot help a folder that stays read-only or a disk that stays full is not given.
    if (title !== "VaxoTrel could not start") expect(said.text).not.toContain("Close VaxoTrel and open it again. If");
  });
});
