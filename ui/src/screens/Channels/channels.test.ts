import { describe, expect, it } from "vitest";
import type { ChannelItem } from "@/bots/botStore";
import { channelFailureText, channelFormOutput, channelFormValid, channelStatusLine, connectButton } from "./common";
import { cloudErrorText, keyStoreFailureText } from "../Onboarding/common";

const channel = (over: Partial<ChannelItem> = {}): ChannelItem => ({
  id: "c",
  name: "C",
  platform: "telegram",
  token: "t",
  connected: false,
  pending: false,
  ...over,
});

describe("channel form", () => {
  it.each([
    [{ name: "A", platform: "telegram", token: " ", triggerWord: "" }, false],
    [{ name: " ", platform: "whatsapp", token: "", triggerWord: "" }, false],
    [{ name: "A", platform: "whatsapp", token: "", triggerWord: "" }, true],
    [{ name: "A", platform: "discord", token: "x", triggerWord: "" }, true],
  ])("%j valid = %s", (form, valid) => expect(channelFormValid(form)).toBe(valid));

  it("hands on trimmed values and leaves empty ones out", () => {
    expect(channelFormOutput({ name: " A ", platform: "discord", token: " t ", triggerWord: "  " })).toEqual({
      name: "A",
      platform: "discord",
      token: "t",
    });
    expect(channelFormOutput({ name: "W", platform: "whatsapp", token: "", triggerWord: " hey " })).toEqual({
      name: "W",
      platform: "whatsapp",
      triggerWord: "hey",
    });
  });
});

describe("channel row", () => {
  it.each<[string, Partial<ChannelItem>, boolean, string | null, { label: string; disabled: boolean } | null]>([
    ["telegram without token", { token: undefined }, false, null, { label: "Connect", disabled: true }],
    ["connected with a name", { connected: true, botName: "mybot" }, false, "@mybot", null],
    ["busy row", {}, true, null, { label: "Connecting...", disabled: true }],
    [
      "whatsapp waiting",
      { platform: "whatsapp", token: undefined, pending: true },
      false,
      "Waiting for WhatsApp QR...",
      { label: "Waiting for QR...", disabled: true },
    ],
    [
      "whatsapp failed",
      { platform: "whatsapp", token: undefined, pending: true, error: "x" },
      false,
      null,
      { label: "Connecting...", disabled: true },
    ],
    ["whatsapp idle", { platform: "whatsapp", token: undefined }, false, null, { label: "Connect", disabled: false }],
  ])("%s", (_name, over, busy, line, button) => {
    expect(channelStatusLine(channel(over))).toBe(line);
    if (button) expect(connectButton(channel(over), busy)).toEqual(button);
  });
});

describe("failures in words", () => {
  it.each([
    ["telegram", "Unauthorized", /^Unauthorized: Telegram did not accept this bot token\. Copy the whole token/],
    ["telegram", "Not Found", /^Not Found: Telegram did not accept this bot token\./],
    [
      "telegram",
      "Failed to connect to Telegram: Could not resolve host: api.telegram.org",
      /^Could not reach Telegram\. Check that this computer is connected to the internet and try again\.$/,
    ],
    ["telegram", "Failed to connect to Telegram: Timeout was reached", /^Could not reach Telegram\./],
    ["telegram", "Invalid Telegram response: not JSON (HTTP status 502)", /^Invalid Telegram response: not JSON/],
    ["discord", "Unauthorized", /^Unauthorized$/],
  ])("a %s channel's %s", (platform, failure, said) => {
    expect(channelFailureText(platform, failure)).toMatch(said);
  });

  it("says what a refused key store means, keeping its first words, and passes other failures on", () => {
    expect(
      keyStoreFailureText(
        "Failed to write to the credential store: Object does not exist at path \u201c/org/freedesktop/secrets/collection/login\u201d",
      ),
    ).toBe(
      "Failed to write to the credential store: the system keyring did not save the API key. Its unlock prompt was cancelled or it is locked. Unlock the keyring when it asks, then press Connect again.",
    );
    expect(keyStoreFailureText("Failed to write to the credential store: /c/credentials.json is damaged")).toBe(
      "Failed to write to the credential store: /c/credentials.json is damaged",
    );
    expect(keyStoreFailureText("error returned from database: (code: 5) database is locked")).toBeNull();
  });

  const RETRY = ". You can retry or continue anyway.";
  const LONG_PATH = `https://gateway.example.com/${"segment/".repeat(20)}v1/models`;
  it.each([
    [
      "the whole reason after the address",
      "error sending request for url (https://api.anthropic.com/v1/models): Could not resolve host: api.anthropic.com",
      "Connection failed: error sending request for url (https://api.anthropic.com/v1/models): Could not resolve host: api.anthropic.com" +
        RETRY,
    ],
    [
      "a long address shortened after a whole word, the reason kept",
      `error sending request for url (${LONG_PATH}): Could not resolve host: gateway.example.com`,
      "Connection failed: error sending request for url…: Could not resolve host: gateway.example.com" + RETRY,
    ],
    ["a short failure as it came, its full stop not doubled", "no response.", "Connection failed: no response" + RETRY],
    ["a refused key", "HTTP 401 Unauthorized", "Invalid API key. You can fix it or continue anyway."],
  ])("a failed key check says %s", (_what, failure, said) => {
    expect(cloudErrorText(failure)).toBe(said);
  });
});
