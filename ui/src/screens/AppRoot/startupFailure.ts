// What the window says when start-up fails before it could show anything else.
export interface StartupFailureWords {
  title: string;
  text: string;
  // The failure as the backend reported it, for whoever helps.
  details: string;
}

const DAMAGED = /file is not a database|database disk image is malformed/;
// The folder or the file cannot be written (read-only, another account's), or cannot be made or opened there.
const UNWRITABLE =
  /\(code: (8|264|520|776|1032|1288|1544|14)\)|readonly database|unable to create .*(Permission denied|Read-only file system)/;
const FULL = /\(code: 13\)|database or disk is full|No space left on device/;
// The system refused the app memory or a thread (a limit on its memory, address space or processes).
const NO_ROOM = /could not start a thread|std::bad_alloc|Cannot allocate memory|out of memory/;
const AGAIN = "Then reload this page, or close VaxoTrel and open it again.";
const DATABASE_FILE = /; database file: (.+)$/;

export const startupFailureWords = (failure: string): StartupFailureWords => {
  const file = DATABASE_FILE.exec(failure)?.[1];
  if (DAMAGED.test(failure)) {
    const where = file ? `The file ${file}` : "VaxoTrel's database file";
    return {
      title: "VaxoTrel cannot open its database",
      text:
        `${where} is damaged or is not a VaxoTrel database. It has been left exactly as it is. ` +
        "To start afresh, close VaxoTrel, move the file to another folder (keep it if it holds something you need), " +
        "and open VaxoTrel again: it then makes a new, empty database.",
      details: failure,
    };
  }
  if (UNWRITABLE.test(failure)) {
    return {
      title: "VaxoTrel cannot write to its data folder",
      text:
        "The folder that holds VaxoTrel's settings and conversations (its configuration folder, or the database " +
        "file in it) cannot be written to: it is read-only, on a read-only disk, or belongs to another account. " +
        "Opening VaxoTrel again does not change that. Make the folder and its files writable for your account " +
        `(for example with chmod u+w), or move it off the read-only disk. ${AGAIN} Nothing in it was changed.`,
      details: failure,
    };
  }
  if (FULL.test(failure)) {
    return {
      title: "The disk is full",
      text:
        "The disk that holds VaxoTrel's settings and conversations has no room left, so VaxoTrel cannot start. " +
        `Free some space on it. ${AGAIN} Nothing was changed.`,
      details: failure,
    };
  }
  if (NO_ROOM.test(failure)) {
    return {
      title: "VaxoTrel did not get the memory it needs",
      text:
        "The system refused VaxoTrel memory or a thread it needs to load your settings and conversations: a " +
        "limit on its memory, address space or number of processes is reached (set with ulimit, prlimit or by " +
        "the service that started it), or the computer is short of memory. Raise or lift the limit, or close " +
        `other programs. ${AGAIN} Nothing was changed.`,
      details: failure,
    };
  }
  return {
    title: "VaxoTrel could not start",
    text:
      "Something went wrong while loading your settings and conversations; nothing was changed. " +
      "Close VaxoTrel and open it again. If this keeps happening, the details below tell what failed.",
    details: failure,
  };
};
