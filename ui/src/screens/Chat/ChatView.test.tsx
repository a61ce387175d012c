import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { extendBlocks, Markdown, splitBlocks } from "@/components/Markdown";
import type { ViewMessage } from "@/stores/chatStore";
import { ChatView, PermissionPrompt, WINDOW_PAGE, type PermissionChoice } from "./ChatView";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;

beforeEach(() => {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

describe("Markdown of model output", () => {
  it("renders no raw HTML and no links other than web addresses", () => {
    act(() =>
      root.render(
        <Markdown
          content={'Hi <img src=x onerror="alert(1)"><script>alert(2)</script>\n\n[bad](javascript:alert(3)) [data](data:text/html,x) [ok](https://example.com/x) ![pic](https://example.com/p.png)'}
        />,
      ),
    );
    expect(host.querySelector("img, script")).toBeNull();
    const links = [...host.querySelectorAll("a")].map((a) => a.getAttribute("href"));
    expect(links).toEqual(["https://example.com/x"]);
    expect(host.textContent).toContain("bad");
    expect(host.textContent).toContain("pic");
  });

  it("keeps a fenced code block whole across blank lines", () => {
    act(() => root.render(<Markdown content={"Before\n\n```python\nx = 1\n\ny = 2\n```\n\nAfter"} />));
    expect(host.querySelectorAll("pre")).toHaveLength(1);
    expect(host.querySelector("pre")!.textContent).toBe("x = 1\n\ny = 2");
  });
});

describe("Markdown blocks of a growing message", () => {
  it.each([
    ["paragraphs", "One line.\nTwo lines.\n\nNext paragraph with **bold**.\n\n\nThird after two blank lines."],
    ["a fence holding blank lines", "Intro\n\n```ts\nconst a = 1;\n\nconst b = 2;\n```\n\nAfter the code."],
    ["a tilde fence with a backtick fence inside", "~~~\n```\n\n```\n\n~~~\n\nEnd"],
    ["a blank-looking line that gets text", "Para\n   \n  indented continuation\n\nlast"],
    ["a list", "- a\n- b\n\n1. one\n2. two"],
  ])("split while it grows equals the split of the whole text (%s)", (_name, text) => {
    // Grow by pieces of changing sizes, as a stream delivers them.
    for (const step of [1, 3, 7]) {
      let previous: Parameters<typeof extendBlocks>[0] = null;
      for (let end = 0; end <= text.length; end = Math.min(text.length + 1, end + step)) {
        const prefix = text.slice(0, end);
        const split = extendBlocks(previous, prefix);
        expect(split.blocks).toEqual(splitBlocks(prefix));
        previous = { text: prefix, split };
      }
    }
  });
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
  const drawn = () => [...host.querySelectorAll("[data-testid=message-list] .whitespace-pre-wrap")].map((el) => el.textContent);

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

describe("PermissionPrompt keys", () => {
  afterEach(() => vi.restoreAllMocks());
  it.each<[string, KeyboardEventInit, PermissionChoice]>([
    ["Linux x86_64", { key: "Enter" }, "allow"],
    ["MacIntel", { key: "Enter" }, "allow"],
    ["Linux x86_64", { key: "Enter", ctrlKey: true }, "always_allow"],
    ["Linux x86_64", { key: "Enter", metaKey: true }, "always_allow"],
    ["MacIntel", { key: "Enter", metaKey: true }, "always_allow"],
    ["MacIntel", { key: "Enter", ctrlKey: true }, "always_allow"],
    ["Linux x86_64", { key: "Escape" }, "deny"],
  ])("on %s, %o decides %s", (platform, init, decision) => {
    vi.spyOn(navigator, "platform", "get").mockReturnValue(platform);
    const onDecision = vi.fn();
    act(() => root.render(<PermissionPrompt toolCall={{ id: "1", name: "bash", input: { command: "rm -rf build" } }} onDecision={onDecision} />));
    expect(host.textContent).toContain("Runs command");
    expect(host.textContent).toContain("rm -rf build");
    const event = new KeyboardEvent("keydown", { ...init, cancelable: true });
    act(() => void window.dispatchEvent(event));
    expect(onDecision).toHaveBeenCalledWith(decision);
    expect(event.defaultPrevented).toBe(true);
  });
});
