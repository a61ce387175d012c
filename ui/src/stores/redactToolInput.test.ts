import { describe, expect, it } from "vitest";
import { redactToolInput } from "./chatStore";

describe("redactToolInput", () => {
  it.each([
    [
      { token: "ghp_1", repo: "o/r" },
      { token: "[redacted]", repo: "o/r" },
    ],
    [
      { botToken: "1:a", github_token: "g", max_tokens: 5, token_note: "kept" },
      { botToken: "[redacted]", github_token: "[redacted]", max_tokens: 5, token_note: "kept" },
    ],
    [
      { headers: { Authorization: "Bearer x", "x-api-key": "k" }, password: "" },
      { headers: { Authorization: "[redacted]", "x-api-key": "[redacted]" }, password: "" },
    ],
    [
      { env: { PATH: "/bin", SECRET: "s" }, args: ["--token", "t"] },
      { env: { PATH: "[redacted]", SECRET: "[redacted]" }, args: ["--token", "t"] },
    ],
  ])("redacts %j", (input, expected) => {
    expect(redactToolInput(input)).toEqual(expected);
  });
});
