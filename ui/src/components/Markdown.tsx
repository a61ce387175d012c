import { memo, useEffect, useRef, useState } from "react";
import { enqueue, dequeue, type Work } from "./markdown/frames";
import {
  drawFrom,
  finished,
  keepFinished,
  layout,
  layoutFor,
  nextEnd,
  renderLayout,
  tailStart,
  type Layout,
} from "./markdown/layout";

export { markdownOptions } from "./markdown/render";
export { markdownStepsSettled } from "./markdown/frames";

// A long finished message (an opened conversation of long replies) is parsed and drawn in slices
// between frames: the parse goes through growing prefixes of the text, as while it streamed, and
// the blocks are then drawn from the end upwards, where a list opened at its end is looked at.
// What is drawn in the end is the same as drawing the message at once.
const SLICED_FROM = 6000;
// Characters of blocks drawn by the first step and by each later one.
const FIRST_DRAW = 3000;
const DRAW_STEP = 6000;

let mountedCount = 0;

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
            true,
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
      {state ? renderLayout(state.layout, false, state.from, true) : null}
    </div>
  );
};

const WholeMarkdown = ({ content, streaming }: { content: string; streaming: boolean }) => {
  const last = useRef<Layout | null>(null);
  const current = layoutFor(last.current, content, streaming);
  last.current = current;
  return (
    <div className="ui-chat-markdown" data-streaming={streaming || undefined}>
      {renderLayout(current, streaming, 0, true)}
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
