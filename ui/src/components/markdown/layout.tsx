// The block layout of a message: its top-level blocks cut into segments that parse alone, kept
// while the message grows, and drawn from caches of rendered segments and finished layouts.
import { Fragment, type ReactElement, type ReactNode } from "react";
import type { Definition, Nodes, RootContent } from "mdast";
import { parseTree, renderTree } from "./render";

const visit = (node: Nodes, found: (node: Nodes) => void) => {
  found(node);
  if ("children" in node) for (const child of node.children) visit(child, found);
};

// A run of top-level blocks of a message. Reference definitions anywhere in the message decide
// how brackets in every block parse and render, so a block holding a bracket is parsed and
// rendered with the message's definitions in hand, and again when they change.
export interface Segment {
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

export interface Layout {
  text: string;
  segments: Segment[];
  // Segments before this index cannot change any more as text is added, save through definitions.
  frozen: number;
  definitions: Definition[];
  context: string;
  // The definitions of the segments before `frozen`, the ones the text after them is parsed with.
  frozenDefinitions: Definition[];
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
// only the text from there on is parsed again. `grown`: the caller knows that `text` begins with
// the previous layout's text (a longer prefix of one message), which is then not compared again.
export const layout = (previous: Layout | null, text: string, grown = false): Layout => {
  const keep = previous && (grown || text.startsWith(previous.text)) ? previous.frozen : 0;
  const kept = keep > 0 ? previous!.segments.slice(0, keep) : [];
  const start = keep > 0 ? previous!.segments[keep].start : 0;

  const keptDefinitions = keep > 0 ? previous!.frozenDefinitions : [];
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
  frozen = Math.max(frozen, 0);
  const frozenDefinitions = uniqueDefinitions(
    frozen >= keep
      ? [keptDefinitions, ...segments.slice(keep, frozen).map((s) => s.definitions)]
      : segments.slice(0, frozen).map((s) => s.definitions),
  );
  return { text, segments, frozen, definitions, context, frozenDefinitions };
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

// A long message is drawn in parts of this many kept segments, each in a box of its own that the
// browser lays out and paints only near the view: a drawing then lays out the parts in view, where
// a flat list of all the blocks made every drawing lay out each block above again.
const PART = 64;

// The height a part is taken to have until it is first drawn: about a line of 20 pixels per line
// break or per 80 characters (the browser keeps the real height once it has drawn the part).
const guessedHeight = (segments: Segment[]) =>
  segments.reduce((sum, s) => {
    let breaks = 0;
    for (let at = s.source.indexOf("\n"); at >= 0; at = s.source.indexOf("\n", at + 1)) breaks++;
    return sum + 12 + 20 * Math.max(breaks, s.source.length / 80);
  }, 0);

interface Part {
  last: Segment;
  context: string;
  first: boolean;
  // Null where the part's segments draw nothing (only definitions).
  node: ReactElement | null;
}
const parts = new WeakMap<Segment, Part>();

// Draws the segments from index `from` on (all of them by default).
export const renderLayout = (
  { text, segments, frozen, definitions, context }: Layout,
  streaming: boolean,
  from = 0,
  inParts = false,
): ReactNode => {
  // Footnotes are numbered and listed across the whole message; such a message is rendered whole.
  if (segments.some((s) => s.footnotes)) return renderTree(parseTree(text));
  const out: ReactNode[] = [];
  const entry = (segment: Segment, i: number, first: boolean): ReactNode => {
    const keep = !streaming || i < frozen;
    // A kept segment keeps its whole entry too, so the list below it is not compared again.
    if (keep && segment.entry?.first === first) return segment.entry.node;
    const node = (
      <Fragment key={segment.start}>
        {first ? null : "\n"}
        {renderSegment(segment, definitions, keep)}
      </Fragment>
    );
    if (keep) segment.entry = { first, node };
    return node;
  };
  // Segment `i` drawn on its own, outside any part.
  const alone = (i: number) => {
    if (rendersSomething(segments[i])) out.push(entry(segments[i], i, out.length === 0));
  };
  let i = from;
  if (inParts) {
    // The parts begin at multiples of PART, so drawing more blocks above (see Markdown) leaves the
    // parts drawn before as they are; the blocks above the first part are drawn one by one.
    for (const aligned = Math.ceil(from / PART) * PART; i < aligned && i < segments.length; i++) alone(i);
    // A kept segment stays the same object until the definitions change.
    const kept = streaming ? frozen : segments.length;
    for (; i + PART <= kept; i += PART) {
      const head = segments[i];
      const last = segments[i + PART - 1];
      const first = out.length === 0;
      let part = parts.get(head);
      if (!part || part.last !== last || part.context !== context || part.first !== first) {
        const inside: ReactNode[] = [];
        for (let j = i; j < i + PART; j++)
          if (rendersSomething(segments[j])) inside.push(entry(segments[j], j, first && inside.length === 0));
        const node =
          inside.length > 0 ? (
            <div
              key={`part-${head.start}`}
              className="md-part"
              style={{ containIntrinsicSize: `auto ${Math.round(guessedHeight(segments.slice(i, i + PART)))}px` }}
            >
              {inside}
            </div>
          ) : null;
        part = { last, context, first, node };
        parts.set(head, part);
      }
      if (part.node) out.push(part.node);
    }
  }
  for (; i < segments.length; i++) alone(i);
  return out;
};

// The layouts of finished messages, so a message mounted again (scrolled back into view, a
// conversation opened again) is not parsed again.
export const finished = new Map<string, Layout>();
const FINISHED_LIMIT = 200;

export const keepFinished = (content: string, done: Layout) => {
  if (finished.size >= FINISHED_LIMIT) finished.delete(finished.keys().next().value!);
  finished.set(content, done);
};

export const layoutFor = (previous: Layout | null, content: string, streaming: boolean): Layout => {
  if (streaming) return layout(previous, content);
  let found = finished.get(content);
  if (!found) {
    found = layout(previous, content);
    keepFinished(content, found);
  }
  return found;
};

// Characters added to the parsed prefix per step (more when the part parsed again is longer).
const PARSE_STEP = 2000;

// Where the next parsed prefix ends: after a blank line at least PARSE_STEP characters (or as
// many as are parsed again) further on, so the prefix ends where no block is cut in two.
export const nextEnd = (text: string, previous: Layout | null): number => {
  const parsedFrom = previous ? (previous.segments[previous.frozen]?.start ?? previous.text.length) : 0;
  const done = previous ? previous.text.length : 0;
  const at = text.indexOf("\n\n", done + Math.max(PARSE_STEP, done - parsedFrom));
  return at < 0 ? text.length : at + 2;
};

// The first segment drawn once `chars` more characters of blocks above `from` are drawn.
export const drawFrom = (segments: Segment[], from: number, chars: number): number => {
  let drawn = 0;
  while (from > 0 && drawn < chars) drawn += segments[--from].source.length;
  return from;
};

// Where the end of a long message can be parsed alone, for a first look at it before the whole
// message is parsed: the start of a line after a blank line, beginning in the first column with
// no list marker, so every block before it has ended there. Only taken where nothing before it
// can reach past a blank line or into later blocks: no fence opened off the first column, no
// fence left open, no HTML block of the kinds that run across blank lines, no reference or
// footnote definition. Gives -1 where no such place is found.
const AHEAD_OF_TAIL = /<!--|<\?|<![A-Za-z[]|<(?:script|pre|style|textarea)[\s>/]|\]:/i;
const FENCE = /^( {0,3})(`{3,}|~{3,})(.*)$/;
export const tailStart = (text: string, chars: number): number => {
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
