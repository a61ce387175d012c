import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startFakeOpenAI, type FakeProvider } from "../../../fakes/providers.mjs";
import { installFakeBackend, type FakeBackend } from "@/test/fakeBackend";
import { settled } from "@/test/waitFor";
import { mountRoot, type Root } from "@/test/render";

// The whole screen runs its own timers and loads; the tests wait for what it shows, as a user does.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
Element.prototype.scrollIntoView ??= () => undefined;

// The wizard's own steps are tested on their own; here only its completion matters.
vi.mock("../Onboarding/OnboardingWizard", () => ({
  default: ({ onComplete }: { onComplete: () => void }) => (
    <button type="button" onClick={onComplete}>
      Finish wizard
    </button>
  ),
}));

let backend: FakeBackend;
let openai: FakeProvider;
let host: HTMLDivElement;
let root: Root;
let stores: {
  chat: typeof import("@/stores/chatStore");
  conversations: typeof import("@/stores/conversationStore");
  providers: typeof import("@/stores/providerStore");
  settings: typeof import("@/db/settings");
};

// Skill files by folder: tool_glob lists "<name>/SKILL.md" under a skills folder, tool_read_file reads them.
let skillFolders: Map<string, { names: string[]; ready?: Promise<void> }>;
let chosenFolder = "";
// Calls a test holds back on purpose; the waits for the backend pass them over.
let held: (call: FakeBackend["calls"][number]) => boolean;

const skillFile = (name: string) => `---\nname: ${name}\ndescription: The ${name} skill\n---\nDo ${name} $ARGUMENTS`;

beforeAll(async () => {
  openai = await startFakeOpenAI();
});
afterAll(() => openai.close());

beforeEach(async () => {
  vi.resetModules();
  backend = installFakeBackend();
  held = () => false;
  for (const cmd of ["set_sender_group_policy", "set_mount_allowlist"]) backend.handlers.set(cmd, () => null);
  backend.handlers.set("list_bots", () => []);
  backend.handlers.set("list_channels", () => []);
  backend.handlers.set("get_home_dir", () => null);
  backend.handlers.set("tool_bash", () => ({ success: true, output: "ran" }));
  backend.handlers.set("plugin:dialog|open", () => chosenFolder);
  skillFolders = new Map();
  backend.handlers.set("tool_glob", async (args) => {
    const folder = skillFolders.get(String(args.cwd).replace(/\/\.vaxotrel\/skills$/, ""));
    if (!folder) return { success: false, output: "No such folder" };
    await folder.ready;
    return { success: true, output: folder.names.map((n) => `${n}/SKILL.md`).join("\n") };
  });
  backend.handlers.set("tool_read_file", (args) => {
    const name = /([^/]+)\/SKILL\.md$/.exec(String(args.path))?.[1] ?? "";
    return {
      success: true,
      output: skillFile(name)
        .split("\n")
        .map((line, i) => `${i + 1}\t${line}`)
        .join("\n"),
    };
  });
  openai.reset();
  openai.setResponder((req) =>
    JSON.stringify(req.body?.messages?.[0] ?? "").includes("conversation titles") ? { text: "A title" } : undefined,
  );
  stores = {
    chat: await import("@/stores/chatStore"),
    conversations: await import("@/stores/conversationStore"),
    providers: await import("@/stores/providerStore"),
    settings: await import("@/db/settings"),
  };
  (await import("@/providers/providerFetch")).setProviderFetch((url, init) => fetch(url, init));
  ({ host, root } = mountRoot());
});

afterEach(async () => {
  root.unmount();
  host.remove();
  // What the page still asked lands before the database goes.
  await settled(backend, { held, timeout: 15_000 });
  backend.close();
});

const mount = async () => {
  const { AppRoot } = await import("./AppRoot");
  root.render(<AppRoot />);
};

const until = (check: () => void | Promise<void>) => vi.waitFor(check, { timeout: 15_000, interval: 20 });
const button = (label: string) => host.querySelector<HTMLButtonElement>(`button[aria-label="${label}"]`);
const byText = (text: string) => [...host.querySelectorAll("button")].find((b) => b.textContent?.trim() === text);

const type = async (text: string) => {
  const field = host.querySelector<HTMLTextAreaElement>('textarea[aria-label="Message"]')!;
  const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
  setValue.call(field, text);
  field.dispatchEvent(new Event("input", { bubbles: true }));
  await settled(backend, { held, timeout: 15_000 });
};
const click = async (target: HTMLElement | null | undefined) => {
  target!.click();
  await settled(backend, { held, timeout: 15_000 });
};

// Reloads the conversation list as a rename, a model choice or the end of a send does, and
// waits until a reload of the messages, if one were started, has landed.
const reloadList = async () => {
  await stores.conversations.useConversationStore.getState().loadConversations();
  await settled(backend, { held, timeout: 15_000 });
};

// The main view with one open conversation on a provider of this type at `baseUrl`.
const openConversation = async (type: "anthropic" | "openai", baseUrl: string) => {
  await stores.settings.setSetting("onboarding_complete", true);
  await stores.providers.useProviderStore
    .getState()
    .addProvider({ id: "p1", name: "Provider", type, apiKey: "sk-test", baseUrl, customModels: [] });
  const id = await stores.conversations.useConversationStore
    .getState()
    .createConversation({ providerId: "p1", model: "m-1" });
  await mount();
  await until(() => expect(host.textContent).toContain("New Conversation"));
  stores.conversations.useConversationStore.getState().selectConversation(id);
  await until(() => expect(button("Send")?.disabled).toBe(false));
  return id;
};

const assistant = () => stores.chat.useChatStore.getState().messages.at(-1);

describe("the open conversation across reloads of the conversation list", { timeout: 60_000 }, () => {
  it("keeps the error line of a failed turn in view after the turn ends and after the list reloads", async () => {
    await openConversation("anthropic", "http://127.0.0.1:1");
    await type("Hello there");
    await click(button("Send"));
    await until(() => expect(stores.chat.useChatStore.getState().assistantState).toBe("idle"));
    // The send reloads the list once the turn has ended; let that reload land too.
    await reloadList();
    expect(assistant()?.content).toMatch(/^\n\n\*\*Error:\*\* ./);
    await until(() => expect(host.querySelector(".ui-chat-markdown")?.textContent).toMatch(/^Error: ./));
    await reloadList();
    expect(host.querySelector(".ui-chat-markdown")?.textContent).toMatch(/^Error: ./);
    expect(host.textContent).toContain("Hello there");
  });

  it("keeps the streamed text, tool card and reasoning of a running turn, and the reasoning after it ends", async () => {
    openai.enqueue(
      {
        reasoning: "Weighing the options",
        text: "Let me look.",
        toolCalls: [{ id: "call_1", name: "bash", input: { command: "echo hi" } }],
      },
      { text: "All done." },
    );
    const id = await openConversation("openai", openai.url);
    await type("Run it");
    await click(button("Send"));
    await until(() => expect(host.querySelector('[role="alertdialog"]')).not.toBeNull());
    await until(() => expect(host.textContent).toContain("Let me look."));

    // A model choice during the prompt writes the conversation and reloads the list.
    await stores.conversations.updateConversation(id, { model: "m-2" });
    await reloadList();
    expect(host.textContent).toContain("Let me look.");
    expect(host.querySelectorAll('[data-testid="tool-call-card"]')).toHaveLength(1);
    expect(assistant()?.reasoning).toBe("Weighing the options");

    await click(byText("Allow"));
    await until(() => expect(stores.chat.useChatStore.getState().assistantState).toBe("idle"));
    await until(() => expect(host.textContent).toContain("All done."));
    await reloadList();
    expect(assistant()).toMatchObject({ content: "Let me look.\n\nAll done.", reasoning: "Weighing the options" });
    expect(host.textContent).toContain("Thinking");
    // The first answer names the conversation; the test ends once that is written.
    await until(() =>
      expect(stores.conversations.useConversationStore.getState().conversations.find((c) => c.id === id)?.title).toBe(
        "A title",
      ),
    );
  });
});

describe("skills follow the chosen workspace", { timeout: 60_000 }, () => {
  // The menu follows what is typed, so the field is emptied before each "/".
  const slashMenu = async () => {
    await type("");
    await type("/");
    return [...host.querySelectorAll('[role="listbox"][aria-label="Skills"] [role="option"]')].map(
      (o) => o.textContent,
    );
  };

  it("after the first-run wizard: none until a workspace is chosen, then that workspace's", async () => {
    skillFolders.set("/ws/project", { names: ["review"] });
    await mount();
    await until(() => expect(byText("Finish wizard")).toBeDefined());
    await click(byText("Finish wizard"));
    await until(() => expect(host.querySelector('[data-testid="workspace-picker"]')).not.toBeNull());
    expect(await slashMenu()).toEqual([]);

    chosenFolder = "/ws/project";
    await click(host.querySelector('[data-testid="workspace-picker"]') as HTMLElement);
    await until(() => expect(host.querySelector('[data-testid="workspace-picker"]')?.textContent).toBe("project"));
    await until(async () => expect((await slashMenu()).join()).toContain("review"));
  });

  it("a skill installed during a chat shows in the menu without another workspace being chosen", async () => {
    skillFolders.set("/ws/project", { names: ["review"] });
    backend.handlers.set("tool_install_skill_from_github", () => {
      skillFolders.get("/ws/project")!.names.push("lint");
      return { success: true, output: "Installed skill lint" };
    });
    await stores.settings.setSetting("last_workspace", "/ws/project");
    openai.enqueue(
      { toolCalls: [{ id: "call_1", name: "install_skill", input: { repo: "owner/lint" } }] },
      { text: "Installed." },
    );
    await openConversation("openai", openai.url);
    await until(async () => expect(await slashMenu()).toHaveLength(1));
    await type("Install the lint skill");
    await click(button("Send"));
    await until(() => expect(host.querySelector('[role="alertdialog"]')).not.toBeNull());
    await click(byText("Allow"));
    await until(() => expect(stores.chat.useChatStore.getState().assistantState).toBe("idle"));
    expect(assistant()?.content).toBe("Installed.");
    await until(async () => expect((await slashMenu()).join()).toContain("lint"));
  });

  it("a workspace chosen while the restored workspace's skills still load wins", async () => {
    let release = () => undefined as void;
    skillFolders.set("/ws/old", { names: ["stale"], ready: new Promise<void>((r) => (release = r)) });
    held = (c) => c.cmd === "tool_glob" && String(c.args.cwd).startsWith("/ws/old");
    skillFolders.set("/ws/new", { names: ["fresh"] });
    await stores.settings.setSetting("onboarding_complete", true);
    await stores.settings.setSetting("last_workspace", "/ws/old");
    await mount();
    await until(() => expect(host.querySelector('[data-testid="workspace-picker"]')?.textContent).toBe("old"));
    await until(() =>
      expect(backend.calls.some((c) => c.cmd === "tool_glob" && String(c.args.cwd).startsWith("/ws/old"))).toBe(true),
    );

    chosenFolder = "/ws/new";
    await click(host.querySelector('[data-testid="workspace-picker"]') as HTMLElement);
    await until(async () => expect((await slashMenu()).join()).toContain("fresh"));
    release();
    held = () => false;
    // The held listing is answered and taken in.
    await settled(backend, { held, timeout: 15_000 });
    const shown = (await slashMenu()).join();
    expect(shown).toContain("fresh");
    expect(shown).not.toContain("stale");
  });
});

describe("the window while start-up runs", { timeout: 60_000 }, () => {
  // What the window shows, each time the page changes it.
  const shownStates = () => {
    const seen: string[] = [];
    const look = () => {
      const state = host.querySelector('[data-testid="startup-screen"]')?.textContent?.includes("VaxoTrel")
        ? "start-up screen"
        : byText("Finish wizard")
          ? "wizard"
          : host.querySelector('[data-testid="workspace-picker"]')
            ? "main view"
            : `something else: ${JSON.stringify(host.innerHTML.slice(0, 120))}`;
      if (seen.at(-1) !== state) seen.push(state);
    };
    new MutationObserver(look).observe(host, { subtree: true, childList: true, characterData: true, attributes: true });
    return seen;
  };

  it.each([
    ["a first run", "wizard", false],
    ["a later run", "main view", true],
  ])(
    "%s: the start-up screen from the first frame while the database opening is held, then the %s straight after",
    async (_name, decided, onboarded) => {
      if (onboarded) {
        await stores.settings.setSetting("onboarding_complete", true);
        // A fresh page of the same database: its start-up opens the database again.
        vi.resetModules();
      }
      let release = () => undefined as void;
      const opened = new Promise<void>((r) => (release = r));
      const load = backend.handlers.get("plugin:sql|load")!;
      backend.handlers.set("plugin:sql|load", async (args) => {
        await opened;
        return load(args);
      });
      held = (c) => c.cmd === "plugin:sql|load";
      const seen = shownStates();
      await mount();
      await until(() => expect(backend.pending().map((c) => c.cmd)).toContain("plugin:sql|load"));
      await until(() => expect(seen).toEqual(["start-up screen"]));

      release();
      held = () => false;
      await until(() => expect(seen.at(-1)).toBe(decided));
      expect(seen).toEqual(["start-up screen", decided]);
    },
  );

  it("a database opening answered with an error says why in plain words in place of the start-up screen", async () => {
    const failure =
      "VaxoTrel could not start a thread for its work (thread: Resource temporarily unavailable): the system's limit on memory, address space or threads for it is reached";
    backend.handlers.set("plugin:sql|load", () => {
      throw failure;
    });
    await mount();
    await until(() =>
      expect(host.querySelector('[role="alert"] h1')?.textContent).toBe("VaxoTrel did not get the memory it needs"),
    );
    expect(host.textContent).toContain(failure);
    expect(host.querySelector('[data-testid="startup-screen"]')).toBeNull();
  });
});
