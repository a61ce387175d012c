import { describe, expect, it } from "vitest";
import { DEFAULT_MOUNT_ALLOWLIST } from "@/bots/senderGroups";
import { addPattern, addRoot, removePattern, removeRoot, rootDescription } from "./common";

describe("mount allow-list edits", () => {
  it.each([
    [{ path: "*", readWrite: true }, "Any folder, except the private names below."],
    [{ path: "/src", readWrite: true }, "Read and write access."],
    [{ path: "/docs", readWrite: false }, "Read-only access."],
  ])("describes %j", (root, text) => expect(rootDescription(root)).toBe(text));

  it("adds typed folders read-write, ignoring blanks but not repeats", () => {
    expect(addRoot(DEFAULT_MOUNT_ALLOWLIST, "  ")).toBeNull();
    const once = addRoot(DEFAULT_MOUNT_ALLOWLIST, " /src ")!;
    expect(once.allowedRoots.at(-1)).toEqual({ path: "/src", readWrite: true, description: "" });
    expect(addRoot(once, "/src")!.allowedRoots.map((r) => r.path)).toEqual(["*", "/src", "/src"]);
    expect(removeRoot(once, 0).allowedRoots.map((r) => r.path)).toEqual(["/src"]);
  });

  it.each([
    [" .npmrc ", ".npmrc"],
    [".env", null],
    ["   ", null],
  ])("adds the pattern %j as %j", (typed, added) => {
    const next = addPattern(DEFAULT_MOUNT_ALLOWLIST, typed);
    expect(next ? next.blockedPatterns.at(-1) : null).toBe(added);
  });

  it("removes a pattern", () => {
    expect(removePattern(DEFAULT_MOUNT_ALLOWLIST, ".env").blockedPatterns).not.toContain(".env");
  });
});
