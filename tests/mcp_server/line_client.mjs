// A plain client of the bot tool server, for running under any account.
// Usage: node line_client.mjs [--close] PORT LINE...  (or the script on standard
// input: node --input-type=module - [--close] PORT LINE...)
// Sends each LINE (one request each) to 127.0.0.1:PORT and prints every reply
// line as it comes, then "closed" when the server closes the connection; ends
// once every request is answered. With --close it closes its end right after
// sending and prints "sent".
import net from "node:net";

const args = process.argv.slice(2);
const closeAtOnce = args[0] === "--close";
if (closeAtOnce) args.shift();
const [port, ...lines] = args;
const payload = lines.map((line) => line + "\n").join("");

const socket = net.connect({ host: "127.0.0.1", port: Number(port) }, () => {
  if (closeAtOnce) {
    socket.end(payload, () => {
      socket.destroy();
      process.stdout.write("sent\n");
    });
  } else {
    socket.write(payload);
  }
});
let buffer = "";
let answered = 0;
socket.setEncoding("utf8");
socket.on("data", (chunk) => {
  buffer += chunk;
  let at;
  while ((at = buffer.indexOf("\n")) >= 0) {
    process.stdout.write(buffer.slice(0, at + 1));
    buffer = buffer.slice(at + 1);
    if (++answered === lines.length) socket.end();
  }
});
// A refused connection may end in a reset rather than a close.
socket.on("error", () => {});
socket.on("close", () => {
  if (!closeAtOnce && answered < lines.length) process.stdout.write("closed\n");
});
