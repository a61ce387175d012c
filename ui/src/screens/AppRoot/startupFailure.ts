// What the window says when start-up fails before it could show anything else.
export interface StartupFailureWords {
  title: string;
  text: string;
  // The failure as the backend reported it, for whoever helps.
  details: string;
}

const DAMAGED = /file is not a database|database disk image is malformed/;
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
  return {
    title: "VaxoTrel could not start",
    text:
      "Something went wrong while loading your settings and conversations; nothing was changed. " +
      "Close VaxoTrel and open it again. If this keeps happening, the details below tell what failed.",
    details: failure,
  };
};
