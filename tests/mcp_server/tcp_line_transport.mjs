// The MCP client SDK's transport over one TCP connection to the bot tool
// server, one JSON text per line; shared by the SDK client test and the
// browser walk that fills the server's places.
import net from "node:net";

export class TcpLineTransport {
  constructor(port) {
    this.port = Number(port);
    this.buffer = "";
  }
  start() {
    return new Promise((resolve, reject) => {
      this.socket = net.connect({ host: "127.0.0.1", port: this.port }, resolve);
      this.socket.once("error", reject);
      this.socket.setEncoding("utf8");
      this.socket.on("data", (chunk) => {
        this.buffer += chunk;
        for (let at; (at = this.buffer.indexOf("\n")) >= 0;) {
          const line = this.buffer.slice(0, at);
          this.buffer = this.buffer.slice(at + 1);
          if (line.trim()) this.onmessage?.(JSON.parse(line));
        }
      });
      this.socket.on("error", (error) => this.onerror?.(error));
      this.socket.on("close", () => this.onclose?.());
    });
  }
  send(message) {
    return new Promise((resolve, reject) =>
      this.socket.write(JSON.stringify(message) + "\n", (error) => (error ? reject(error) : resolve())),
    );
  }
  close() {
    this.socket.end();
    return Promise.resolve();
  }
}
