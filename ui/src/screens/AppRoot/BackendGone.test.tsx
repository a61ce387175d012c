import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ViewMessage } from "@/stores/chatStore";
import { BackendGone } from "./BackendGone";
import { mountRoot, unmountRoot, type Root } from "@/test/render";

let host: HTMLDivElement;
let root: Root;

beforeEach(() => {
  ({ host, root } = mountRoot());
});

afterEach(async () => {
  await unmountRoot({ host, root });
});

describe("the app has stopped", () => {
  const messages: ViewMessage[] = [{ id: "q", role: "user", content: "Explain the build" }];

  it.each<[string, ViewMessage[], string]>([
    ["with a conversation and a draft", messages, "And the tests?"],
    ["with nothing open", [], ""],
  ])("%s: the focus is on the notice, and what was shown stays beside it", (_what, shown, draft) => {
    act(() => root.render(<BackendGone reason="stopped" messages={shown} draft={draft} />));
    const notice = host.querySelector<HTMLElement>('[data-testid="backend-gone"]')!;
    expect(document.activeElement).toBe(notice);
    expect(notice.getAttribute("role")).toBe("alert");
    expect(notice.textContent).toContain("VaxoTrel has stopped");
    if (shown.length > 0)
      expect(host.querySelector("[data-testid=message-list]")?.textContent).toContain("Explain the build");
    const kept = host.querySelector<HTMLTextAreaElement>("textarea");
    expect(kept?.value ?? "").toBe(draft);
    if (kept) expect(kept.readOnly).toBe(true);
  });
});
