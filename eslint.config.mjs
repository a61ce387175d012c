// The test and benchmark scripts are linted with the front end's rules for
// scripts (ui/eslint.config.js), whose packages live in ui/node_modules; the
// front end's own folders have their configuration there.
import { scriptConfig } from "./ui/eslint.config.js";

export default [
  { ignores: ["**/node_modules/**", "ui/**", "build*/**"] },
  ...scriptConfig(["tests/**/*.mjs", "bench/*.mjs"]),
];
