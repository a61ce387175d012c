import { errorText } from "@/bridge";

// Failures of the database as the user reads them: what went wrong and what helps, never the
// database's own text (which is written to the console for whoever helps).

// "error returned from database: (code: 13) database or disk is full"
const DATABASE_ERROR = /^error returned from database: (?:\(code: (\d+)\) )?/;

export interface DatabaseTrouble {
  // What went wrong, as the end of "… because …".
  reason: string;
  // What the user can do about it, to try again.
  advice: string;
  // What lets a save that VaxoTrel tries again by itself go through, when the user can help.
  remedy?: string;
}

const SQLITE_BUSY = 5;
const SQLITE_LOCKED = 6;
const SQLITE_READONLY = 8;
const SQLITE_IOERR = 10;
const SQLITE_FULL = 13;
const SQLITE_CANTOPEN = 14;
const SQLITE_CONSTRAINT_FOREIGNKEY = 787;

export const databaseTrouble = (error: unknown): DatabaseTrouble | null => {
  const text = errorText(error);
  const match = DATABASE_ERROR.exec(text);
  if (!match) return null;
  const code = match[1] === undefined ? null : Number(match[1]);
  const primary = code === null ? null : code & 0xff;
  if (primary === SQLITE_FULL || /database or disk is full/.test(text))
    return {
      reason: "the disk that holds VaxoTrel's data is full",
      advice: "Free some space on it, then try again.",
      remedy: "free some space on that disk",
    };
  if (primary === SQLITE_READONLY || /readonly database|read-only/.test(text))
    return {
      reason: "VaxoTrel's data folder cannot be written to (it is read-only)",
      advice: "Make the folder writable for your account again, then try again. What is saved can still be read.",
      remedy: "make the folder writable for your account again",
    };
  if (code === SQLITE_CONSTRAINT_FOREIGNKEY)
    return {
      reason: "the conversation no longer exists (it was deleted, perhaps in another tab or window)",
      advice: "Start a new conversation and send it there.",
    };
  if (primary === SQLITE_BUSY || primary === SQLITE_LOCKED)
    return { reason: "the database was busy", advice: "Try again in a moment." };
  if (primary === SQLITE_IOERR || primary === SQLITE_CANTOPEN)
    return {
      reason: "the disk that holds VaxoTrel's data could not be written",
      advice: "Check that the disk is still there and working, then try again.",
    };
  return {
    reason: "VaxoTrel's database refused the change",
    advice: "Try again; if it keeps failing, restart VaxoTrel.",
  };
};

// The words for a save that VaxoTrel tries again by itself: what is not saved yet, and why.
export const unsavedWords = (error: unknown, what: string): string => {
  const trouble = databaseTrouble(error);
  if (!trouble) return `${what}: ${errorText(error)}. VaxoTrel tries again.`;
  console.error("[database]", errorText(error));
  const help = trouble.remedy ? `; ${trouble.remedy}` : "";
  return `${what} because ${trouble.reason}. VaxoTrel saves it as soon as it can${help}.`;
};

// The words for a failed action; `what` names what was lost ("The change was not saved").
export const plainFailure = (error: unknown, what = "The change was not saved"): string => {
  const trouble = databaseTrouble(error);
  if (!trouble) return errorText(error);
  console.error("[database]", errorText(error));
  return `${what} because ${trouble.reason}. ${trouble.advice}`;
};
