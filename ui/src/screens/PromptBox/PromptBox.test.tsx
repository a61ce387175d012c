import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { SlashSkill } from "./common";
import { PromptBox } from "./PromptBox";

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

const review: SlashSkill = { name: "review", description: "Review the change" };
const box = (skills: SlashSkill[]) => <PromptBox onSend={() => {}} onCancel={() => {}} isStreaming={false} skills={skills} toolbar={null} />;

const type = (value: string) => {
  const field = host.querySelector("textarea")!;
  const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
  act(() => {
    setValue.call(field, value);
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
};

const menuNames = () => [...host.querySelectorAll('[role="listbox"][aria-label="Skills"] [role="option"]')].map((o) => o.textContent);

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
