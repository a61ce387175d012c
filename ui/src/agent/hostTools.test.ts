import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { HOST_TOOLS, hostTool, SHELL_TIMEOUT_DEFAULT_MS } from "./hostTools";
import { buildSystemPrompt } from "./systemPrompt";
import { getToolDefinitions } from "./toolCatalogue";

interface Schema {
  type: string;
  properties: Record<string, { type: string; description: string }>;
  required?: string[];
}

describe("host tool descriptors", () => {
  it("describe every tool a turn can be offered, once", () => {
    const offered = getToolDefinitions().map((tool) => tool.name);
    expect(offered.filter((name) => hostTool(name) === undefined)).toEqual([]);
    expect(new Set(HOST_TOOLS.map((tool) => tool.definition.name)).size).toBe(HOST_TOOLS.length);
  });

  it.each(HOST_TOOLS.map((tool) => [tool.definition.name, tool] as const))("%s has every part", (name, tool) => {
    const schema = tool.definition.input_schema as unknown as Schema;
    expect(tool.definition.description.trim()).not.toBe("");
    expect(schema.type).toBe("object");
    for (const key of schema.required ?? []) expect(Object.keys(schema.properties)).toContain(key);
    for (const param of Object.values(schema.properties)) expect(param.description.trim()).not.toBe("");
    expect(typeof tool.asks).toBe("boolean");
    expect(typeof tool.botGated).toBe("boolean");
    expect(["shell", "web", "search", null]).toContain(tool.access);
    expect(typeof tool.run).toBe("function");
    expect(tool.runInContainer === null || typeof tool.runInContainer === "function").toBe(true);
    if (tool.prompt !== null) expect(buildSystemPrompt({})).toContain(`- **${name}**: ${tool.prompt.line}\n`);
    for (const input of [{}, { path: "/w/a.ts", command: "make", pattern: "x", cwd: "/w" }]) {
      expect(tool.card.summary(input, name)).toMatch(/\S/);
      expect(typeof tool.card.detail(input, name)).toBe("string");
      expect(tool.card.target(input, name)).toMatch(/\S/);
    }
  });
});

describe("the shell time-out default", () => {
  it("is the backend's, and the one the bash tool's description names", () => {
    // The tests run in ui/; the backend's header is the one source of its default.
    const header = readFileSync(resolve("../src/container_runtime/container_runtime.h"), "utf8");
    const backend = /\bkDefaultExecTimeoutMs\s*=\s*([\d']+)\s*;/.exec(header)?.[1];
    expect(Number(backend?.replaceAll("'", ""))).toBe(SHELL_TIMEOUT_DEFAULT_MS);
    const schema = hostTool("bash")!.definition.input_schema as unknown as Schema;
    expect(schema.properties.timeout_ms.description).toContain(`(default: ${SHELL_TIMEOUT_DEFAULT_MS})`);
  });
});
