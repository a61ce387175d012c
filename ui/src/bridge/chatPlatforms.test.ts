import { describe, expect, it } from "vitest";
import { HOST_TOOLS } from "@/agent/hostTools";
import { platformCatalogue, platformLabel, withChatIdPrefix, withoutChatIdPrefix } from "@/bots/platformCatalogue";
import table from "../test/names/platforms.json";
import { labelsInWords, PLATFORMS, platformDescriptors } from "./chatPlatforms";

// The backend's tests read the same table: a platform added on one side only fails there or here.
describe("chat platforms", () => {
  it("are the shared table's, in its order, with its labels, chat-id prefixes and what each needs", () => {
    expect(PLATFORMS).toEqual(table.map((row) => row.name));
    for (const row of table) {
      const name = row.name as (typeof PLATFORMS)[number];
      expect(platformDescriptors[name]).toEqual({
        label: row.label,
        chatIdPrefix: row.chatIdPrefix,
        requiresToken: row.needsToken,
        pairsByCode: row.pairsByCode,
        takesTriggerWord: row.takesTriggerWord,
      });
      expect(platformCatalogue[name].label).toBe(row.label);
      expect(platformLabel(row.name)).toBe(row.label);
      expect(withChatIdPrefix(row.name, " 42 ")).toBe(`${row.chatIdPrefix}42`);
      expect(withChatIdPrefix(row.name, `${row.chatIdPrefix}42`)).toBe(`${row.chatIdPrefix}42`);
      expect(withoutChatIdPrefix(row.name, `${row.chatIdPrefix}42`)).toBe("42");
    }
    expect(Object.keys(platformCatalogue).sort()).toEqual([...PLATFORMS].sort());
  });

  it("are the ones the add_channel tool offers and names", () => {
    const add = HOST_TOOLS.find((t) => t.definition.name === "add_channel")!.definition;
    const properties = add.input_schema.properties as Record<string, { enum?: string[] }>;
    expect(properties.platform.enum).toEqual(table.map((row) => row.name));
    for (const row of table) expect(add.description).toContain(row.label);
  });

  it("read as words", () => {
    expect(labelsInWords(["discord", "telegram", "whatsapp"], "or")).toBe("Discord, Telegram, or WhatsApp");
    expect(labelsInWords(["discord", "telegram"], "and")).toBe("Discord and Telegram");
    expect(labelsInWords(["whatsapp"], "or")).toBe("WhatsApp");
  });
});
