import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBackend, type FakeBackend } from "../test/fakeBackend";
import idCases from "../test/senderGroupIds.json";
import {
  normalizeBindingGroupIds,
  normalizeSenderGroupId,
  normalizeSenderGroups,
  scopedSenderIdentity,
  senderGroupDisplayName,
  toMountAllowlistPayload,
  uniqueSenderGroupId,
  type SenderGroup,
} from "./senderGroups";

const group = (
  id: string,
  name: string | null,
  senders: { id: string; label?: string | null }[] = [],
): SenderGroup => ({
  id,
  name,
  senders: senders.map((s) => ({ id: s.id, label: s.label ?? null })),
  builtin: false,
});

describe("sender group model", () => {
  // The backend's tests read the same table, so both sides keep one id rule.
  it.each(idCases.map((c) => [c.input, c.id]))("normalizeSenderGroupId(%j) = %j", (input, expected) => {
    expect(normalizeSenderGroupId(input)).toBe(expected);
    expect(normalizeSenderGroupId(expected)).toBe(expected);
  });

  it("builds scoped identities and refuses blanks", () => {
    expect(scopedSenderIdentity({ platform: " Telegram ", channelId: "a1b2c3d4", senderId: " 42 " })).toBe(
      "telegram:a1b2c3d4:42",
    );
    expect(scopedSenderIdentity({ platform: "telegram", channelId: " ", senderId: "42" })).toBe("");
  });

  it("sorts by display name, puts the built-in group first and strips it", () => {
    const out = normalizeSenderGroups([
      group("beta", "beta"),
      group("alpha-team", "alpha team"),
      group("Alpha", "Alpha"),
      { id: " ANYONE ", name: "Mine", senders: [{ id: "x", label: null }], builtin: false },
    ]);
    expect(out.map((g) => g.name)).toEqual(["Anyone", "Alpha", "alpha team", "beta"]);
    expect(out[0]).toEqual({ id: "anyone", name: "Anyone", senders: [], builtin: true });
  });

  it("deduplicates members keeping first position and last label, and names groups", () => {
    const [, g] = normalizeSenderGroups([
      group("Ops Team!", "  ", [{ id: " a " }, { id: "" }, { id: "b" }, { id: "a", label: " Ann " }]),
    ]);
    expect(g.id).toBe("ops-team");
    expect(g.senders).toEqual([
      { id: "a", label: "Ann" },
      { id: "b", label: null },
    ]);
    expect(senderGroupDisplayName(g)).toBe("Untitled Group");
    expect(senderGroupDisplayName(group("x", null, [{ id: "a", label: "Ann" }]))).toBe("Ann");
  });

  it("normalises binding group ids and unique ids", () => {
    expect(normalizeBindingGroupIds(["Ops", "ops", ""])).toEqual(["ops"]);
    expect(normalizeBindingGroupIds([" Команда ", "Ops Team!"])).toEqual(["команда", "ops-team"]);
    expect(normalizeBindingGroupIds([])).toEqual(["anyone"]);
    expect(normalizeBindingGroupIds(undefined)).toEqual(["anyone"]);
    // Ids that all vanish keep naming no group: nobody, never anyone.
    expect(normalizeBindingGroupIds(["!!!", "", "!!!"])).toEqual(["!!!", ""]);
    expect(normalizeBindingGroupIds(normalizeBindingGroupIds(["  "]))).toEqual(["  "]);
    expect(uniqueSenderGroupId({ name: "Ops", existingGroupIds: ["ops", "ops-2"] })).toBe("ops-3");
    expect(uniqueSenderGroupId({ name: "Команда", existingGroupIds: [] })).toBe("команда");
    expect(uniqueSenderGroupId({ name: "?!", existingGroupIds: [] })).toBe("group");
  });

  it("converts the mount allow-list", () => {
    expect(
      toMountAllowlistPayload({
        allowedRoots: [
          { path: "/a", readWrite: false, description: "  " },
          { path: "*", readWrite: true, description: " all " },
        ],
        blockedPatterns: [" .env", ".env", ""],
      }),
    ).toEqual({
      allowed_roots: [
        { path: "/a", read_write: false },
        { path: "*", read_write: true, description: "all" },
      ],
      blocked_patterns: [".env"],
    });
  });
});

describe("senderGroupStore", () => {
  let backend: FakeBackend;
  let mod: typeof import("./senderGroups");
  const state = () => mod.useSenderGroupStore.getState();
  const pushed = () => backend.calls.filter((c) => c.cmd === "set_sender_group_policy").map((c) => c.args.groups);

  beforeEach(async () => {
    vi.resetModules();
    backend = installFakeBackend();
    backend.handlers.set("set_sender_group_policy", () => null);
    mod = await import("./senderGroups");
  });
  afterEach(() => backend.close());

  it("saves, reloads and pushes groups; the built-in group cannot be removed", async () => {
    await state().addSenderGroup(
      group("Ops Team!", "Ops", [{ id: "telegram:c1:2", label: "Bo" }, { id: "telegram:c1:1" }]),
    );
    expect(state().senderGroups.map((g) => g.id)).toEqual(["anyone", "ops-team"]);
    expect(pushed().at(-1)).toEqual([
      { id: "anyone", name: "Anyone", sender_identities: [], builtin: true },
      { id: "ops-team", name: "Ops", sender_identities: ["telegram:c1:2", "telegram:c1:1"], builtin: false },
    ]);
    await state().removeSenderGroup("anyone");
    expect(backend.raw().prepare("SELECT id FROM sender_groups ORDER BY id").all()).toEqual([
      { id: "anyone" },
      { id: "ops-team" },
    ]);
    expect(pushed()).toHaveLength(2);
  });

  it("keeps ids in any script from a pushed list and pushes back the backend's own ids", async () => {
    await state().replaceSenderGroups([
      group("команда", null, [{ id: "telegram:c:1" }]),
      group("Ops Team!", null, [{ id: "telegram:c:2" }]),
    ]);
    const ids = (list: { id: string }[]) => list.map((g) => g.id).sort();
    expect(ids(state().senderGroups)).toEqual(["anyone", "ops-team", "команда"]);
    expect(ids(pushed().at(-1) as { id: string }[])).toEqual(["anyone", "ops-team", "команда"]);
  });

  it("replaces the saved groups with a pushed list", async () => {
    await state().addSenderGroup(group("old", "Old"));
    await state().replaceSenderGroups([group("new", "New", [{ id: "discord:c:9" }])]);
    expect(backend.raw().prepare("SELECT id FROM sender_groups ORDER BY id").all()).toEqual([
      { id: "anyone" },
      { id: "new" },
    ]);
    expect(state().senderGroups[1].senders).toEqual([{ id: "discord:c:9", label: null }]);
  });
});
