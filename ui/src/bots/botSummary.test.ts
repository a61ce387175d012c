import { describe, expect, it } from "vitest";
import { botChannelGone, botDisplayName, botSetupProblem, botSummary } from "./botSummary";
import { platformLabel, platformRequiresToken, withChatIdPrefix, withoutChatIdPrefix } from "./platformCatalogue";
import type { SenderGroup } from "./senderGroups";
import type { BotInfo } from "./botStore";

const bot = (over: Partial<BotInfo> = {}): BotInfo => ({
  id: "b1",
  status: "ready",
  workspace_path: "/home/u/.vaxo/workspaces/b1",
  provider_id: "p1",
  model: "anthropic/claude-x",
  runtime_id: "host",
  shell_access_enabled: false,
  container_network_enabled: false,
  web_access_enabled: false,
  queue_length: 0,
  channel_binding: { channel_id: "c1", platform: "telegram", chat_id: "tg:1", sender_group_ids: ["anyone"] },
  ...over,
});
const providers = [{ id: "p1", name: "Work" }];
const groups: SenderGroup[] = [
  { id: "ops", name: "Ops", senders: [], builtin: false },
  { id: "dev", name: "Dev", senders: [], builtin: false },
];

describe("platform catalogue", () => {
  it.each([
    ["telegram", " 12345 ", "tg:12345"],
    ["telegram", "tg:12345", "tg:12345"],
    ["whatsapp", "123@s.whatsapp.net", "wa:123@s.whatsapp.net"],
    ["matrix", " !room ", "!room"],
  ])("withChatIdPrefix(%s, %j) = %j", (platform, id, expected) => {
    expect(withChatIdPrefix(platform, id)).toBe(expected);
  });

  it("strips prefixes and falls back for unknown platforms", () => {
    expect(withoutChatIdPrefix("discord", "discord:987")).toBe("987");
    expect(withoutChatIdPrefix("discord", " 987 ")).toBe("987");
    expect(platformLabel("matrix")).toBe("matrix");
    expect(platformRequiresToken("matrix")).toBe(true);
    expect(platformRequiresToken("whatsapp")).toBe(false);
  });
});

describe("botSummary", () => {
  it("summarises a managed host bot open to anyone", () => {
    expect(botSummary(bot(), providers, groups)).toEqual({
      model: "Work · claude-x",
      runtime: "Host",
      web: "Off",
      workspace: "Managed",
      workspaceDetail: "/home/u/.vaxo/workspaces/b1",
      channel: "Telegram",
      access: "Anyone",
    });
  });

  it.each<[string, Partial<BotInfo>, Partial<ReturnType<typeof botSummary>>]>([
    [
      "container offline, own folder",
      { runtime_id: "container", workspace_path: "C:\\work\\proj\\" },
      { runtime: "Container · Offline", workspace: "proj" },
    ],
    [
      "container online with web",
      { runtime_id: "container", container_network_enabled: true, web_access_enabled: true },
      { runtime: "Container · Online", web: "On" },
    ],
    ["unknown provider, no model", { provider_id: "gone", model: null }, { model: undefined }],
    ["model of unknown provider", { provider_id: "gone" }, { model: "claude-x" }],
    [
      "no workspace, no binding",
      { workspace_path: null, channel_binding: null },
      { workspace: "No workspace", channel: "Not connected", access: undefined },
    ],
    [
      "three groups, one unknown",
      {
        channel_binding: {
          channel_id: "c",
          platform: "discord",
          chat_id: "discord:1",
          sender_group_ids: ["ops", "dev", "zz"],
        },
      },
      { channel: "Discord", access: "Ops, Dev +1" },
    ],
    [
      "two groups",
      { channel_binding: { channel_id: "c", platform: "discord", chat_id: "d", sender_group_ids: ["dev", "zz"] } },
      { access: "Dev, zz" },
    ],
    [
      "only deleted groups",
      { channel_binding: { channel_id: "c", platform: "x", chat_id: "d", sender_group_ids: ["zz", "gone"] } },
      { access: "Nobody: its sender groups were deleted" },
    ],
    [
      "only ids that vanish",
      { channel_binding: { channel_id: "c", platform: "x", chat_id: "d", sender_group_ids: ["!!!", " "] } },
      { access: "Nobody: its sender groups were deleted" },
    ],
    [
      "empty group list",
      { channel_binding: { channel_id: "c", platform: "x", chat_id: "d", sender_group_ids: [] } },
      { access: "Anyone", channel: "x" },
    ],
  ])("%s", (_name, over, expected) => {
    expect(botSummary(bot(over), providers, groups)).toMatchObject(expected);
  });

  it("names bots from the saved name, else the workspace folder", () => {
    expect(botDisplayName(bot(), { b1: "Helper" })).toBe("Helper");
    expect(botDisplayName(bot({ workspace_path: "/a/proj" }), {})).toBe("proj");
    expect(botDisplayName(bot({ workspace_path: null }), {})).toBe("Untitled");
  });
});

describe("what keeps a bot from answering", () => {
  it.each([
    [{ provider_id: "p1", model: "m" }, null],
    [{ provider_id: "gone", model: "m" }, "Needs a provider"],
    [{ provider_id: "gone", model: null }, "Needs a provider"],
    [{ provider_id: "p1", model: null }, "Needs a model"],
    [{ provider_id: null, model: null }, "Needs a model"],
  ])("%j: %j", (setup, problem) => expect(botSetupProblem(setup, [{ id: "p1" }])).toBe(problem));

  it("tells a bot whose channel is gone", () => {
    const bound = bot({
      channel_binding: { channel_id: "c1", platform: "telegram", chat_id: "tg:1", sender_group_ids: [] },
    });
    expect(botChannelGone(bound, ["c1", "c2"])).toBe(false);
    expect(botChannelGone(bound, ["c2"])).toBe(true);
    expect(botChannelGone(bot({ channel_binding: null }), [])).toBe(false);
  });
});
