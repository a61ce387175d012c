import { expect, it } from "vitest";

import { safeLink } from "./safeLink";
it.each([
  ["https://example.com/a?b=1", "https://example.com/a?b=1"],
  ["http://localhost:3000", "http://localhost:3000/"],
  ["javascript:alert(1)", null],
  ["JAVASCRIPT:alert(1)", null],
  ["data:text/html,<b>x</b>", null],
  ["file:///etc/passwd", null],
  ["relative/path", null],
])("allows link %j as %j", (url, safe) => expect(safeLink(url)).toBe(safe));
