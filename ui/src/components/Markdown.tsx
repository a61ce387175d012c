import { memo, useEffect, useRef, useState, type ReactElement } from "react";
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

interface BlockSplit {
  blocks: string[];
  // Offset in the text of each block's first line.
  starts: number[];
}

// Splits at blank lines outside code fences, from offset `from` (which must not lie inside a fence),
// so finished blocks are not parsed again while text streams in.
const splitBlocksFrom = (text: string, from: number): BlockSplit => {
  const blocks: string[] = [];
  const starts: number[] = [];
  let current: string[] = [];
  let currentStart = from;
  let fence: string | null = null;
  let offset = from;
  for (const line of text.slice(from).split("\n")) {
    const lineStart = offset;
    offset += line.length + 1;
    const marker = /^\s*(`{3,}|~{3,})/.exec(line);
    if (marker) {
      if (fence === null) fence = marker[1][0];
      else if (marker[1][0] === fence) fence = null;
    }
    if (fence === null && line.trim() === "" && current.length > 0) {
      blocks.push(current.join("\n"));
      starts.push(currentStart);
      current = [];
      continue;
    }
    if (current.length === 0) currentStart = lineStart;
    current.push(line);
  }
  if (current.length > 0) {
    blocks.push(current.join("\n"));
    starts.push(currentStart);
  }
  return { blocks, starts };
};

export const splitBlocks = (text: string): string[] => splitBlocksFrom(text, 0).blocks;

// While a message grows, only its last block can still change (a block before it ended at a
// finished blank line outside a fence), so the split starts again there.
export const extendBlocks = (previous: { text: string; split: BlockSplit } | null, text: string): BlockSplit => {
  if (!previous || previous.split.starts.length === 0 || !text.startsWith(previous.text)) return splitBlocksFrom(text, 0);
  const { blocks, starts } = previous.split;
  const keep = starts.length - 1;
  const rest = splitBlocksFrom(text, starts[keep]);
  return { blocks: [...blocks.slice(0, keep), ...rest.blocks], starts: [...starts.slice(0, keep), ...rest.starts] };
};

const remarkPlugins = [remarkGfm];
const urlTransform = (url: string) => safeLink(url) ?? "";

// Finished blocks are parsed once and kept across messages and re-mounts (a conversation
// reloaded after a reply renders the same text again); the oldest entries go first. The block
// still streaming is not kept: each of its states is seen once.
const parsed = new Map<string, ReactElement>();
const PARSED_LIMIT = 2000;

const parseBlock = (text: string, keep: boolean): ReactElement => {
  let element = parsed.get(text);
  if (!element) {
    // The renderer is a plain function of its options, so its output tree can be kept.
    element = ReactMarkdown({ children: text, remarkPlugins, components, urlTransform, skipHtml: true }) as ReactElement;
    if (keep) {
      if (parsed.size >= PARSED_LIMIT) parsed.delete(parsed.keys().next().value!);
      parsed.set(text, element);
    }
  }
  return element;
};

const Block = memo(({ text, live }: { text: string; live: boolean }) => parseBlock(text, !live));

export const Markdown = memo(({ content, streaming = false }: { content: string; streaming?: boolean }) => {
  const last = useRef<{ text: string; split: BlockSplit } | null>(null);
  const split = extendBlocks(last.current, content);
  last.current = { text: content, split };
  const { blocks } = split;
  return (
    <div className="ui-chat-markdown">
      {blocks.map((block, i) => {
        const live = streaming && i === blocks.length - 1;
        return (
          <div key={i} className={live ? "md-fresh" : undefined}>
            <Block text={block} live={live} />
          </div>
        );
      })}
    </div>
  );
});

export default Markdown;
