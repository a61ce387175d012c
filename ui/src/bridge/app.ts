import { invoke } from "./index";

// The application's version, e.g. "0.1.8".
export const getVersion = (): Promise<string> => invoke<string>("plugin:app|version");
