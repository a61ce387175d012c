// A stand-in for the local model runtime's executable: `ollama-serve.mjs --pid-file FILE serve`
// serves the fake Ollama API (ui/fakes/providers.mjs) where OLLAMA_HOST says, as the real
// `ollama serve` does, and writes its process id to FILE once it listens, so that the test
// that installed it can stop it (the app starts the service and leaves it running).
import { writeFileSync } from "node:fs";
import { parseArgs } from "node:util";
import { startFakeOllama } from "./providers.mjs";

const { values, positionals } = parseArgs({ options: { "pid-file": { type: "string" } }, allowPositionals: true });
if (positionals[0] !== "serve") {
  console.error(`unknown command ${JSON.stringify(positionals.join(" "))}`);
  process.exit(2);
}
const [host, port] = (process.env.OLLAMA_HOST ?? "127.0.0.1:11434").split(":");
const service = await startFakeOllama({ host, port: Number(port) });
if (values["pid-file"]) writeFileSync(values["pid-file"], String(process.pid));
process.on("SIGTERM", () => void service.close().then(() => process.exit(0)));
