// Lint rules for the front end: the type-aware promise rules (a promise that
// is dropped or handed to something that ignores it loses its failure) and the
// React hooks rules. Formatting is Prettier's job, not the linter's.
//
// The same rules hold for the scripts the test command runs beside the page's
// code (the browser suites, the fakes, and through ../eslint.config.mjs the test
// and benchmark scripts); `scriptConfig` gives them, typed through
// tsconfig.scripts.json.
import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";

const rules = {
  "@typescript-eslint/no-floating-promises": "error",
  "@typescript-eslint/no-misused-promises": "error",
  // A leading underscore marks a parameter or binding left unused on purpose, as the compiler's own check allows.
  "@typescript-eslint/no-unused-vars": [
    "error",
    {
      argsIgnorePattern: "^_",
      varsIgnorePattern: "^_",
      destructuredArrayIgnorePattern: "^_",
      ignoreRestSiblings: true,
    },
  ],
};

// Node scripts, some of whose functions run in the page (a browser suite's
// page.evaluate): both sets of globals.
export const scriptConfig = (files) =>
  tseslint.config({
    files,
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    languageOptions: {
      globals: { ...globals.node, ...globals.browser },
      parserOptions: { project: "./tsconfig.scripts.json", tsconfigRootDir: import.meta.dirname },
    },
    rules,
  });

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**"] },
  {
    files: ["src/**/*.{ts,tsx}"],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    languageOptions: {
      globals: { ...globals.browser },
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
    plugins: { "react-hooks": reactHooks },
    rules: {
      ...rules,
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
    },
  },
  {
    // vi.waitFor gives up after one second unless told otherwise, which a busy machine reaches.
    files: ["src/**/*.test.{ts,tsx}"],
    rules: {
      "no-restricted-syntax": [
        "error",
        {
          selector:
            "CallExpression[callee.object.name='vi'][callee.property.name=/^wait(For|Until)$/][arguments.length<2]",
          message:
            "vi.waitFor and vi.waitUntil give up after one second by default: give a timeout that only guards against a hang, or use src/test/waitFor.ts.",
        },
      ],
    },
  },
  ...scriptConfig(["e2e/**/*.mjs", "fakes/**/*.mjs"]),
);
