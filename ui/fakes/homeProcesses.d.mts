export function processesWithHome(home: string): number[];
export function endProcessesWithHome(home: string, options?: { timeout?: number }): Promise<void>;
