import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useThemeStore } from "@/stores/themeStore";
import type { SlashSkill } from "./common";
import { PromptBox } from "./PromptBox";
import { mountRoot, unmountRoot, type Root } from "@/test/render";

let host: HTMLDivElement;
let root: Root;

beforeEach(() => {
  ({ host, root } = mountRoot());
});

afterEach(async () => {
  await unmountRoot({ host, root });
});

const review: SlashSkill = { name: "review", description: "Review the change" };
const box = (skills: SlashSkill[]) => (
  <PromptBox onSend={() => {}} onCancel={() => {}} isStreaming={false} skills={skills} toolbar={null} />
);

const type = (value: string) => {
  const field = host.querySelector("textarea")!;
  const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
  act(() => {
    setValue.call(field, value);
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
};

const menuNames = () =>
  [...host.querySelectorAll('[role="listbox"][aria-label="Skills"] [role="option"]')].map((o) => o.textContent);

describe("PromptBox slash menu", () => {
  it("opens for a '/' typed before the workspace's skills arrived, once they arrive", () => {
    act(() => root.render(box([])));
    type("/");
    expect(menuNames()).toEqual([]);
    act(() => root.render(box([review])));
    expect(menuNames()).toEqual(["/reviewReview the change"]);
  });

  it("stays shut when the skills arrive after a text that is not a slash command", () => {
    act(() => root.render(box([])));
    type("hello /");
    act(() => root.render(box([review])));
    expect(menuNames()).toEqual([]);
  });
});

describe("PromptBox height", () => {
  afterEach(() => vi.restoreAllMocks());

  it("follows its content, and fits again when the font size or the theme changes", async () => {
    // The field's content height as the browser would measure it at the current font size.
    let contentHeight = 30;
    vi.spyOn(HTMLTextAreaElement.prototype, "scrollHeight", "get").mockImplementation(() => contentHeight);
    act(() => root.render(box([])));
    const field = host.querySelector("textarea")!;
    type("one line");
    type("");
    await vi.waitFor(() => expect(field.style.height).toBe("30px"), { timeout: 20_000 });

    contentHeight = 38;
    act(() => useThemeStore.setState({ fontSize: 24 }));
    expect(field.style.height).toBe("38px");
    contentHeight = 34;
    act(() => useThemeStore.setState({ themeId: "old-school" }));
    expect(field.style.height).toBe("34px");
    contentHeight = 500;
    type("many\nlines");
    await vi.waitFor(() => expect(field.style.height).toBe("200px"), { timeout: 20_000 });
  });
});

describe("PromptBox focus after a reply", () => {
  const streaming = (isStreaming: boolean) => (
    <PromptBox
      onSend={() => {}}
      onCancel={() => {}}
      isStreaming={isStreaming}
      toolbar={<button type="button">Model</button>}
    />
  );
  const field = () => host.querySelector("textarea")!;

  // Where the focus was when the message went, and where the user put it during the reply.
  // The last column names where the focus must be after the reply (null: anywhere but the field).
  it.each<[string, () => void, (() => HTMLElement) | null, (() => Element | null) | null]>([
    [
      "sent from the field with the keyboard",
      () => field().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, bubbles: true })),
      null,
      field,
    ],
    [
      "sent with the Send button",
      () => {
        // A pressed button takes the focus.
        const button = host.querySelector<HTMLButtonElement>('[aria-label="Send"]')!;
        button.focus();
        button.click();
      },
      null,
      field,
    ],
    [
      "sent from the field, then the toolbar focused",
      () => field().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, bubbles: true })),
      () => host.querySelector<HTMLElement>("button")!,
      () => host.querySelector("button"),
    ],
  ])("%s", (_what, sendIt, focusDuring, focusedAfter) => {
    act(() => root.render(streaming(false)));
    field().focus();
    type("Hello");
    act(sendIt);
    // The browser takes the focus from a field that becomes disabled.
    if (document.activeElement === field()) field().blur();
    act(() => root.render(streaming(true)));
    focusDuring?.().focus();
    act(() => root.render(streaming(false)));
    if (focusedAfter) expect(document.activeElement).toBe(focusedAfter());
    else expect(document.activeElement).not.toBe(field());
  });
});

describe("PromptBox send", () => {
  const render = (
    props: { sendDisabled: boolean; isStreaming?: boolean },
    onSend = vi.fn(),
    onSendBlocked = vi.fn(),
  ) => {
    act(() =>
      root.render(
        <PromptBox
          onSend={onSend}
          onSendBlocked={onSendBlocked}
          onCancel={() => {}}
          isStreaming={props.isStreaming ?? false}
          sendDisabled={props.sendDisabled}
          toolbar={null}
        />,
      ),
    );
    return { onSend, onSendBlocked };
  };
  const pressSend = () =>
    act(
      () =>
        void host
          .querySelector("textarea")!
          .dispatchEvent(
            new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, bubbles: true, cancelable: true }),
          ),
    );

  it("tells why nothing is sent while sending is off, and keeps the text", () => {
    const { onSend, onSendBlocked } = render({ sendDisabled: true });
    type("hello");
    pressSend();
    expect(onSend).not.toHaveBeenCalled();
    expect(onSendBlocked).toHaveBeenCalledTimes(1);
    expect(host.querySelector("textarea")!.value).toBe("hello");
    type("   ");
    pressSend();
    expect(onSendBlocked).toHaveBeenCalledTimes(1);
  });
});

describe("PromptBox text kept", () => {
  const send = () => act(() => host.querySelector<HTMLButtonElement>('button[aria-label="Send"]')!.click());
  const field = () => host.querySelector("textarea")!;

  it("gives a message back to the box when its send fails, unless the user typed anew", async () => {
    let fail: (error: Error) => void = () => {};
    const onSend = vi.fn(() => new Promise<void>((_resolve, reject) => (fail = reject)));
    act(() => root.render(<PromptBox onSend={onSend} onCancel={() => {}} isStreaming={false} toolbar={null} />));
    type("  first try ");
    send();
    expect(onSend).toHaveBeenCalledWith("first try");
    expect(field().value).toBe("");
    await act(async () => fail(new Error("not saved")));
    expect(field().value).toBe("  first try ");

    send();
    type("something else");
    await act(async () => fail(new Error("not saved")));
    expect(field().value).toBe("something else");
  });

  it("shows the text left unsent last time and keeps what is typed", async () => {
    const saved: string[] = [];
    const draft = { load: () => Promise.resolve("left from last time"), save: (text: string) => void saved.push(text) };
    await act(async () =>
      root.render(<PromptBox onSend={() => {}} onCancel={() => {}} isStreaming={false} toolbar={null} draft={draft} />),
    );
    expect(field().value).toBe("left from last time");
    type("left from last time, and more");
    expect(saved.at(-1)).toBe("left from last time, and more");
    send();
    expect(saved.at(-1)).toBe("");
  });
});
