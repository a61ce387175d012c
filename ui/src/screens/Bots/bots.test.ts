import { describe, expect, it } from "vitest";
import {
  botRowLine,
  botTooltipLines,
  removeBot,
  startupBarPercent,
  startupName,
  startupStageText,
  startupTitle,
  type BotStartupReport,
} from "./common";

const report = (status: BotStartupReport["status"]): BotStartupReport => ({
  bot_id: "b",
  stage: "pulling-image",
  message: "m",
  status,
});

describe("container start-up notice", () => {
  it.each<[BotStartupReport["status"], string]>([
    ["running", "Starting Helper"],
    ["completed", "Helper is ready"],
    ["failed", "Couldn't start Helper"],
  ])("%s report is titled %j", (status, title) => expect(startupTitle(report(status), "Helper")).toBe(title));

  it.each<[number | null | undefined, number | null]>([
    [0.03, 8],
    [0.456, 46],
    [1, 100],
    [null, null],
    [undefined, null],
  ])("progress %s fills %s%%", (progress, percent) => expect(startupBarPercent(progress)).toBe(percent));

  it("names the bot and shows the stage", () => {
    expect(startupName("  New one ", "Saved")).toBe("New one");
    expect(startupName(null, "Saved")).toBe("Saved");
    expect(startupName(null, undefined)).toBe("Bot");
    expect(startupName("  ", "Saved")).toBe("Bot");
    expect(startupStageText("pulling-image")).toBe("PULLING IMAGE");
  });
});

describe("bots popover rows", () => {
  const summary = {
    model: "Work · claude-x",
    runtime: "Host",
    web: "Off",
    workspace: "No workspace",
    channel: "Telegram",
    access: "Anyone",
  };

  it("lists the tooltip lines that apply", () => {
    expect(botTooltipLines(summary)).toEqual(["Work · claude-x", "Web: Off", "Access: Anyone"]);
    expect(
      botTooltipLines({
        ...summary,
        model: undefined,
        workspace: "Managed",
        runtime: "Container · Online",
        access: undefined,
      }),
    ).toEqual(["Workspace: Managed", "Container · Online", "Web: Off"]);
  });

  it.each([
    [{ status: "starting", channel_binding: {} }, "Starting container"],
    [{ status: "ready", channel_binding: {} }, "Telegram"],
    [{ status: "ready", channel_binding: null }, "Not connected"],
  ])("second line of %j is %j", (bot, line) => expect(botRowLine(bot, summary)).toBe(line));

  it.each([
    ["ready", "Needs a provider", false, "Needs a provider"],
    ["ready", "Needs a model", false, "Needs a model"],
    ["ready", null, true, "Channel removed"],
    ["ready", "Needs a provider", true, "Channel removed"],
    ["stopped", "Needs a model", true, "Stopped"],
    ["starting", null, true, "Starting container"],
  ])("a %s bot with problem %j and channel gone %j says %j", (status, problem, channelGone, line) =>
    expect(botRowLine({ status, channel_binding: {} }, summary, { problem, channelGone })).toBe(line),
  );

  it.each([
    ["ready", ["stop", "later 300", "remove"]],
    ["processing", ["stop", "later 300", "remove"]],
    ["stopped", ["remove"]],
    ["error", ["remove"]],
  ])("removing a %s bot", (status, steps) => {
    const seen: string[] = [];
    removeBot({ id: "b", status }, { stop: () => seen.push("stop"), remove: () => seen.push("remove") }, (run, ms) => {
      seen.push(`later ${ms}`);
      run();
    });
    expect(seen).toEqual(steps);
  });
});
