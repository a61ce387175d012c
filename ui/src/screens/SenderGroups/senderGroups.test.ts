import { describe, expect, it } from "vitest";
import type { SenderGroup } from "@/bots/senderGroups";
import {
  editorGroupId,
  editorResult,
  editorValid,
  groupMembersLine,
  groupUsageCount,
  memberToRow,
  membersFromRows,
  pickerLabel,
  toggleGroup,
  unknownGroupIds,
  type MemberRow,
} from "./common";

const channels = [
  { id: "a1b2c3d4", platform: "telegram" },
  { id: "d1", platform: "discord" },
];
const row = (channelId: string, senderId: string, label = ""): MemberRow => ({
  key: `${channelId}${senderId}${label}`,
  channelId,
  senderId,
  label,
});
const ops: SenderGroup = { id: "ops", name: "Ops", senders: [], builtin: false };
const dev: SenderGroup = { id: "dev", name: "Dev", senders: [], builtin: false };

describe("member rows", () => {
  it.each([
    ["telegram:a1b2c3d4:abc:def", "a1b2c3d4", "abc:def"],
    ["telegram:a1b2c3d4:42", "a1b2c3d4", "42"],
    ["legacy-id", "", "legacy-id"],
  ])("%s splits into channel %j and sender %j", (id, channelId, senderId) => {
    expect(memberToRow({ id, label: null }, "k")).toEqual({ key: "k", channelId, senderId, label: "" });
  });

  it("builds members, dropping rows of unknown channels and keeping the last label of repeats", () => {
    const members = membersFromRows(
      [row("a1b2c3d4", " abc:def "), row("gone", "1"), row("d1", " "), row("a1b2c3d4", "abc:def", " Ann ")],
      channels,
    );
    expect(members).toEqual([{ id: "telegram:a1b2c3d4:abc:def", label: "Ann" }]);
  });

  it("validates and builds the edited group", () => {
    const form = { id: "", name: " Ops Team ", senders: [row("a1b2c3d4", "1")] };
    const id = editorGroupId("add", form, ["ops-team"]);
    expect(id).toBe("ops-team-2");
    expect(editorGroupId("edit", { ...form, id: "keep" }, [])).toBe("keep");
    expect(editorValid(id, form, channels)).toBe(true);
    expect(editorResult(id, form, channels)).toEqual({
      id: "ops-team-2",
      name: "Ops Team",
      senders: [{ id: "telegram:a1b2c3d4:1", label: null }],
      builtin: false,
    });
    // A member whose channel was removed counts as filled but gives no member.
    expect(editorValid(id, { ...form, senders: [row("gone", "1")] }, channels)).toBe(false);
    expect(editorValid(id, { ...form, senders: [row("a1b2c3d4", "1"), row("", "2")] }, channels)).toBe(false);
  });
});

describe("group picker and rows", () => {
  it.each<[string[], string, string[]]>([
    [["anyone"], "ops", ["ops"]],
    [["ops"], "ops", ["anyone"]],
    [["ops"], "dev", ["ops", "dev"]],
    [["ops", "dev"], "anyone", ["anyone"]],
  ])("toggling %j with %s gives %j", (selected, id, expected) => expect(toggleGroup(selected, id)).toEqual(expected));

  it.each<[string[], string]>([
    [[], "Anyone"],
    [["ops", "anyone"], "Anyone"],
    [["gone"], "Nobody: its sender groups were deleted"],
    [["!!!"], "Nobody: its sender groups were deleted"],
    [["ops", "gone"], "Ops + 1 unknown"],
    [["ops", "dev"], "2 groups"],
    [["ops", "dev", "gone", "команда"], "2 groups + 2 unknown"],
  ])("picker label of %j is %s", (selected, label) => expect(pickerLabel(selected, [ops, dev])).toBe(label));

  it("lists the selected ids no group has, and none while anyone is chosen", () => {
    expect(unknownGroupIds(["Ops", "Gone", "команда"], [ops, dev])).toEqual(["gone", "команда"]);
    expect(unknownGroupIds(["gone", "anyone"], [ops, dev])).toEqual([]);
    expect(toggleGroup(["gone", "ops"], "gone")).toEqual(["ops"]);
  });

  it("counts bots using a group and summarises members", () => {
    const bots = [
      { channel_binding: { sender_group_ids: ["ops"] } },
      { channel_binding: { sender_group_ids: ["Ops", "dev"] } },
      { channel_binding: { sender_group_ids: [] } },
      { channel_binding: null },
    ];
    expect([groupUsageCount("ops", bots), groupUsageCount("anyone", bots), groupUsageCount("dev", bots)]).toEqual([
      2, 1, 1,
    ]);
    const members = ["a", "b", "c", "d", "e"].map((id) => ({
      id: `telegram:c:${id}`,
      label: id === "a" ? "Ann" : null,
    }));
    expect(groupMembersLine({ ...ops, senders: members })).toBe("Ann, b on Telegram, c on Telegram +2 more");
    expect(groupMembersLine({ ...ops, senders: members }, [{ id: "c", name: "Team Bot" }])).toBe(
      "Ann, b on Team Bot, c on Team Bot +2 more",
    );
    expect(groupMembersLine({ ...ops, senders: [{ id: "legacy-id", label: null }] })).toBe("legacy-id");
    expect(groupMembersLine(ops)).toBe("No senders");
  });
});
