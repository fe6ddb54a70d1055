// The reference MCP server's streamable HTTP transport, held to 127.0.0.1 at
// a free port; prints "PORT <n>" once it listens.
import http from "node:http";

const listen = http.Server.prototype.listen;
http.Server.prototype.listen = function (...args) {
  const done = args.find((a) => typeof a === "function");
  return listen.call(this, 0, "127.0.0.1", () => {
    process.stdout.write(`PORT ${this.address().port}\n`);
    done?.();
  });
};
process.argv[2] = "streamableHttp";
await import("@modelcontextprotocol/server-everything/dist/index.js");
