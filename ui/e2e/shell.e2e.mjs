// The real front end in headless Chromium against the real backend.
import { assert, assertEqual } from "./harness.mjs";

const withPage = async ({ browser, startBackend }, body) => {
  const backend = await startBackend();
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  try {
    await page.goto(backend.url);
    await body(page, backend);
    assertEqual(errors, [], "page errors");
  } finally {
    await page.close();
    await backend.stop();
  }
};

export const tests = [
  {
    name: "page loads and shows the home folder from get_home_dir",
    run: (ctx) =>
      withPage(ctx, async (page, backend) => {
        const text = await page.getByTestId("home-dir").textContent({ timeout: 15000 });
        assert(text.includes(backend.home), `home folder not shown: ${text}`);
      }),
  },
  {
    name: "a page without the token cannot reach the backend",
    run: async ({ browser, startBackend }) => {
      const backend = await startBackend();
      const context = await browser.newContext();
      const page = await context.newPage();
      try {
        await page.goto(backend.url.replace(/#token=.*/, ""));
        const closed = await page.evaluate(
          (origin) =>
            new Promise((resolve) => {
              const ws = new WebSocket(origin.replace("http", "ws") + "/ipc?token=nope");
              ws.onopen = () => resolve(false);
              ws.onerror = () => resolve(true);
            }),
          new URL(backend.url).origin,
        );
        assert(closed, "socket with a wrong token was accepted");
      } finally {
        await context.close();
        await backend.stop();
      }
    },
  },
];
