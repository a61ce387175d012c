import { act } from "react";
import ReactMarkdown from "react-markdown";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { mountRoot, unmountRoot, type Root } from "@/test/render";
import { Markdown, markdownOptions, markdownStepsSettled } from "./Markdown";

let host: HTMLDivElement;
let root: Root;
let wholeHost: HTMLDivElement;
let wholeRoot: Root;

beforeEach(() => {
  ({ host, root } = mountRoot());
  ({ host: wholeHost, root: wholeRoot } = mountRoot());
});

afterEach(async () => {
  await unmountRoot({ host, root });
  await unmountRoot({ host: wholeHost, root: wholeRoot });
});

// A view's HTML without the boxes of the parts a long message is drawn in.
const unwrapped = (view: Element) => {
  const copy = view.cloneNode(true) as Element;
  for (const part of copy.querySelectorAll(".md-part")) part.replaceWith(...part.childNodes);
  return copy.innerHTML;
};

describe("Markdown of model output", () => {
  it("renders no raw HTML and no links other than web addresses", () => {
    act(() =>
      root.render(
        <Markdown
          content={
            'Hi <img src=x onerror="alert(1)"><script>alert(2)</script>\n\n[bad](javascript:alert(3)) [data](data:text/html,x) [ok](https://example.com/x) ![pic](https://example.com/p.png)'
          }
        />,
      ),
    );
    expect(host.querySelector("img, script")).toBeNull();
    const links = [...host.querySelectorAll("a")].map((a) => a.getAttribute("href"));
    expect(links).toEqual(["https://example.com/x"]);
    expect(host.textContent).toContain("bad");
    expect(host.textContent).toContain("pic");
  });

  // Links found in plain text are looked for only where one can be; each way of writing one must
  // still give the link the whole parse gives.
  it.each([
    ["a web address in capitals", "Go to WWW.Example.com or HTTPS://example.com/x now."],
    ["an e-mail address", "Write to a.b+c@example.org, mailto:x@example.com or xmpp:x@example.com/r."],
    ["characters written as references", "a&#64;example.com, &#119;ww.example.com and h&#116;tp://example.com"],
    ["an escaped dot", "www\\.example.com and www.example\\.com"],
    ["nothing to find", "a.b c_d e-f g+h, w.w.w and h t t p: | a | b |\n|---|---|\n| ~~x~~ | [ ] |"],
  ])("finds the same links in text as the whole parse (%s)", (_name, text) => {
    act(() => wholeRoot.render(<ReactMarkdown {...markdownOptions}>{text}</ReactMarkdown>));
    act(() => root.render(<Markdown content={text} />));
    expect(host.querySelector(".ui-chat-markdown")!.innerHTML).toBe(wholeHost.innerHTML);
  });

  it("keeps a fenced code block whole across blank lines", () => {
    act(() => root.render(<Markdown content={"Before\n\n```python\nx = 1\n\ny = 2\n```\n\nAfter"} />));
    expect(host.querySelectorAll("pre")).toHaveLength(1);
    expect(host.querySelector("pre")!.textContent).toBe("x = 1\n\ny = 2");
  });
});

// Each text is streamed into one view piece by piece, as the chat view feeds a reply, and after
// every piece the view must equal a render of the text so far parsed in one go.
const cases: [string, string][] = [
  [
    "reference links defined after their use",
    'See [the docs][docs] and [home].\n\nMore about [docs] and [Docs][] here.\n\n[docs]: https://example.com/docs "The docs"\n[home]: https://example.com/\n',
  ],
  [
    "the first of two definitions wins",
    "[a]: https://one.example/\n\nUse [a] and ![a].\n\n[a]: https://two.example/\n\n[b]\n\n[b]: https://b.example/\n",
  ],
  [
    "a definition inside a quote",
    "> [q\n> label]: https://example.com/q\n\nUse [Q label].\n\n- [r]: https://example.com/r\n\nand [r].",
  ],
  [
    "a loose list with continuation paragraphs",
    "1. First item\n\n   Its second paragraph.\n\n2. Second item\n   - nested\n\n     nested continuation\n\n   back in the second item\n\nAfter the list.\n",
  ],
  ["a tight list that turns loose", "- a\n- b\n\n- c\n\nText\n\n1. one\n\n1. two\n2. three\n"],
  [
    "fences inside list items",
    "- Step one:\n\n  ```sh\n  make\n\n  make test\n  ```\n\n- Step two\n\n  ~~~\n  ```\n\n  ```\n  ~~~\n\nDone.",
  ],
  [
    "tables",
    "Intro\n| Name | Value |\n| :--- | ---: |\n| a | 1 |\n| b | ~~2~~ |\n\n| x |\n| - |\n\nText after.\n\n| not | a table |\nplain",
  ],
  ["nested quotes", "> outer\n>\n> > inner\n> > more\n>\n> back out\nlazy line\n\n> > deep\n\nplain"],
  ["task lists and strikethrough", "- [x] done\n- [ ] open ~~old~~ new\n\n  1. [ ] nested task\n\n~one~ and ~~two~~"],
  [
    "headings, breaks and indented code",
    "Title\n=====\n\nSub\n---\n\n***\n\n    code\n\n    more code\n\n# Done #\npara",
  ],
  ["skipped raw HTML", "<div>\n\ninside\n\n</div>\n\n<!-- a\n\ncomment -->\n\nafter <b>bold</b>"],
  [
    "footnotes",
    "Text[^n] and again[^n], then [^m].\n\n[^n]: The note.\n\n    Its second paragraph.\n\nAfter.\n\n[^m]: Another.",
  ],
  ["Windows line endings", "Use [x].\r\n\r\n- a\r\n\r\n  b\r\n\r\n[x]: https://example.com/x\r\n\r\nend"],
  [
    "paragraphs streamed line by line",
    Array.from(
      { length: 5 },
      (_, i) => `Paragraph ${i} with **bold**, \`code\` and a https://example.com/${i} link.`,
    ).join("\n\n"),
  ],
];

describe("Markdown streamed piece by piece", () => {
  // Every prefix of every case is rendered twice, which takes a few seconds on a busy machine.
  it.each(cases)(
    "equals the whole-text render after every piece (%s)",
    (_name, text) => {
      const whole = (prefix: string) => {
        act(() => wholeRoot.render(<ReactMarkdown {...markdownOptions}>{prefix}</ReactMarkdown>));
        return wholeHost.innerHTML;
      };
      const streamed = (prefix: string, streaming: boolean) => {
        act(() => root.render(<Markdown content={prefix} streaming={streaming} />));
        return host.querySelector(".ui-chat-markdown")!.innerHTML;
      };
      for (const step of [1, 4, 11]) {
        act(() => root.render(<Markdown content="" streaming />));
        for (let end = step; ; end += step) {
          const prefix = text.slice(0, Math.min(end, text.length));
          expect(streamed(prefix, true), `after ${JSON.stringify(prefix)}`).toBe(whole(prefix));
          if (end >= text.length) break;
        }
        expect(streamed(text, false)).toBe(whole(text));
      }
    },
    60000,
  );
});

describe("Markdown of a long streamed reply", () => {
  // Blocks of every kind, a reference used long before its definition, and blocks that draw
  // nothing (definitions) where a part begins.
  const reply = [
    "The start.",
    ...Array.from({ length: 300 }, (_, i) =>
      i === 10
        ? "Uses [the ref] early."
        : i % 50 === 49
          ? `[d${i}]: https://example.com/${i}`
          : [`Paragraph ${i} of the reply.`, `- item ${i}\n- next`, "```sh\nmake\n\nmake test\n```", `## Head ${i}`][
              i % 4
            ],
    ),
    "[the ref]: https://example.com/ref",
    "The end.",
  ].join("\n\n");
  it("is drawn in parts that hold exactly the whole-text render", async () => {
    act(() => root.render(<Markdown content={"```sh\nmake test\n```"} />));
    await act(() => import("highlight.js/lib/common"));
    act(() => root.render(<Markdown key="reply" content="" streaming />));
    const view = () => host.querySelector(".ui-chat-markdown")!;
    const pieces = reply.match(/[^]{1,700}/g)!;
    for (let end = 1; end <= pieces.length; end++) {
      const prefix = pieces.slice(0, end).join("");
      act(() => root.render(<Markdown key="reply" content={prefix} streaming />));
      if (end % 5 !== 0 && end !== pieces.length) continue;
      act(() => wholeRoot.render(<ReactMarkdown {...markdownOptions}>{prefix}</ReactMarkdown>));
      expect(unwrapped(view()), `after ${prefix.length} characters`).toBe(wholeHost.innerHTML);
    }
    act(() => root.render(<Markdown key="reply" content={reply} />));
    expect(unwrapped(view())).toBe(wholeHost.innerHTML);
    // The reference defined at the end is a link in the first part too.
    expect(view().querySelector(".md-part a")?.getAttribute("href")).toBe("https://example.com/ref");
    expect(view().querySelectorAll(".md-part").length).toBeGreaterThan(3);
  }, 60000);
});

describe("Markdown of a long finished message", () => {
  // The cases above, one after another with a heading between them, make one long reply.
  const joined = (list: typeof cases) => list.map(([name, text]) => `## ${name}\n\n${text}`).join("\n\n---\n\n");
  const withoutFootnotes = cases.filter(([name]) => name !== "footnotes");

  // A reply of the kinds a long coding answer holds.
  const answer = Array.from({ length: 120 }, (_, i) =>
    [
      `## Step ${i}`,
      `The module **src/m_${i}.ts** keeps \`state\` per line; see [the notes](https://example.com/${i}).`,
      "- one\n- two\n  - nested",
      "```ts\nconst x = 1;\n\nconsole.log(x);\n```",
      "| a | b |\n|---|---:|\n| 1 | 2 |",
      "> quoted\n\n1. read\n2. write",
    ].join("\n\n"),
  ).join("\n\n");
  const firstColumnInFence = (indent: string) =>
    `Intro\n\n${indent}\`\`\`\n` +
    "code\n\nFirst column, still code.\n\n".repeat(300) +
    `${indent}\`\`\`\n\nAfter the block.`;

  // `inSteps`: whether it can be drawn in more than one step (footnotes are numbered across the
  // whole message, and one block is drawn whole).
  it.each([
    ["the cases above", joined(withoutFootnotes).repeat(6), true],
    ["the cases above with footnotes", joined(cases).repeat(6), false],
    ["a long coding answer", answer, true],
    [
      "one fenced block longer than the slices",
      "Intro\n\n```ts\n" + "const x = 1;\n\n".repeat(1500) + "```\n\nAfter the block.",
      false,
    ],
    ["a fence holding first-column lines after blank lines", firstColumnInFence(""), false],
    ["an indented fence holding first-column lines", firstColumnInFence(" "), false],
    [
      "an HTML comment across blank lines",
      "Intro\n\n<!--\n\n" + "First column, still a comment.\n\n".repeat(300) + "-->\n\nAfter.",
      false,
    ],
  ])(
    "is drawn from its end up, each step a part of the whole-text render (%s)",
    async (_name, text, inSteps) => {
      // Code blocks are highlighted once the highlighter is loaded; load it first, so every step
      // draws its code as the end result does.
      act(() => root.render(<Markdown content={"```sh\nmake test\n```"} />));
      await act(() => import("highlight.js/lib/common"));
      expect(host.querySelector(".hljs")).not.toBeNull();
      act(() => wholeRoot.render(<ReactMarkdown {...markdownOptions}>{text}</ReactMarkdown>));
      act(() => root.render(<Markdown key="long" content={text} />));
      const view = () => host.querySelector(".ui-chat-markdown")!;
      expect(view().hasAttribute("data-pending-blocks")).toBe(true);
      expect(view().textContent).toBe("");
      // What each commit of the view shows.
      const drawn: string[] = [];
      const observer = new MutationObserver(() => drawn.push(unwrapped(view())));
      observer.observe(host, { subtree: true, childList: true, characterData: true });
      while (view().hasAttribute("data-pending-blocks")) await act(() => markdownStepsSettled());
      observer.disconnect();
      const whole = wholeHost.innerHTML;
      expect(unwrapped(view())).toBe(whole);
      // Every step showed the end of the message as it is finally drawn.
      for (const shown of drawn) expect(whole.endsWith(shown.replace(/^\n/, ""))).toBe(true);
      if (inSteps) {
        expect(view().querySelector(".md-part")).not.toBeNull();
        expect(drawn.length).toBeGreaterThan(2);
        expect(drawn[0].length).toBeLessThan(whole.length / 3);
      }
    },
    60000,
  );
});
