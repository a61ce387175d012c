// A loopback stand-in for the Telegram Bot API: routes /bot<token>/<method>,
// hands out pushed updates by offset (holding getUpdates while none are pending),
// and records every message and chat action the application sends.
import http from "node:http";

const HOLD_MS = 1000;

const readBody = (req) =>
  new Promise((resolve) => {
    const parts = [];
    req.on("data", (part) => parts.push(part));
    req.on("end", () => resolve(Buffer.concat(parts).toString("utf8")));
  });

export const startFakeTelegram = async ({ token, botName = "E2E Bot", username = "e2e_bot" }) => {
  const updates = [];
  const sent = [];
  const actions = [];
  const waiters = new Set();
  let nextUpdateId = 1;
  // As the real API does, an offset confirms every earlier update for good.
  let confirmed = 0;
  const wake = () => {
    for (const waiter of waiters) waiter();
    waiters.clear();
  };

  const answer = (res, status, body) => {
    res.writeHead(status, { "content-type": "application/json" });
    res.end(JSON.stringify(body));
  };

  const handle = async (req, res) => {
    const raw = await readBody(req);
    const url = new URL(req.url, "http://127.0.0.1");
    const match = /^\/bot([^/]+)\/(\w+)$/.exec(url.pathname);
    if (!match) return answer(res, 404, { ok: false, error_code: 404, description: "Not Found" });
    const [, given, method] = match;
    if (given !== token) return answer(res, 401, { ok: false, error_code: 401, description: "Unauthorized" });
    const body = raw ? JSON.parse(raw) : {};
    switch (method) {
      case "getMe":
        return answer(res, 200, { ok: true, result: { id: 1, is_bot: true, first_name: botName, username } });
      case "getUpdates": {
        confirmed = Math.max(confirmed, Number(url.searchParams.get("offset") ?? 0));
        const pending = () => updates.filter((u) => u.update_id >= confirmed);
        if (pending().length === 0) {
          // Long poll: wait for a pushed update, or answer empty after a short hold.
          await new Promise((resolve) => {
            const timer = setTimeout(resolve, HOLD_MS);
            waiters.add(() => {
              clearTimeout(timer);
              resolve();
            });
          });
        }
        if (res.destroyed) return;
        return answer(res, 200, { ok: true, result: pending() });
      }
      case "sendMessage":
        sent.push({ chat_id: String(body.chat_id), text: body.text });
        wake();
        return answer(res, 200, {
          ok: true,
          result: { message_id: sent.length, chat: { id: Number(body.chat_id) }, text: body.text },
        });
      case "sendChatAction":
        actions.push({ chat_id: String(body.chat_id), action: body.action });
        return answer(res, 200, { ok: true, result: true });
      default:
        return answer(res, 404, { ok: false, error_code: 404, description: "Not Found: method not found" });
    }
  };
  // A failure while answering (a body that is no JSON, say) answers 500 instead of going unhandled.
  const server = http.createServer((req, res) => {
    handle(req, res).catch((error) => {
      if (!res.headersSent) res.writeHead(500, { "content-type": "text/plain" });
      res.end(String(error));
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();

  return {
    url: `http://127.0.0.1:${port}`,
    sent,
    actions,
    // Queues a text message from a user in a chat; returns its update id.
    pushMessage: ({ chatId, fromId, firstName = "User", text }) => {
      const update_id = nextUpdateId++;
      updates.push({
        update_id,
        message: {
          message_id: update_id,
          date: Math.floor(Date.now() / 1000),
          chat: { id: chatId, type: "private" },
          from: { id: fromId, is_bot: false, first_name: firstName },
          text,
        },
      });
      wake();
      return update_id;
    },
    // Resolves once `predicate(sent)` holds; rejects after `timeout` ms.
    waitForSent: (predicate, timeout = 30000) =>
      new Promise((resolve, reject) => {
        const deadline = Date.now() + timeout;
        const check = () => {
          if (predicate(sent)) return resolve(sent);
          if (Date.now() > deadline) return reject(new Error(`no matching message; sent: ${JSON.stringify(sent)}`));
          setTimeout(check, 100);
        };
        check();
      }),
    close: () =>
      new Promise((resolve) => {
        wake();
        server.closeAllConnections?.();
        server.close(resolve);
      }),
  };
};
