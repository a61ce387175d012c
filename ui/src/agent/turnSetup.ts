import { getSetting } from "@/db/settings";
import { loadSkills, type Skill } from "./skills";

// The web-search key as the search tool sends it: web search is on when it is not empty.
export const readWebSearchKey = async (): Promise<string> => (await getSetting("jina_api_key")).trim();

// What a turn offers the model besides the conversation, for the chat and the bots alike: the
// workspace's skills (`skillsOnFailure` when they cannot be read) and whether web search is on.
export const turnSetup = async (
  workspacePath: string | null | undefined,
  skillsOnFailure: Skill[],
): Promise<{ skills: Skill[]; webSearch: boolean }> => {
  const [skills, searchKey] = await Promise.all([
    loadSkills(workspacePath).catch(() => skillsOnFailure),
    readWebSearchKey().catch(() => ""),
  ]);
  return { skills, webSearch: searchKey !== "" };
};
