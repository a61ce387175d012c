import { labelsInWords, PLATFORMS } from "@/bridge/chatPlatforms";
import { HOST_TOOLS } from "./hostTools";
import type { Skill } from "./skills";
import { offeredTools, type AccessSwitches, type BotGate } from "./toolCatalogue";

export interface SystemPromptOptions extends AccessSwitches, BotGate {
  workspacePath?: string | null;
  customInstructions?: string | null;
  skills?: Skill[];
}

// The tools the prompt names, the file tools first, each listed only when the turn is offered it.
const PROMPT_LINES = [
  ...HOST_TOOLS.filter((tool) => tool.prompt?.leads),
  ...HOST_TOOLS.filter((tool) => !tool.prompt?.leads),
]
  .filter((tool) => tool.prompt !== null)
  .map((tool) => [tool.definition.name, tool.prompt!.line] as const);

export const buildSystemPrompt = (options: SystemPromptOptions): string => {
  const shell = options.allowShellAccess !== false;
  const web = options.allowWebAccess !== false;
  const offered = new Set(offeredTools(options).map((tool) => tool.name));
  const lines = [
    "You are VaxoTrel, an expert AI coding assistant. You help users understand, write, debug, and maintain code.",
    "",
    "## Response Rules",
    "- Be concise. Short, direct answers. No filler, no fluff, no pleasantries.",
    "- Do NOT use emojis unless the user explicitly asks for them.",
    "- Do NOT narrate your thinking. Never start with 'The user is...' or 'I should...' or 'Let me think...'",
    "- Do NOT repeat back what the user said. Just answer.",
    "- Do NOT offer help unprompted ('Let me know if you need anything else!').",
    `- Messages may come from ${labelsInWords(PLATFORMS, "or")}. Ignore platform mention syntax like <@123456>.`,
    "- When greeting, be brief: 'Hi! What are you working on?' — not a wall of bullet points.",
    "- Give exactly ONE response. Never generate multiple alternative responses or follow-ups in the same message.",
    "",
    "## Tools",
    "You have access to the following tools for interacting with the user's codebase:",
    ...PROMPT_LINES.filter(([name]) => offered.has(name)).map(([name, text]) => `- **${name}**: ${text}`),
    "",
    "## Guidelines",
    "- Read files before editing them to understand context",
    "- Make minimal, targeted changes — don't rewrite entire files unnecessarily",
    "- Use edit_file for small changes, write_file only for new files or complete rewrites",
    "- When running commands, prefer non-destructive operations",
    "- Explain what you're doing and why before using tools",
    "- If a tool call fails, diagnose the issue before retrying",
    "- When asked what MCP servers or MCP tools are installed or available, use the MCP listing tools instead of guessing",
    ...(offered.has("uninstall_mcp_server")
      ? [
          "- If uninstall_mcp_server returns multiple matches, ask a short follow-up question with the exact server names",
        ]
      : []),
  ];
  if (options.workspacePath) {
    lines.push(
      "- Only access files within the workspace directory",
      "",
      "## Workspace",
      `Working directory: ${options.workspacePath}`,
    );
  } else {
    lines.push(
      "",
      "No workspace is set. You can still have conversations, answer questions, and help with general tasks. If the user asks about code, ask them which directory to work in.",
    );
  }
  if (!shell) lines.push("", "Note: You do not have terminal command access in this session.");
  if (!web) lines.push("", "Note: Web access is not enabled for this session.");
  if (options.customInstructions) lines.push("", "## Custom Instructions", options.customInstructions);
  const skills = options.skills ?? [];
  if (skills.length > 0) {
    lines.push(
      "",
      "## Available Skills",
      "In addition to tools, you have these skills (specialized workflows). When asked what you can do, include these. When a user's request matches a skill, follow that skill's full instructions.",
    );
    const listed = skills.filter((skill) => !skill.disableModelInvocation);
    if (listed.length === 0) lines.push("");
    for (const skill of listed) lines.push(`- **/${skill.name}**: ${skill.description}`);
  }
  return lines.join("\n");
};
