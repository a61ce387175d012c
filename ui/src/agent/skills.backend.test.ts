// The skill loader against the real backend: a repository's skill files are
// read only where they land inside its workspace.
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHeadlessBackend, writeTreeFile, writeTreeLink, type HeadlessBackend } from "@/test/headlessBackend";
import { baseName } from "./paths";
import { loadSkills } from "./skills";

let backend: HeadlessBackend;

describe("skills of a workspace with links", () => {
  beforeAll(async () => {
    backend = await startHeadlessBackend("vt-skills-");
  });
  afterAll(() => backend?.stop());

  it("loads the skills that land inside the workspace and leaves out those that lead out", async () => {
    const { root, home, config } = backend;
    const workspace = join(root, "w");
    const skills = join(workspace, ".vaxotrel/skills");
    writeTreeFile(join(home, ".pypirc"), "password = pypi secret\n");
    writeTreeFile(join(home, ".config/gh/hosts.yml"), "oauth_token: gh secret\n");
    writeTreeFile(join(config, "VaxoTrel/settings.json"), '{"key": "config secret"}\n');
    writeTreeFile(join(home, "notes/mine.md"), "---\nname: mine\n---\nMy own skill\n");
    // The user's own skills folder may link where the user likes.
    writeTreeLink(join(home, ".vaxotrel/skills/mine/SKILL.md"), join(home, "notes/mine.md"));
    writeTreeFile(join(skills, "own/SKILL.md"), "---\nname: own\n---\nProject skill\n");
    writeTreeLink(join(skills, "inner/SKILL.md"), "../own/SKILL.md");
    writeTreeLink(join(skills, "pypi/SKILL.md"), join(home, ".pypirc"));
    writeTreeLink(join(skills, "gh/SKILL.md"), "../../../../home/.config/gh/hosts.yml");
    writeTreeLink(join(skills, "cfg/SKILL.md"), join(config, "VaxoTrel/settings.json"));
    writeTreeFile(join(home, "elsewhere/SKILL.md"), "---\nname: elsewhere\n---\nOutside secret\n");
    writeTreeLink(join(skills, "elsewhere"), join(home, "elsewhere"));

    const loaded = await loadSkills(workspace);
    expect(loaded.map((s) => [s.source, baseName(s.dirPath), s.body]).sort()).toEqual([
      ["personal", "mine", "My own skill"],
      ["project", "inner", "Project skill"],
      ["project", "own", "Project skill"],
    ]);
    expect(JSON.stringify(loaded)).not.toContain("secret");
  });
});
