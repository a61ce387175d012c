// What a test backend leaves running under its temporary home. For an account other than
// root, the container engine its start-up clean-up runs keeps a pause process (its user
// namespace) and a session bus of its own under the backend's temporary folder, and both
// outlive the backend; the tests end them when they stop a backend.
import { readdirSync, readFileSync } from "node:fs";

// This account's processes that run with `home` as their HOME: what a backend started there,
// even those that left its tree (another account's processes keep their environment unread).
export const processesWithHome = (home) =>
  readdirSync("/proc")
    .filter((name) => /^\d+$/.test(name))
    .filter((pid) => {
      try {
        return readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`HOME=${home}`);
      } catch {
        return false;
      }
    })
    .map(Number);

// Ends every process still running with `home` as its HOME, and waits until they are gone.
export const endProcessesWithHome = async (home, { timeout = 15000 } = {}) => {
  for (const end = Date.now() + timeout; ;) {
    const left = processesWithHome(home);
    if (left.length === 0) return;
    if (Date.now() >= end) throw new Error(`processes ${left.join(", ")} still run under ${home}`);
    for (const pid of left) {
      try {
        process.kill(pid, "SIGTERM");
      } catch {
        // Already gone.
      }
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
};
