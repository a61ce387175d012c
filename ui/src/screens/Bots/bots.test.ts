import { describe, expect, it } from "vitest";
import { startupBarPercent, startupName, startupStageText, startupTitle, type BotStartupReport } from "./common";

const report = (status: BotStartupReport["status"]): BotStartupReport => ({ bot_id: "b", stage: "pulling-image", message: "m", status });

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
