// How model output becomes React elements: the parser and the renderer's options, and the
// rendering of a syntax tree parsed earlier.
import { useEffect, useState, type ReactElement } from "react";
import ReactMarkdown, { type Components, type Options } from "react-markdown";
import remarkGfm from "remark-gfm";
import remarkParse from "remark-parse";
import { unified, type Processor } from "unified";
import { combineExtensions } from "micromark-util-combine-extensions";
import { gfmFootnote } from "micromark-extension-gfm-footnote";
import { gfmStrikethrough } from "micromark-extension-gfm-strikethrough";
import { gfmTable } from "micromark-extension-gfm-table";
import { gfmTaskListItem } from "micromark-extension-gfm-task-list-item";
import { gfmFootnoteFromMarkdown } from "mdast-util-gfm-footnote";
import { gfmStrikethroughFromMarkdown } from "mdast-util-gfm-strikethrough";
import { gfmTableFromMarkdown } from "mdast-util-gfm-table";
import { gfmTaskListItemFromMarkdown } from "mdast-util-gfm-task-list-item";
import type { Root } from "mdast";
import { openUrl } from "@/bridge/opener";
import { safeLink } from "./safeLink";

type Highlighter = {
  highlight(code: string, options: { language: string }): { value: string };
  getLanguage(name: string): unknown;
};

// The highlighter and its grammars load on the first code block only.
let highlighter: Highlighter | null = null;
let loading: Promise<Highlighter> | null = null;
const loadHighlighter = (): Promise<Highlighter> =>
  (loading ??= import("highlight.js/lib/common").then((m) => (highlighter = m.default as unknown as Highlighter)));

const escapeHtml = (text: string) => text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

const CodeBlock = ({ language, code }: { language: string | null; code: string }) => {
  const [ready, setReady] = useState(highlighter !== null);
  useEffect(() => {
    // A block that is gone by the time the highlighter arrives is left alone.
    let mounted = true;
    if (!ready)
      loadHighlighter().then(
        () => mounted && setReady(true),
        () => undefined,
      );
    return () => {
      mounted = false;
    };
  }, [ready]);
  if (ready && highlighter && language && highlighter.getLanguage(language)) {
    // The highlighter escapes the code; its output holds only span elements with classes.
    const html = highlighter.highlight(code, { language }).value;
    return <code className={`hljs language-${language}`} dangerouslySetInnerHTML={{ __html: html }} />;
  }
  return <code dangerouslySetInnerHTML={{ __html: escapeHtml(code) }} />;
};

const openExternal = (url: string) => {
  openUrl(url).catch((error: unknown) => console.error("[markdown] could not open link", error));
};

const components: Components = {
  a: ({ href, children }) => {
    const url = safeLink(href);
    if (!url) return <span>{children}</span>;
    return (
      <a
        href={url}
        onClick={(e) => {
          e.preventDefault();
          openExternal(url);
        }}
      >
        {children}
      </a>
    );
  },
  // A task list's box says its state in words, as the list item's text is its only other label.
  input: ({ type, checked, disabled }) => (
    <input type={type} checked={checked} disabled={disabled} readOnly aria-label={checked ? "Done" : "Not done"} />
  ),
  // A code block wider than the message scrolls sideways: the keyboard can reach it to scroll it.
  pre: ({ children }) => <pre tabIndex={0}>{children}</pre>,
  // Remote images would leave the machine; the alternative text stands in for them.
  img: ({ alt }) => <span>{alt ?? ""}</span>,
  code: ({ className, children }) => {
    const match = /language-([\w+-]+)/.exec(className ?? "");
    const code = String(children ?? "");
    if (!match && !code.includes("\n")) return <code>{children}</code>;
    return <CodeBlock language={match ? match[1] : null} code={code.replace(/\n$/, "")} />;
  },
  // Wide tables scroll inside the message instead of widening it; the keyboard reaches the box to scroll it.
  table: ({ children }) => (
    <div className="md-table" tabIndex={0}>
      <table>{children}</table>
    </div>
  ),
};

// How model output is rendered: GitHub-flavoured Markdown, raw HTML dropped, only web links.
export const markdownOptions = {
  remarkPlugins: [remarkGfm],
  components,
  urlTransform: (url: string) => safeLink(url) ?? "",
  skipHtml: true,
} satisfies Options;

// The parser the renderer runs (Markdown with GitHub's extensions), on its own, for the syntax
// tree of a text.
const parser = unified().use(remarkParse).use(remarkGfm).freeze();

// GitHub's extensions without the literal links ("www.", "http://" and e-mail addresses found in
// plain text), which cost more than all the rest of the parse together: they are tried at every
// word. A text they cannot find anything in parses alike without them.
function remarkGfmWithoutLiteralLinks(this: Processor) {
  const data = this.data();
  (data.micromarkExtensions ??= []).push(
    combineExtensions([gfmFootnote(), gfmStrikethrough(), gfmTable(), gfmTaskListItem()]),
  );
  (data.fromMarkdownExtensions ??= []).push([
    gfmFootnoteFromMarkdown(),
    gfmStrikethroughFromMarkdown(),
    gfmTableFromMarkdown(),
    gfmTaskListItemFromMarkdown(),
  ]);
}
const parserWithoutLiteralLinks = unified().use(remarkParse).use(remarkGfmWithoutLiteralLinks).freeze();

// Every literal link holds "www", "http" or "@", in any case; a character reference ("&#64;") is
// the only way the text the links are looked for in can hold one the source does not.
const mayHoldLiteralLink = /[@&]|www|http/i;

export const parseTree = (text: string): Root => {
  const chosen = mayHoldLiteralLink.test(text) ? parser : parserWithoutLiteralLinks;
  return chosen.runSync(chosen.parse(text)) as Root;
};

// Renders a tree parsed earlier, as the renderer would render the text it came from.
export const renderTree = (tree: Root): ReactElement => {
  const prebuilt = () => (): Root => tree;
  return ReactMarkdown({ ...markdownOptions, children: "", remarkPlugins: [prebuilt] }) as ReactElement;
};
