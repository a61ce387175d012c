// A queue that runs steps one after another in the order they were handed in, each
// starting once the one before has settled (a failed step does not stop the next).
// The backend serves calls side by side, so steps sent without waiting could land
// in any order.
export const oneAtATime = (): (<T>(step: () => Promise<T>) => Promise<T>) => {
  let last: Promise<unknown> = Promise.resolve();
  return <T>(step: () => Promise<T>): Promise<T> => {
    const run = last.then(step);
    last = run.catch(() => undefined);
    return run;
  };
};
