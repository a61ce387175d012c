// The screens end to end: the real front end and backend, a loopback model provider.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { assert, assertEqual, shot, chooseModel, finishFirstRun, titleReply } from "./harness.mjs";
import { startFakeOpenAI } from "../fakes/providers.mjs";

export const tests = [
  {
    name: "first run, provider, workspace, streamed reply with an allowed bash call, all kept after a restart",
    run: async ({ browser, startBackend }) => {
      const provider = await startFakeOpenAI({ models: ["fake-model"], respond: titleReply });
      provider.enqueue(
        { text: "Let me look.", toolCalls: [{ id: "call_1", name: "bash", input: { command: "echo e2e-marker" } }] },
        { text: "The command printed **e2e-marker**. Done." },
      );
      let backend = await startBackend();
      const workspace = join(backend.home, "project");
      mkdirSync(workspace, { recursive: true });
      let page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e)));
      // Without a display the folder chooser asks the page for a typed path.
      page.on("dialog", (dialog) => dialog.accept(workspace));
      try {
        await page.goto(backend.url);
        await page.getByText("Welcome to VaxoTrel").waitFor({ timeout: 15000 });
        await shot(page, "wizard");
        await finishFirstRun(page, `${provider.url}/v1`);

        await page.getByText("What can I help you build?").waitFor();
        await page.getByTestId("workspace-picker").click();
        await page.getByTestId("workspace-picker").getByText("project").waitFor();
        await chooseModel(page, "fake-model");
        await page.getByLabel("Message").fill("List the files");
        await page.getByRole("button", { name: "Send" }).click();

        const prompt = page.getByRole("alertdialog", { name: "Permission needed" });
        await prompt.waitFor({ timeout: 15000 });
        assert((await prompt.textContent()).includes("echo e2e-marker"), "permission prompt shows the command");
        assert((await prompt.textContent()).includes("Runs command"), "bash badge");
        await prompt.getByRole("button", { name: "Allow", exact: true }).click();
        await page.getByText("e2e-marker. Done.").waitFor({ timeout: 15000 });
        await page.getByTestId("tool-call-card").getByText("$ echo e2e-marker").click();
        await page.getByTestId("tool-call-card").getByText("e2e-marker", { exact: false }).last().waitFor();
        await shot(page, "main-view");
        assertEqual(
          provider.requests.filter((r) => r.body?.stream && JSON.stringify(r.body).includes("List the files")).length >=
            2,
          true,
          "two model calls of the turn",
        );

        await page.getByRole("button", { name: "Settings" }).click();
        await page.getByTestId("provider-card").waitFor();
        assert((await page.getByTestId("provider-card").textContent()).includes("sk-e****-key"), "masked key shown");
        await shot(page, "settings");
        await page.keyboard.press("Escape");

        // Restart the application in the same home: everything comes back from the database.
        await page.close();
        await backend.stop({ keep: true });
        backend = await startBackend({ root: backend.root });
        page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
        page.on("pageerror", (e) => errors.push(String(e)));
        await page.goto(backend.url);
        await page.getByTestId("conversation-row").first().waitFor({ timeout: 15000 });
        await page.getByTestId("conversation-row").first().click();
        await page.getByText("e2e-marker. Done.").waitFor();
        await page.getByTestId("tool-call-card").waitFor();
        assertEqual(await page.getByTestId("workspace-picker").textContent(), "project", "workspace restored");
        assertEqual(errors, [], "page errors");
      } finally {
        await page.close();
        await backend.stop();
        await provider.close();
      }
    },
  },
];
