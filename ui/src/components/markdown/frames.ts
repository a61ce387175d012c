// Work on long messages done in slices between frames, so the page stays responsive while an
// opened conversation of long replies is parsed and drawn.

// Main-thread time given to parse steps before the page gets its turn again.
const SLICE_MS = 8;

export interface Work {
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

export const enqueue = (work: Work) => {
  queue.push(work);
  post();
};

export const dequeue = (work: Work) => {
  const at = queue.indexOf(work);
  if (at >= 0) queue.splice(at, 1);
};

// Resolves once no step of a long message is waiting (the steps a rendering starts come after).
export const markdownStepsSettled = (): Promise<void> =>
  queue.length === 0 && !posted ? Promise.resolve() : new Promise((resolve) => settledWaiters.push(resolve));
