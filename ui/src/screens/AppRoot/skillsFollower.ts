import { loadSkills, type Skill } from "@/agent/skills";

export interface SkillsFollower {
  // Loads the skills for this workspace now and follows later choices.
  load(workspace: string | null): void;
  // Follows later choices without loading for the current workspace.
  followFrom(workspace: string | null): void;
  // A workspace was chosen: its skills are loaded unless they were the last ones asked for.
  workspaceChanged(workspace: string | null): void;
  // The skills on disk changed (one was installed): those of the followed workspace are loaded again.
  reload(): void;
}

// The skills shown follow the chosen workspace. Every load is numbered and only the latest one may
// show its list, so a slow load for an earlier workspace never replaces the list of a later choice.
export const createSkillsFollower = (
  show: (skills: Skill[]) => void,
  load: typeof loadSkills = loadSkills,
): SkillsFollower => {
  let following = false;
  let requested: string | null = null;
  let latest = 0;
  const request = (workspace: string | null) => {
    following = true;
    requested = workspace;
    const ticket = ++latest;
    void load(workspace).then((skills) => {
      if (ticket === latest) show(skills);
    });
  };
  return {
    load: request,
    followFrom: (workspace) => {
      if (following) return;
      following = true;
      requested = workspace;
    },
    workspaceChanged: (workspace) => {
      if (following && workspace !== requested) request(workspace);
    },
    reload: () => {
      if (following) request(requested);
    },
  };
};
