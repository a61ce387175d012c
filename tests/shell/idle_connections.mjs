// Opens COUNT connections to each PORT on 127.0.0.1, sends each the start of an
// HTTP request that never ends and holds them all. Prints "open N" once every
// connection has been made (N of them; those that failed are left out) and ends
// when its standard input closes. Run from its text, as the account that runs it
// may not be able to read the tree:
//   node --input-type=module -e "$(cat idle_connections.mjs)" COUNT PORT...
import net from "node:net";

const [count, ...ports] = process.argv.slice(1).map(Number);
const total = count * ports.length;
const held = [];
let settled = 0;
let open = 0;
const settle = () => {
  if (++settled === total) console.log(`open ${open}`);
};
for (const port of ports) {
  for (let i = 0; i < count; i++) {
    let made = false;
    const socket = net.connect({ host: "127.0.0.1", port }, () => {
      made = true;
      open++;
      socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
      settle();
    });
    socket.on("error", () => {
      if (!made) settle();
    });
    held.push(socket);
  }
}
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
