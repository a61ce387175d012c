import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ViewMessage } from "@/stores/chatStore";
import { ChatView } from "./ChatView";
import { WINDOW_PAGE } from "./MessageList";
import { PermissionPrompt, type PermissionChoice } from "./PermissionPrompt";
import { ToolCallCard } from "./ToolCallCard";
import { mountRoot, unmountRoot, type Root } from "@/test/render";

let host: HTMLDivElement;
let root: Root;

beforeEach(() => {
  ({ host, root } = mountRoot());
});

afterEach(async () => {
  await unmountRoot({ host, root });
});

describe("MessageList window", () => {
  const messages = (n: number, tag = "Question"): ViewMessage[] =>
    Array.from({ length: n }, (_, i) => ({ id: `${tag}-${i}`, role: "user" as const, content: `${tag} ${i}.` }));
  const view = (list: ViewMessage[]) => (
    <ChatView
      messages={list}
      isStreaming={false}
      sendDisabled={false}
      pendingPermission={null}
      error={null}
      skills={[]}
      toolbar={null}
      onSend={() => {}}
      onCancel={() => {}}
      onPermissionDecision={() => {}}
      onDismissError={() => {}}
    />
  );
  const drawn = () =>
    [...host.querySelectorAll("[data-testid=message-list] .whitespace-pre-wrap")].map((el) => el.textContent);

  beforeEach(() => {
    // A list whose content overflows its view by far, as a long conversation does.
    vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.dataset.testid === "message-list" ? 20000 : 0;
    });
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(600);
    Element.prototype.scrollIntoView = vi.fn();
  });
  afterEach(() => vi.restoreAllMocks());

  it("draws the last page, adds older pages near the top, and starts again for another conversation", () => {
    act(() => root.render(view(messages(200))));
    expect(drawn()).toHaveLength(WINDOW_PAGE);
    expect(drawn().at(-1)).toBe("Question 199.");
    expect(drawn()[0]).toBe(`Question ${200 - WINDOW_PAGE}.`);

    const list = host.querySelector<HTMLElement>("[data-testid=message-list]")!;
    list.scrollTop = 10000;
    act(() => void list.dispatchEvent(new Event("scroll")));
    expect(drawn()).toHaveLength(WINDOW_PAGE);
    list.scrollTop = 0;
    act(() => void list.dispatchEvent(new Event("scroll")));
    expect(drawn()).toHaveLength(2 * WINDOW_PAGE);

    act(() => root.render(view(messages(150, "Other"))));
    expect(drawn()).toHaveLength(WINDOW_PAGE);
    expect(drawn().at(-1)).toBe("Other 149.");
  });
});

describe("MessageList follows the end", () => {
  let contentHeight = 2000;
  const VIEW = 600;
  const jumps = vi.fn();
  const list = () => host.querySelector<HTMLElement>("[data-testid=message-list]")!;
  const chat = (n: number, extra: { isStreaming?: boolean; permission?: boolean } = {}) => (
    <ChatView
      messages={Array.from({ length: n }, (_, i) => ({
        id: `m${i}`,
        role: i % 2 ? ("assistant" as const) : ("user" as const),
        content: `Message ${i}`,
      }))}
      isStreaming={extra.isStreaming ?? false}
      sendDisabled={false}
      pendingPermission={
        extra.permission
          ? { toolCall: { id: "call_1", name: "bash", input: { command: "ls" } }, resolve: () => {} }
          : null
      }
      error={null}
      skills={[]}
      toolbar={null}
      onSend={() => {}}
      onCancel={() => {}}
      onPermissionDecision={() => {}}
      onDismissError={() => {}}
    />
  );
  // A scroll event at `top`, reported as the browser does after the list moved.
  const scrollTo = (top: number) => {
    list().scrollTop = top;
    act(() => void list().dispatchEvent(new Event("scroll")));
  };

  beforeEach(() => {
    contentHeight = 2000;
    vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.dataset.testid === "message-list" ? contentHeight : 0;
    });
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(VIEW);
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((frame) => {
      frame(0);
      return 0;
    });
    jumps.mockReset();
    Element.prototype.scrollIntoView = jumps;
    act(() => root.render(chat(10)));
    // At the end of the list, as after opening the conversation.
    scrollTo(contentHeight - VIEW);
    jumps.mockReset();
  });
  afterEach(() => vi.restoreAllMocks());

  // Only a scroll the user makes upwards, by more than 80 px, stops the list from following.
  it.each<[string, () => void, number, boolean]>([
    ["content grew below the view, no input", () => {}, 1400, true],
    ["content shrank above and grew below, no input", () => {}, 1234, true],
    [
      "a wheel turn, then content grew below",
      () => void list().dispatchEvent(new WheelEvent("wheel", { bubbles: true })),
      1400,
      true,
    ],
    [
      "a wheel turn upwards",
      () => void list().dispatchEvent(new WheelEvent("wheel", { deltaY: -300, bubbles: true })),
      1234,
      false,
    ],
    [
      "Page Up on the page",
      () => void document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "PageUp", bubbles: true })),
      1234,
      false,
    ],
    [
      "the scroll bar dragged upwards",
      () => void list().dispatchEvent(new Event("pointerdown", { bubbles: true })),
      1234,
      false,
    ],
    [
      "a click on a message's button, then content shrank above and grew below",
      () => {
        // Stands in for a button inside a message (a tool card's toggle, the prompt's "Allow").
        const button = list().firstElementChild!.appendChild(document.createElement("button"));
        button.dispatchEvent(new Event("pointerdown", { bubbles: true }));
        window.dispatchEvent(new Event("pointerup"));
      },
      1234,
      true,
    ],
    [
      "a swipe on a touch screen",
      () => void list().dispatchEvent(new Event("touchmove", { bubbles: true })),
      1234,
      false,
    ],
  ])("%s", (_what, input, top, follows) => {
    contentHeight = 2166;
    act(input);
    scrollTo(top);
    act(() => root.render(chat(11)));
    expect(jumps).toHaveBeenCalledTimes(follows ? 1 : 0);

    // A new reply, and a permission prompt, always bring the end back into view.
    jumps.mockReset();
    act(() => root.render(chat(12, { isStreaming: true })));
    expect(jumps).toHaveBeenCalled();
    act(() => void window.dispatchEvent(new Event("pointerup")));
    act(() => void list().dispatchEvent(new WheelEvent("wheel", { deltaY: -300, bubbles: true })));
    scrollTo(100);
    jumps.mockReset();
    act(() => root.render(chat(12, { isStreaming: true, permission: true })));
    expect(jumps).toHaveBeenCalled();
  });
});

describe("PermissionPrompt keys", () => {
  afterEach(() => vi.restoreAllMocks());
  const show = () => {
    const onDecision = vi.fn();
    act(() =>
      root.render(
        <PermissionPrompt
          toolCall={{ id: "1", name: "bash", input: { command: "rm -rf build" } }}
          onDecision={onDecision}
        />,
      ),
    );
    return onDecision;
  };
  const press = (target: EventTarget, init: KeyboardEventInit) => {
    const event = new KeyboardEvent("keydown", { ...init, bubbles: true, cancelable: true });
    act(() => void target.dispatchEvent(event));
    return event;
  };

  it.each<[string, KeyboardEventInit, PermissionChoice]>([
    ["Linux x86_64", { key: "Enter" }, "allow"],
    ["MacIntel", { key: "Enter" }, "allow"],
    ["Linux x86_64", { key: "Enter", ctrlKey: true }, "always_allow"],
    ["Linux x86_64", { key: "Enter", metaKey: true }, "always_allow"],
    ["MacIntel", { key: "Enter", metaKey: true }, "always_allow"],
    ["MacIntel", { key: "Enter", ctrlKey: true }, "always_allow"],
    ["Linux x86_64", { key: "Escape" }, "deny"],
  ])("on %s, %o on the window decides %s", (platform, init, decision) => {
    vi.spyOn(navigator, "platform", "get").mockReturnValue(platform);
    const onDecision = show();
    expect(host.textContent).toContain("Runs command");
    expect(host.textContent).toContain("rm -rf build");
    const event = press(window, init);
    expect(onDecision.mock.calls).toEqual([[decision]]);
    expect(event.defaultPrevented).toBe(true);
  });

  it("takes the focus on Allow when it appears", () => {
    show();
    expect(document.activeElement?.textContent).toBe("Allow");
  });

  // Where the focus is decides who answers a key: the prompt's own buttons say what they do, a
  // field or an open dialog keeps the key to itself.
  const field = () => {
    const input = document.createElement("input");
    document.body.appendChild(input);
    return input;
  };
  const dialog = () => {
    const panel = document.createElement("div");
    panel.setAttribute("role", "dialog");
    panel.tabIndex = -1;
    document.body.appendChild(panel);
    return panel;
  };
  const button = (name: string) => () =>
    [...host.querySelectorAll("button")].find((b) => b.textContent === name) as HTMLElement;
  it.each<
    [string, () => HTMLElement | null, [PermissionChoice | null, PermissionChoice | null, PermissionChoice | null]]
  >([
    ["the page", () => null, ["allow", "always_allow", "deny"]],
    ["Deny", button("Deny"), ["deny", "deny", "deny"]],
    ["Always", button("Always"), ["always_allow", "always_allow", "deny"]],
    ["Allow", button("Allow"), ["allow", "always_allow", "deny"]],
    ["a field", field, [null, null, null]],
    ["an open dialog", dialog, [null, null, null]],
  ])("with the focus on %s, Enter, Control+Enter and Escape decide as its own", (_where, focus, decisions) => {
    const keys: KeyboardEventInit[] = [{ key: "Enter" }, { key: "Enter", ctrlKey: true }, { key: "Escape" }];
    keys.forEach((init, i) => {
      const onDecision = show();
      const target = focus();
      if (target) target.focus();
      else (document.activeElement as HTMLElement | null)?.blur();
      press(target ?? document.body, init);
      expect(onDecision.mock.calls, JSON.stringify(init)).toEqual(decisions[i] ? [[decisions[i]]] : []);
      if (target && !host.contains(target)) target.remove();
      act(() => root.render(null));
    });
  });
});

describe("PermissionPrompt shows the whole call", () => {
  const LONG = `echo building ${"-".repeat(400)} ; touch HIDDEN`;
  it.each<[string, Record<string, unknown>, string, string[]]>([
    ["bash", { command: LONG }, LONG, ["Deny", "Always", "Allow"]],
    [
      "read_file",
      { path: `/home/a/${"deep/".repeat(80)}secret.txt` },
      `/home/a/${"deep/".repeat(80)}secret.txt`,
      ["Deny", "Always", "Allow"],
    ],
    [
      "web_fetch",
      { url: "https://Docs.Example.com/a?q=token" },
      '{"url":"https://Docs.Example.com/a?q=token"}',
      ["Deny", "Always for this host", "Allow once"],
    ],
  ])("%s: all of it is in the prompt, wrapped rather than cut", (name, input, shown, buttons) => {
    act(() => root.render(<PermissionPrompt toolCall={{ id: "1", name, input }} onDecision={() => {}} />));
    const detail = host.querySelector('[data-testid="permission-detail"]')!;
    expect(detail.textContent).toBe(shown);
    expect(detail.className).not.toContain("truncate");
    expect(detail.className).toContain("whitespace-pre-wrap");
    expect([...host.querySelectorAll("button")].map((b) => b.textContent)).toEqual(buttons);
    if (name === "web_fetch") expect(host.textContent).toContain("Sends to docs.example.com");
  });
});

describe("toggles", () => {
  it("tell assistive tools whether the tool card, the activity list and the reasoning are open", async () => {
    const { ThinkingBlock } = await import("./AssistantMessage");
    const messages: ViewMessage[] = [
      { id: "u", role: "user", content: "list" },
      {
        id: "a",
        role: "assistant",
        content: "Done.",
        toolCalls: [{ id: "t1", name: "bash", input: { command: "ls" }, status: "completed", result: "a.txt" }],
      },
    ];
    act(() =>
      root.render(
        <>
          <ThinkingBlock reasoning="Look first." streaming={false} />
          <ChatView
            messages={messages}
            isStreaming={false}
            sendDisabled={false}
            pendingPermission={null}
            error={null}
            skills={[]}
            toolbar={null}
            onSend={() => {}}
            onCancel={() => {}}
            onPermissionDecision={() => {}}
            onDismissError={() => {}}
          />
        </>,
      ),
    );
    const toggle = (text: RegExp) => [...host.querySelectorAll("button")].find((b) => text.test(b.textContent ?? ""))!;
    for (const text of [/^\$ ls/, /^Activity/, /^Thinking/]) {
      expect(toggle(text).getAttribute("aria-expanded")).toBe("false");
      act(() => toggle(text).click());
      expect(toggle(text).getAttribute("aria-expanded")).toBe("true");
    }
    expect(host.textContent).toContain("a.txt");
    expect(host.textContent).toContain("Look first.");
    // The open card keeps the call's input beside its result.
    expect(host.querySelector('[aria-label="Call input"]')?.textContent).toBe("ls");
  });
});

describe("tool output card", () => {
  const card = (result: string) =>
    act(() =>
      root.render(
        <ToolCallCard call={{ id: "t1", name: "bash", input: { command: "seq" }, status: "completed", result }} />,
      ),
    );
  const open = () => act(() => host.querySelector<HTMLButtonElement>("[aria-expanded]")!.click());

  it("draws a short output whole, and of a long one only the lines in its box, ending where the output ends", () => {
    card("a\nb\nc");
    open();
    // The call's input is drawn above its output.
    expect([...host.querySelectorAll("pre")].map((pre) => pre.textContent)).toEqual(["seq", "a\nb\nc"]);

    const lines = Array.from({ length: 20000 }, (_, i) => String(i + 1));
    card(lines.join("\n"));
    const box = host.querySelector<HTMLElement>("[data-testid=tool-output]")!;
    expect(box.textContent!.startsWith("1\n2\n3\n")).toBe(true);
    expect(box.textContent!.length).toBeLessThan(2000);
    // Scrolled to its end: the last lines are drawn.
    act(() => {
      box.scrollTop = 20000 * 16 - 300;
      box.dispatchEvent(new Event("scroll"));
    });
    expect(box.textContent!.endsWith("\n19999\n20000")).toBe(true);
  });
});

describe("tool calls in the view", () => {
  const view = (calls: NonNullable<ViewMessage["toolCalls"]>) => (
    <ChatView
      messages={[
        { id: "u", role: "user", content: "Run it" },
        { id: "a", role: "assistant", content: "", toolCalls: calls },
      ]}
      isStreaming
      sendDisabled={false}
      pendingPermission={null}
      error={null}
      skills={[]}
      toolbar={null}
      onSend={() => {}}
      onCancel={() => {}}
      onPermissionDecision={() => {}}
      onDismissError={() => {}}
    />
  );
  const call = (id: string, status: "pending" | "executing" | "completed" | "failed" | "stopped" | "not_run") => ({
    id,
    name: "bash",
    input: { command: `step ${id}` },
    status,
  });

  it("counts only the calls that ran, and a stopped or refused call's card says so", () => {
    Element.prototype.scrollIntoView = vi.fn();
    act(() =>
      root.render(view([call("1", "completed"), call("2", "stopped"), call("3", "pending"), call("4", "not_run")])),
    );
    const header = [...host.querySelectorAll("button")].find((b) => b.textContent?.startsWith("Activity"));
    expect(header?.textContent).toBe("Activity (2 tools executed)");
    const cards = [...host.querySelectorAll("[data-testid=tool-call-card]")];
    expect(cards.map((c) => c.textContent?.includes("Stopped"))).toEqual([false, true, false, false]);
    expect(cards.map((c) => c.textContent?.includes("Not run"))).toEqual([false, false, false, true]);
    expect(cards[1].querySelector("[aria-label=executing]")).toBeNull();
  });
});
