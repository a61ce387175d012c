import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Markdown } from "@/components/Markdown";
import { PermissionPrompt, type PermissionChoice } from "./ChatView";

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

describe("PermissionPrompt keys", () => {
  it.each<[KeyboardEventInit, PermissionChoice]>([
    [{ key: "Enter" }, "allow"],
    [{ key: "Enter", ctrlKey: true }, "always_allow"],
    [{ key: "Escape" }, "deny"],
  ])("%o decides %s", (init, decision) => {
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
