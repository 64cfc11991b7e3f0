// The least a relay of this wire protocol does, on Node.js and the `ws` package: a JSON hello
// naming an IP literal and its ports, one UDP socket per connection, [port u16][payload]
// messages both ways. No policy, limits or logging: a floor to measure the bridge against.
//   node relay.mjs PORT      prints "listening on ws://127.0.0.1:PORT/" once ready
import dgram from "node:dgram";
import net from "node:net";
import { WebSocketServer } from "ws";

const server = new WebSocketServer({ host: "127.0.0.1", port: Number(process.argv[2] ?? 0) });
server.on("listening", () => {
  console.error(`listening on ws://127.0.0.1:${server.address().port}/`);
});
server.on("connection", (ws) => {
  let udp = null;
  let ip = null;
  let ports = null;
  ws.on("message", (data, binary) => {
    if (udp === null) {
      const hello = JSON.parse(data.toString());
      ip = hello.host;
      const family = net.isIPv6(ip) ? "udp6" : "udp4";
      ports = [hello.login_port, hello.world_port ?? hello.login_port + 1];
      udp = dgram.createSocket(family);
      udp.on("message", (payload, from) => {
        if (from.address !== ip || !ports.includes(from.port)) return;
        const frame = Buffer.allocUnsafe(payload.length + 2);
        frame.writeUInt16BE(from.port, 0);
        payload.copy(frame, 2);
        ws.send(frame);
      });
      udp.bind(0, () => {
        ws.send(JSON.stringify({ v: 1, ok: true, ip, login_port: ports[0], world_port: ports[1] }));
      });
      return;
    }
    if (!binary || data.length < 2) return ws.close();
    const port = data.readUInt16BE(0);
    if (!ports.includes(port)) return ws.close();
    udp.send(data.subarray(2), port, ip);
  });
  ws.on("close", () => udp?.close());
});
