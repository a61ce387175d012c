import { memo, useEffect, useState, type ReactElement } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { openUrl } from "@/bridge/opener";
import { safeLink } from "@/screens/Chat/common";

type Highlighter = { highlight(code: string, options: { language: string }): { value: string }; getLanguage(name: string): unknown };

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
    if (!ready) loadHighlighter().then(() => mounted && setReady(true), () => undefined);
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
  // Remote images would leave the machine; the alternative text stands in for them.
  img: ({ alt }) => <span>{alt ?? ""}</span>,
  code: ({ className, children }) => {
    const match = /language-([\w+-]+)/.exec(className ?? "");
    const code = String(children ?? "");
    if (!match && !code.includes("\n")) return <code>{children}</code>;
    return <CodeBlock language={match ? match[1] : null} code={code.replace(/\n$/, "")} />;
  },
};

// Splits at blank lines outside code fences, so finished blocks are not parsed again while text streams in.
export const splitBlocks = (text: string): string[] => {
  const blocks: string[] = [];
  let current: string[] = [];
  let fence: string | null = null;
  for (const line of text.split("\n")) {
    const marker = /^\s*(`{3,}|~{3,})/.exec(line);
    if (marker) {
      if (fence === null) fence = marker[1][0];
      else if (marker[1][0] === fence) fence = null;
    }
    if (fence === null && line.trim() === "" && current.length > 0) {
      blocks.push(current.join("\n"));
      current = [];
      continue;
    }
    current.push(line);
  }
  if (current.length > 0) blocks.push(current.join("\n"));
  return blocks;
};

const remarkPlugins = [remarkGfm];
const urlTransform = (url: string) => safeLink(url) ?? "";

// Parsed blocks are kept across messages and re-mounts (a conversation reloaded after a
// reply renders the same text again); the oldest entries go first.
const parsed = new Map<string, ReactElement>();
const PARSED_LIMIT = 2000;

const parseBlock = (text: string): ReactElement => {
  let element = parsed.get(text);
  if (!element) {
    // The renderer is a plain function of its options, so its output tree can be kept.
    element = ReactMarkdown({ children: text, remarkPlugins, components, urlTransform, skipHtml: true }) as ReactElement;
    if (parsed.size >= PARSED_LIMIT) parsed.delete(parsed.keys().next().value!);
    parsed.set(text, element);
  }
  return element;
};

const Block = memo(({ text }: { text: string }) => parseBlock(text));

export const Markdown = ({ content, streaming = false }: { content: string; streaming?: boolean }) => {
  const blocks = splitBlocks(content);
  return (
    <div className="ui-chat-markdown">
      {blocks.map((block, i) => (
        <div key={i} className={streaming && i === blocks.length - 1 ? "md-fresh" : undefined}>
          <Block text={block} />
        </div>
      ))}
    </div>
  );
};

export default Markdown;
