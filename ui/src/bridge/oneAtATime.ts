// Runs steps one after another in the order they were handed in: the backend
// serves calls side by side, so prompts sent without waiting could be queued
// in any order. Each step starts once the one before has settled, failed or not.
export const oneAtATime = (): (<T>(step: () => Promise<T>) => Promise<T>) => {
  let last: Promise<unknown> = Promise.resolve();
  return <T>(step: () => Promise<T>): Promise<T> => {
    const run = last.then(step);
    last = run.catch(() => undefined);
    return run;
  };
};
