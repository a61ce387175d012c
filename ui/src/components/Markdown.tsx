import { Fragment, memo, useEffect, useRef, useState, type ReactElement, type ReactNode } from "react";
import ReactMarkdown, { type Components, type Options } from "react-markdown";
import remarkGfm from "remark-gfm";
import type { Definition, Nodes, Root, RootContent } from "mdast";
import { openUrl } from "@/bridge/opener";
import { safeLink } from "@/screens/Chat/common";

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
  // Remote images would leave the machine; the alternative text stands in for them.
  img: ({ alt }) => <span>{alt ?? ""}</span>,
  code: ({ className, children }) => {
    const match = /language-([\w+-]+)/.exec(className ?? "");
    const code = String(children ?? "");
    if (!match && !code.includes("\n")) return <code>{children}</code>;
    return <CodeBlock language={match ? match[1] : null} code={code.replace(/\n$/, "")} />;
  },
  // Wide tables scroll inside the message instead of widening it.
  table: ({ children }) => (
    <div className="md-table">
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

// The syntax tree the renderer itself builds for a text, taken from its own parser.
const parseTree = (text: string): Root => {
  let tree: Root | null = null;
  const capture =
    () =>
    (parsed: Root): Root => {
      tree = parsed;
      return { type: "root", children: [] };
    };
  ReactMarkdown({ children: text, remarkPlugins: [remarkGfm, capture] });
  return tree!;
};

// Renders a tree parsed earlier, as the renderer would render the text it came from.
const renderTree = (tree: Root): ReactElement => {
  const prebuilt = () => (): Root => tree;
  return ReactMarkdown({ ...markdownOptions, children: "", remarkPlugins: [prebuilt] }) as ReactElement;
};

const visit = (node: Nodes, found: (node: Nodes) => void) => {
  found(node);
  if ("children" in node) for (const child of node.children) visit(child, found);
};

// A run of top-level blocks of a message. Reference definitions anywhere in the message decide
// how brackets in every block parse and render, so a block holding a bracket is parsed and
// rendered with the message's definitions in hand, and again when they change.
interface Segment {
  start: number;
  source: string;
  nodes: RootContent[];
  // Only a source holding "[" can hold a reference or definition.
  brackets: boolean;
  // The definitions the nodes were parsed with (see contextOf).
  context: string;
  definitions: Definition[];
  footnotes: boolean;
  element?: ReactElement;
  entry?: { first: boolean; node: ReactElement };
}

interface Layout {
  text: string;
  segments: Segment[];
  // Segments before this index cannot change any more as text is added, save through definitions.
  frozen: number;
  definitions: Definition[];
  context: string;
}

const contextOf = (definitions: Definition[]) =>
  definitions.map((d) => JSON.stringify([d.identifier, d.url, d.title ?? null])).join("\n");

// First definition of an identifier wins, as in the parser.
const uniqueDefinitions = (lists: Definition[][]): Definition[] => {
  const seen = new Set<string>();
  const out: Definition[] = [];
  for (const list of lists) {
    for (const d of list) {
      if (seen.has(d.identifier)) continue;
      seen.add(d.identifier);
      out.push(d);
    }
  }
  return out;
};

// Parses `source` as if `definitions` stood elsewhere in the same message. The definitions go
// first as stand-ins ahead of a blank line, which leaves the block structure of `source` alone;
// only their labels matter to the parser, the real ones are used for rendering. Gives the nodes
// of `source` and how far their positions are shifted by the stand-ins.
const parseWith = (definitions: Definition[], source: string): { nodes: RootContent[]; shift: number } => {
  const preamble = definitions.length
    ? definitions.map((d) => `[${d.label ?? d.identifier}]: x`).join("\n") + "\n\n"
    : "";
  const nodes = parseTree(preamble + source).children;
  return {
    nodes: preamble ? nodes.filter((n) => n.position!.start.offset! >= preamble.length) : nodes,
    shift: preamble.length,
  };
};

const blankLine = /^[ \t\r]*$/;

// Cuts the top-level nodes of `source` (starting at `offset` in the message) into segments. A
// cut goes before a node whose line follows a blank line: no paragraph is open there, so the
// parser starts that line exactly as it starts a message, and the segment parses alone the
// same way it parses in the message.
const cut = (source: string, offset: number, { nodes, shift }: ReturnType<typeof parseWith>) => {
  const pieces: { start: number; nodes: RootContent[] }[] = [];
  for (const node of nodes) {
    const at = node.position!.start.offset! - shift;
    const lineStart = source.lastIndexOf("\n", at - 1) + 1;
    const previousStart = source.lastIndexOf("\n", lineStart - 2) + 1;
    const afterBlank = lineStart > 0 && blankLine.test(source.slice(previousStart, lineStart - 1));
    if (pieces.length === 0 || afterBlank) pieces.push({ start: offset + lineStart, nodes: [node] });
    else pieces.at(-1)!.nodes.push(node);
  }
  return pieces;
};

const segmentOf = (text: string, start: number, end: number, nodes: RootContent[], context: string): Segment => {
  const definitions: Definition[] = [];
  let footnotes = false;
  for (const node of nodes)
    visit(node, (n) => {
      if (n.type === "definition") definitions.push(n);
      else if (n.type === "footnoteDefinition") footnotes = true;
    });
  const source = text.slice(start, end);
  return { start, source, nodes, brackets: source.includes("["), context, definitions, footnotes };
};

// The message's segments. While it grows, the segments before the last one or two are kept and
// only the text from there on is parsed again.
const layout = (previous: Layout | null, text: string): Layout => {
  const keep = previous && text.startsWith(previous.text) ? previous.frozen : 0;
  const kept = keep > 0 ? previous!.segments.slice(0, keep) : [];
  const start = keep > 0 ? previous!.segments[keep].start : 0;

  const keptDefinitions = uniqueDefinitions(kept.map((s) => s.definitions));
  const tail = text.slice(start);
  const pieces = cut(tail, start, parseWith(keptDefinitions, tail));
  const fresh = pieces.map((p, i) =>
    segmentOf(text, p.start, i + 1 < pieces.length ? pieces[i + 1].start : text.length, p.nodes, ""),
  );
  // The text parsed now saw the kept definitions and its own, which is all of them.
  const definitions = uniqueDefinitions([keptDefinitions, ...fresh.map((s) => s.definitions)]);
  const context = contextOf(definitions);
  for (const s of fresh) s.context = context;
  const segments = [...kept, ...fresh].map((s) =>
    !s.brackets || s.context === context
      ? s
      : { ...s, nodes: parseWith(definitions, s.source).nodes, context, element: undefined, entry: undefined },
  );

  // The last segment can still grow. So can the one before it while the last one's first line
  // is unfinished and the block it ends with goes on across blank lines (more text can make that
  // line continue the list before it, as "1." does); every other block ended at the blank line.
  let frozen = segments.length - 1;
  const last = segments.at(-1);
  const before = segments.at(-2)?.nodes.at(-1)?.type;
  if (
    last &&
    !last.source.includes("\n") &&
    (before === "list" || before === "code" || before === "footnoteDefinition")
  )
    frozen--;
  return { text, segments, frozen: Math.max(frozen, 0), definitions, context };
};

// Rendered segments are kept across messages and re-mounts (a conversation reloaded after a
// reply renders the same text again); the oldest entries go first. A segment that can still
// change is not kept: each of its states is seen once.
const rendered = new Map<string, ReactElement>();
const RENDERED_LIMIT = 2000;

const renderSegment = (segment: Segment, definitions: Definition[], keep: boolean): ReactElement => {
  if (segment.element) return segment.element;
  const key = segment.brackets ? `${segment.context}\u0000${segment.source}` : segment.source;
  let element = rendered.get(key);
  if (!element) {
    const children = segment.brackets ? [...definitions, ...segment.nodes] : segment.nodes;
    element = renderTree({ type: "root", children });
    if (keep) {
      if (rendered.size >= RENDERED_LIMIT) rendered.delete(rendered.keys().next().value!);
      rendered.set(key, element);
    }
  }
  if (keep) segment.element = element;
  return element;
};

// The renderer puts a line break between the elements of top-level blocks; definitions give none.
const rendersSomething = (segment: Segment) => segment.nodes.some((n) => n.type !== "definition");

// Draws the segments from index `from` on (all of them by default).
const renderLayout = ({ text, segments, frozen, definitions }: Layout, streaming: boolean, from = 0): ReactNode => {
  // Footnotes are numbered and listed across the whole message; such a message is rendered whole.
  if (segments.some((s) => s.footnotes)) return renderTree(parseTree(text));
  const out: ReactNode[] = [];
  segments.forEach((segment, i) => {
    if (i < from || !rendersSomething(segment)) return;
    const keep = !streaming || i < frozen;
    const first = out.length === 0;
    // A kept segment keeps its whole entry too, so the list below it is not compared again.
    if (keep && segment.entry?.first === first) {
      out.push(segment.entry.node);
      return;
    }
    const node = (
      <Fragment key={segment.start}>
        {first ? null : "\n"}
        {renderSegment(segment, definitions, keep)}
      </Fragment>
    );
    if (keep) segment.entry = { first, node };
    out.push(node);
  });
  return out;
};

// The layouts of finished messages, so a message mounted again (scrolled back into view, a
// conversation opened again) is not parsed again.
const finished = new Map<string, Layout>();
const FINISHED_LIMIT = 200;

const keepFinished = (content: string, done: Layout) => {
  if (finished.size >= FINISHED_LIMIT) finished.delete(finished.keys().next().value!);
  finished.set(content, done);
};

const layoutFor = (previous: Layout | null, content: string, streaming: boolean): Layout => {
  if (streaming) return layout(previous, content);
  let found = finished.get(content);
  if (!found) {
    found = layout(previous, content);
    keepFinished(content, found);
  }
  return found;
};

// A long finished message (an opened conversation of long replies) is parsed and drawn in slices
// between frames: the parse goes through growing prefixes of the text, as while it streamed, and
// the blocks are then drawn from the end upwards, where a list opened at its end is looked at.
// What is drawn in the end is the same as drawing the message at once.
const SLICED_FROM = 6000;
// Characters added to the parsed prefix per step (more when the part parsed again is longer).
const PARSE_STEP = 2000;
// Characters of blocks drawn by the first step and by each later one.
const FIRST_DRAW = 3000;
const DRAW_STEP = 6000;
// Main-thread time given to parse steps before the page gets its turn again.
const SLICE_MS = 8;

interface Work {
  order: number;
  // One step; true when this work is done. A step that changes what is drawn ends the slice, so
  // the rendering it causes stays a task of its own.
  step: () => { done: boolean; drew: boolean };
}

const queue: Work[] = [];
let posted = false;
let settledWaiters: (() => void)[] = [];
let workChannel: MessageChannel | null = null;

const runSlice = () => {
  posted = false;
  const until = performance.now() + SLICE_MS;
  while (queue.length > 0 && performance.now() < until) {
    // The message mounted last goes first: the lowest one of an opened list, or older ones the
    // user scrolled up to.
    let next = 0;
    for (let i = 1; i < queue.length; i++) if (queue[i].order > queue[next].order) next = i;
    const work = queue[next];
    const { done, drew } = work.step();
    if (done) queue.splice(queue.indexOf(work), 1);
    if (drew) break;
  }
  if (queue.length > 0) post();
  else {
    const waiters = settledWaiters;
    settledWaiters = [];
    for (const resolve of waiters) resolve();
  }
};

const post = () => {
  if (posted) return;
  posted = true;
  // A message to ourselves runs as the next task, without the clamping of nested timers.
  if (!workChannel) {
    workChannel = new MessageChannel();
    workChannel.port1.onmessage = runSlice;
  }
  workChannel.port2.postMessage(null);
};

const enqueue = (work: Work) => {
  queue.push(work);
  post();
};

const dequeue = (work: Work) => {
  const at = queue.indexOf(work);
  if (at >= 0) queue.splice(at, 1);
};

// Resolves once no step of a long message is waiting (the steps a rendering starts come after).
export const markdownStepsSettled = (): Promise<void> =>
  queue.length === 0 && !posted ? Promise.resolve() : new Promise((resolve) => settledWaiters.push(resolve));

// Where the next parsed prefix ends: after a blank line at least PARSE_STEP characters (or as
// many as are parsed again) further on, so the prefix ends where no block is cut in two.
const nextEnd = (text: string, previous: Layout | null): number => {
  const parsedFrom = previous ? (previous.segments[previous.frozen]?.start ?? previous.text.length) : 0;
  const done = previous ? previous.text.length : 0;
  const at = text.indexOf("\n\n", done + Math.max(PARSE_STEP, done - parsedFrom));
  return at < 0 ? text.length : at + 2;
};

// The first segment drawn once `chars` more characters of blocks above `from` are drawn.
const drawFrom = (segments: Segment[], from: number, chars: number): number => {
  let drawn = 0;
  while (from > 0 && drawn < chars) drawn += segments[--from].source.length;
  return from;
};

let mountedCount = 0;

// Where the end of a long message can be parsed alone, for a first look at it before the whole
// message is parsed: the start of a line after a blank line, beginning in the first column with
// no list marker, so every block before it has ended there. Only taken where nothing before it
// can reach past a blank line or into later blocks: no fence opened off the first column, no
// fence left open, no HTML block of the kinds that run across blank lines, no reference or
// footnote definition. Gives -1 where no such place is found.
const AHEAD_OF_TAIL = /<!--|<\?|<![A-Za-z[]|<(?:script|pre|style|textarea)[\s>/]|\]:/i;
const FENCE = /^( {0,3})(`{3,}|~{3,})(.*)$/;
const tailStart = (text: string, chars: number): number => {
  if (text.includes("[^")) return -1;
  let at = -1;
  for (
    let blank = text.lastIndexOf("\n\n", text.length - chars);
    blank > 0;
    blank = text.lastIndexOf("\n\n", blank - 1)
  ) {
    if (/^[^\s\-*+\d]/.test(text.slice(blank + 2, blank + 3))) {
      at = blank + 2;
      break;
    }
  }
  if (at < 0 || AHEAD_OF_TAIL.test(text.slice(0, at))) return -1;
  let open: { mark: string; length: number } | null = null;
  for (const line of text.slice(0, at).split("\n")) {
    const fence = FENCE.exec(line);
    if (!fence) continue;
    const [, indent, marks, rest] = fence;
    if (open) {
      if (marks[0] === open.mark && marks.length >= open.length && rest.trim() === "") open = null;
    } else if (!(marks[0] === "`" && rest.includes("`"))) {
      // A fence opened off the first column may belong to a list item; that is not told here.
      if (indent !== "") return -1;
      open = { mark: marks[0], length: marks.length };
    }
  }
  return open ? -1 : at;
};

interface Drawn {
  layout: Layout;
  from: number;
  // The message's end parsed alone, shown while the whole message is parsed.
  tail?: boolean;
}

const SlicedMarkdown = ({ content }: { content: string }) => {
  const [order] = useState(() => ++mountedCount);
  const [state, setState] = useState<Drawn | null>(() => {
    const done = finished.get(content);
    return done ? { layout: done, from: 0 } : null;
  });
  // How far the parse has come; kept across the steps that draw.
  const parse = useRef<{ layout: Layout | null; tailAt: number | null }>({ layout: null, tailAt: null });
  useEffect(() => {
    if (state !== null && state.from === 0 && !state.tail) return;
    const progress = parse.current;
    const work: Work = {
      order,
      step: () => {
        if (progress.tailAt === null && state === null) {
          progress.tailAt = tailStart(content, FIRST_DRAW);
          if (progress.tailAt > 0) {
            setState({ layout: layout(null, content.slice(progress.tailAt)), from: 0, tail: true });
            return { done: true, drew: true };
          }
        }
        if (state === null || state.tail) {
          const parsed = (progress.layout = layout(
            progress.layout,
            content.slice(0, nextEnd(content, progress.layout)),
          ));
          if (parsed.text.length < content.length) return { done: false, drew: false };
          keepFinished(content, parsed);
          // The blocks the first look showed stay drawn; their text is the same.
          const tailAt = progress.tailAt ?? -1;
          const shown = tailAt > 0 ? parsed.segments.findIndex((s) => s.start === tailAt) : -1;
          setState({
            layout: parsed,
            from: shown >= 0 ? shown : drawFrom(parsed.segments, parsed.segments.length, FIRST_DRAW),
          });
        } else {
          setState({ layout: state.layout, from: drawFrom(state.layout.segments, state.from, DRAW_STEP) });
        }
        return { done: true, drew: true };
      },
    };
    enqueue(work);
    return () => dequeue(work);
  }, [state, content, order]);
  return (
    <div className="ui-chat-markdown" data-pending-blocks={state === null || state.from > 0 || state.tail || undefined}>
      {state ? renderLayout(state.layout, false, state.from) : null}
    </div>
  );
};

const WholeMarkdown = ({ content, streaming }: { content: string; streaming: boolean }) => {
  const last = useRef<Layout | null>(null);
  const current = layoutFor(last.current, content, streaming);
  last.current = current;
  return (
    <div className="ui-chat-markdown" data-streaming={streaming || undefined}>
      {renderLayout(current, streaming)}
    </div>
  );
};

export const Markdown = memo(({ content, streaming = false }: { content: string; streaming?: boolean }) => {
  // Decided once per mounted message: a reply that streamed here goes on with its own layout.
  const [sliced] = useState(() => !streaming && content.length >= SLICED_FROM && !finished.has(content));
  return sliced ? (
    <SlicedMarkdown key={content} content={content} />
  ) : (
    <WholeMarkdown content={content} streaming={streaming} />
  );
});

export default Markdown;
