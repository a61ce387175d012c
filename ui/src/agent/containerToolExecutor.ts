import { invoke } from "@/bridge";
import { stripLineNumbers } from "./skills";
import {
  comparablePath,
  isAbsolutePath,
  isInsideWorkspace,
  joinPath,
  normalizeSlashes,
  resolveToolPath,
} from "./paths";
import {
  defined,
  errorMessage,
  toolAnswer,
  type ToolCall,
  type ToolExecutionResult,
  type ToolResult,
} from "./toolCall";

const CONTAINER_ROOT = "/workspace";

export const toContainerPath = (path: string, workspacePath?: string | null): string => {
  if (!workspacePath || !isAbsolutePath(path)) return path;
  const normalized = normalizeSlashes(path);
  const root = normalizeSlashes(workspacePath).replace(/\/+$/, "");
  if (comparablePath(normalized) === comparablePath(root)) return CONTAINER_ROOT;
  if (normalized.startsWith(`${root}/`)) return `${CONTAINER_ROOT}/${normalized.slice(root.length + 1)}`;
  return normalized;
};

const GLOB_OUTSIDE = "Access denied: path is outside the workspace";

// The host folder a container bot's glob searches: the workspace, or a folder
// inside it named by its host path, its path inside the container or relative to
// it. Null for anything else: the host's other folders are not the container's.
export const globFolder = (cwd: unknown, workspacePath?: string | null): string | null => {
  if (!workspacePath) return null;
  const workspace = normalizeSlashes(workspacePath).replace(/\/+$/, "") || "/";
  if (typeof cwd !== "string") return workspace;
  const inContainer = comparablePath(cwd);
  const host =
    inContainer === CONTAINER_ROOT || inContainer.startsWith(`${CONTAINER_ROOT}/`)
      ? joinPath(workspace, inContainer.slice(CONTAINER_ROOT.length))
      : resolveToolPath(cwd, workspace);
  return isInsideWorkspace(host, workspace) ? comparablePath(host) : null;
};

const countOccurrences = (text: string, needle: string): number => {
  if (needle === "") return text.length + 1;
  let count = 0;
  for (let at = text.indexOf(needle); at >= 0; at = text.indexOf(needle, at + needle.length)) count++;
  return count;
};

// The backend marks a read cut at its output limit with this text; writing such a read back would lose the rest of the file.
const TRUNCATION_MARK = "\n\n[output truncated at 100KB]";
// What the container answers for a command that printed nothing, such as numbering an empty file.
const NO_OUTPUT = "(no output)";

// Runs a backend command with the arguments given and answers with its result.
const command = async (
  id: string,
  name: string,
  args: Record<string, unknown>,
  signal?: AbortSignal,
): Promise<ToolExecutionResult> =>
  toolAnswer(
    id,
    await (signal ? invoke<ToolResult>(name, defined(args), { signal }) : invoke<ToolResult>(name, defined(args))),
  );

// One container executor a tool: the call, the bot whose container runs it, the bot's host
// workspace, and the turn's signal (once fired, a running command is stopped).
export type ContainerRun = (
  call: ToolCall,
  botId: string,
  workspacePath?: string | null,
  signal?: AbortSignal,
) => Promise<ToolExecutionResult>;

const guarded =
  (run: ContainerRun): ContainerRun =>
  async (call, botId, workspacePath, signal) => {
    try {
      return await run({ ...call, input: call.input ?? {} }, botId, workspacePath, signal);
    } catch (error) {
      return { toolCallId: call.id, content: `Container tool error: ${errorMessage(error)}`, isError: true };
    }
  };

const inContainer = (value: unknown, workspacePath?: string | null): string | undefined =>
  typeof value === "string" ? toContainerPath(value, workspacePath) : undefined;

export const containerReadFile = guarded(async ({ id, input }, botId, workspacePath) => {
  const path = inContainer(input.path, workspacePath);
  return command(id, "container_read_file", { botId, path, startLine: input.start_line, endLine: input.end_line });
});

export const containerWriteFile = guarded(async ({ id, input }, botId, workspacePath) =>
  command(id, "container_write_file", { botId, path: inContainer(input.path, workspacePath), content: input.content }),
);

export const containerEditFile = guarded(async ({ id, input }, botId, workspacePath) => {
  const path = inContainer(input.path, workspacePath);
  const read = await invoke<ToolResult>("container_read_file", defined({ botId, path }));
  if (!read.success) return toolAnswer(id, read);
  if (read.output.endsWith(TRUNCATION_MARK))
    return {
      toolCallId: id,
      content: "File is too large to edit in the container: the read was cut at the output limit.",
      isError: true,
    };
  const text = read.output === NO_OUTPUT ? "" : stripLineNumbers(read.output);
  const oldText = String(input.old_text ?? "");
  const count = countOccurrences(text, oldText);
  if (count === 0) return { toolCallId: id, content: "old_text not found in file", isError: true };
  if (count > 1)
    return {
      toolCallId: id,
      content: `old_text found ${count} times — must be unique. Provide more context.`,
      isError: true,
    };
  const at = text.indexOf(oldText);
  const content = text.slice(0, at) + String(input.new_text ?? "") + text.slice(at + oldText.length);
  return toolAnswer(id, await invoke<ToolResult>("container_write_file", { botId, path, content }));
});

export const containerBash = guarded(async ({ id, input }, botId, workspacePath, signal) => {
  const cwd = inContainer(input.cwd, workspacePath);
  return command(id, "container_exec", { botId, command: input.command, cwd, timeoutMs: input.timeout_ms }, signal);
});

// Glob runs on the host: it may look only where the container sees the workspace, and the
// backend, told the workspace, follows no link the bot made there out of it.
export const containerGlob = guarded(async ({ id, input }, _botId, workspacePath) => {
  const cwd = globFolder(input.cwd, workspacePath);
  if (cwd === null) return { toolCallId: id, content: GLOB_OUTSIDE, isError: true };
  return command(id, "tool_glob", { pattern: input.pattern, cwd, workspace: workspacePath });
});

// Grep, like glob, runs on the host through the host tools' judge, confined to the
// workspace the container sees: blocked files are skipped and no link leads out of it,
// whether or not the bot may run commands.
export const containerGrep = guarded(async ({ id, input }, _botId, workspacePath) => {
  const path = globFolder(input.path, workspacePath);
  if (path === null || !workspacePath) return { toolCallId: id, content: GLOB_OUTSIDE, isError: true };
  return command(id, "tool_grep", {
    pattern: input.pattern,
    path,
    includeGlob: input.include_glob,
    caseInsensitive: input.case_insensitive,
    workspace: workspacePath,
  });
});
