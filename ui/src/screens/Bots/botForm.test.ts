import { describe, expect, it } from "vitest";
import type { BotInfo, ChannelItem } from "@/bots/botStore";
import {
  changedFields,
  chooseChannel,
  chooseNetwork,
  chooseRuntime,
  chooseWeb,
  createBotRequest,
  discoveredChats,
  editBotForm,
  formValues,
  keepUserChanges,
  newBotForm,
  saveBotRequest,
  stepValid,
  summaryRows,
  type BotForm,
  type WizardStep,
} from "./botForm";

const channel = (id: string, platform: ChannelItem["platform"] = "telegram"): ChannelItem => ({
  id,
  name: id,
  platform,
  connected: true,
  pending: false,
});
const tg = channel("c1");
const wa = channel("w1", "whatsapp");

const bot = (over: Partial<BotInfo> = {}): BotInfo => ({
  id: "b1",
  status: "ready",
  workspace_path: "/data/VaxoTrel/workspaces/b1",
  provider_id: "p1",
  model: "fake-model",
  runtime_id: "host",
  shell_access_enabled: true,
  container_network_enabled: false,
  web_access_enabled: true,
  queue_length: 0,
  channel_binding: {
    channel_id: "c1",
    platform: "telegram",
    chat_id: "tg:12345",
    trigger_word: null,
    sender_group_ids: [],
  },
  ...over,
});

const filled = (over: Partial<BotForm> = {}): BotForm => ({
  ...newBotForm([tg]),
  providerId: "p1",
  model: " fake-model ",
  chatId: " 12345 ",
  ...over,
});

describe("bot form defaults", () => {
  it("selects the only channel, and none of several", () => {
    expect(newBotForm([tg])).toMatchObject({ channelId: "c1", platform: "telegram", senderGroupIds: ["anyone"] });
    expect(newBotForm([tg, wa])).toMatchObject({ channelId: "", platform: "" });
  });

  it("lets untouched switches follow the runtime and the network", () => {
    let form = chooseRuntime(newBotForm([tg]), "container");
    expect([form.shell, form.web]).toEqual([true, false]);
    form = chooseNetwork(form, true);
    expect(form.web).toBe(true);
    form = chooseNetwork(chooseWeb(form, false), false);
    form = chooseNetwork(form, true);
    expect(form.web).toBe(false);
  });

  it("keeps an edited host bot's switches when it moves into a container", () => {
    const form = chooseRuntime(
      editBotForm(bot({ shell_access_enabled: false, web_access_enabled: true }), "Helper", [tg]),
      "container",
    );
    expect([form.shell, form.web]).toEqual([false, true]);
    // Without network the web switch is forced off on submit.
    expect(formValues(form, [tg]).webAccessEnabled).toBe(false);
  });

  it("shows an edited bot's chat without its prefix and an old managed folder as a project folder", () => {
    const form = editBotForm(bot(), "Helper", [tg]);
    expect(form).toMatchObject({
      name: "Helper",
      chatId: "12345",
      workspaceMode: "managed",
      senderGroupIds: ["anyone"],
    });
    const restored = editBotForm(bot({ id: "new-id" }), undefined, [tg]);
    expect(restored).toMatchObject({ workspaceMode: "custom", folderPath: "/data/VaxoTrel/workspaces/b1" });
  });

  it("falls back to a channel of the binding's platform, and clears the chat when WhatsApp is chosen", () => {
    const other = channel("c9");
    expect(editBotForm(bot(), undefined, [wa, other]).channelId).toBe("c9");
    expect(chooseChannel(filled(), wa)).toMatchObject({ channelId: "w1", platform: "whatsapp", chatId: "" });
  });
});

describe("filling a form the user already changed", () => {
  it("keeps each changed group whole and fills the rest", () => {
    const stale = newBotForm([]);
    const shown = chooseChannel(chooseRuntime({ ...stale, name: "Mine" }, "container"), tg);
    const changed = new Set(changedFields(stale, shown));
    const next = keepUserChanges(editBotForm(bot(), "Saved", [tg]), shown, changed);
    // The container's own switch defaults come along with the runtime the user chose.
    expect(next).toMatchObject({
      name: "Mine",
      runtime: "container",
      shell: true,
      shellTouched: false,
      web: false,
      webTouched: false,
      channelId: "c1",
      chatId: "",
    });
    expect(next).toMatchObject({
      providerId: "p1",
      model: "fake-model",
      workspaceMode: "managed",
      senderGroupIds: ["anyone"],
    });
  });
});

describe("bot form checks and values", () => {
  it.each<[WizardStep, Partial<BotForm>, boolean]>([
    ["model", { providerId: "" }, false],
    ["model", { model: "  " }, false],
    ["model", {}, true],
    ["workspace", { workspaceMode: "custom", folderPath: " " }, false],
    ["workspace", { workspaceMode: "custom", folderPath: "/src" }, true],
    ["channel", { chatId: " " }, false],
    ["channel", { channelId: "" }, false],
    ["channel", {}, true],
    ["access", { providerId: "" }, true],
    ["review", { chatId: "" }, false],
    ["review", {}, true],
  ])("step %s with %j is valid: %s", (step, over, valid) => {
    expect(stepValid(step, filled(over), [tg])).toBe(valid);
  });

  it("builds the submitted record", () => {
    const values = formValues(
      filled({
        name: "  ",
        instructions: " Be brief ",
        triggerWord: " ",
        runtime: "host",
        network: true,
        senderGroupIds: ["Ops", "ops", ""],
      }),
      [tg],
    );
    expect(values).toEqual({
      customInstructions: "Be brief",
      channelId: "c1",
      runtimeId: "host",
      shellAccessEnabled: false,
      containerNetworkEnabled: false,
      webAccessEnabled: false,
      providerId: "p1",
      model: "fake-model",
      channelPlatform: "telegram",
      channelChatId: "12345",
      triggerWord: null,
      senderGroupIds: ["ops"],
    });
  });

  it("summarises the review rows", () => {
    const rows = summaryRows(
      filled({ runtime: "container", network: false, shell: true, senderGroupIds: ["ops", "dev"] }),
      [tg],
      [{ id: "p1", name: "Work" }],
    );
    expect(Object.fromEntries(rows.map((r) => [r.row, r.value]))).toEqual({
      Model: "Work · fake-model",
      Workspace: "Managed workspace",
      Runtime: "Container · Network blocked",
      Terminal: "In container",
      Web: "Off",
      Channel: "Telegram",
      Access: "2 sender groups",
    });
    expect(rows.find((r) => r.row === "Web")?.description).toBe("Turn on network access first.");
    const one = summaryRows(filled({ senderGroupIds: ["ops"] }), [tg], [{ id: "p1", name: "Work" }]);
    expect(one.find((r) => r.row === "Access")?.value).toBe("1 sender group");
  });

  it("lists discovered WhatsApp chats newest first, once each", () => {
    const chats = discoveredChats(
      [
        { platform: "whatsapp", channel_id: "w1", chat_id: "wa:1@s.whatsapp.net", sender_name: "Ann" },
        { platform: "whatsapp", channel_id: "w2", chat_id: "wa:9@g.us", sender_name: "Other" },
        { platform: "whatsapp", channel_id: "w1", chat_id: "wa:2@g.us", sender_name: " " },
        { platform: "whatsapp", channel_id: "w1", chat_id: "wa:1@s.whatsapp.net", sender_name: "Ann B" },
      ],
      "w1",
    );
    expect(chats.map((c) => c.label)).toEqual(["Direct: Ann B · 1@s.whatsapp.net", "Group: Unknown sender · 2@g.us"]);
  });
});

describe("bot create and save requests", () => {
  const values = formValues(filled(), [tg]);

  it.each([
    [{ ...values, model: "" }, "Bots need an explicit provider and model."],
    [{ ...values, channelChatId: "" }, "Bots need a connected chat."],
    [{ ...values, channelId: "" }, "Bots need a connected chat."],
  ])("refuses %#", (v, error) => expect(createBotRequest(v)).toEqual({ error }));

  it("prefixes the chat id and names a container start", () => {
    const host = createBotRequest(values);
    expect(host).toMatchObject({
      startupName: null,
      params: { channel_binding: { chat_id: "tg:12345", sender_group_ids: ["anyone"], trigger_word: null } },
    });
    expect(createBotRequest({ ...values, runtimeId: "container", name: " Box " })).toMatchObject({
      startupName: "Box",
    });
    expect(createBotRequest({ ...values, runtimeId: "container" })).toMatchObject({ startupName: "Bot" });
  });

  it.each<[string, Partial<BotInfo>, Partial<typeof values>, string | null]>([
    ["host stays host", {}, {}, null],
    ["host becomes container", {}, { runtimeId: "container" }, "Saved"],
    [
      "container unchanged",
      { runtime_id: "container" },
      { runtimeId: "container", workspacePath: "/data/VaxoTrel/workspaces/b1" },
      null,
    ],
    [
      "container gets network",
      { runtime_id: "container" },
      { runtimeId: "container", containerNetworkEnabled: true, workspacePath: "/data/VaxoTrel/workspaces/b1" },
      "Saved",
    ],
    ["container moves folder", { runtime_id: "container" }, { runtimeId: "container", workspacePath: "/src" }, "Saved"],
  ])("save: %s", (_, current, over, startupName) => {
    const request = saveBotRequest("b1", { ...values, ...over }, bot(current), "Saved");
    expect(request).toMatchObject({ startupName, params: { botId: "b1", channel_binding: { chat_id: "tg:12345" } } });
  });

  // Only a list given empty means anyone: any other list is saved back naming what it named.
  it.each<[string[], string[]]>([
    [["команда"], ["команда"]],
    [["Ops Team!", "ops-team"], ["ops-team"]],
    [["gone"], ["gone"]],
    [["!!!"], ["!!!"]],
    [[], ["anyone"]],
  ])("an edited bot bound to %j saves %j", (groups, saved) => {
    const current = bot({ channel_binding: { ...bot().channel_binding!, sender_group_ids: groups } });
    const form = { ...editBotForm(current, "Helper", [tg]), name: "Renamed", model: "other-model" };
    expect(saveBotRequest("b1", formValues(form, [tg]), current, "Helper")).toMatchObject({
      params: { model: "other-model", channel_binding: { sender_group_ids: saved } },
    });
  });

  it("takes the provider and model from the bot when the form leaves them out", () => {
    expect(saveBotRequest("b1", { ...values, providerId: "", model: "" }, bot(), undefined)).toMatchObject({
      params: { provider_id: "p1", model: "fake-model" },
    });
    expect(
      saveBotRequest("b1", { ...values, providerId: "", model: "" }, bot({ provider_id: null }), undefined),
    ).toEqual({ error: "Bots need an explicit provider and model." });
  });
});
