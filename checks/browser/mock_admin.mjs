// A stand-in for the bridge's admin listener, for working on the status page: serves
// src/bridge/ops/status_page.html (read on every request, so an edit shows on reload) and made-up
// counters in the shape of /api/stats and /connections.
//
//   node checks/browser/mock_admin.mjs [--port N] [--draining]
//
// Listens on 127.0.0.1 only; prints "mock admin listening on http://127.0.0.1:PORT".
import { readFile } from "node:fs/promises";
import http from "node:http";
import { parseArgs } from "node:util";

const { values: options } = parseArgs({
  options: { port: { type: "string", default: "0" }, draining: { type: "boolean", default: false } },
});
const pagePath = new URL("../../src/bridge/ops/status_page.html", import.meta.url);
const started = Date.now() / 1000 - 3 * 3600 - 17 * 60;

const counters = {
  datagrams: { to_server: 120000, to_client: 118500 },
  bytes: { to_server: 7680000, to_client: 7552000 },
  refusals: {
    not_text: 0, control_frame: 0, closed_early: 3, read_failed: 0, bad_json: 1, version: 0, host: 0,
    ports: 1, lookup: 2, policy: 12, token: 0, capacity: 0, timeout: 4, origin: 0,
  },
  dropped: { source_address: 0, source_port: 1, rate: 0 },
};
const connections = [
  { id: 7, client: "203.0.113.7:51234", state: "relaying", host: "ace.example.org", ip: "203.0.113.9" },
  { id: 9, client: "198.51.100.23:40022", state: "relaying", host: "<img src=x onerror=alert(1)>", ip: "203.0.113.10" },
  { id: 12, client: "[2001:db8::17]:50110", state: "relaying", host: "play.example.net", ip: "2001:db8::9" },
  { id: 14, client: "192.0.2.44:61000", state: "handshaking" },
].map((c, i) => ({ ...c, since: started + 3 * 3600 + i * 240, datagrams: [0, 0], bytes: [0, 0] }));

// Advances the counters by the time since the last call: a steady game load with some noise,
// a refusal now and then.
let last = Date.now() / 1000;
function advance() {
  const now = Date.now() / 1000;
  const dt = now - last;
  last = now;
  const wave = 1 + 0.25 * Math.sin(now / 20);
  for (const c of connections) {
    if (c.state !== "relaying") continue;
    const up = Math.round(dt * 40 * wave * (0.8 + 0.4 * Math.random()));
    const down = Math.round(up * (0.9 + 0.15 * Math.random()));
    c.datagrams[0] += up;
    c.datagrams[1] += down;
    c.bytes[0] += up * 64;
    c.bytes[1] += down * 180;
    counters.datagrams.to_server += up;
    counters.datagrams.to_client += down;
    counters.bytes.to_server += up * 64;
    counters.bytes.to_client += down * 180;
  }
  if (Math.random() < dt * 0.15) counters.refusals.policy += 1;
  if (Math.random() < dt * 0.05) counters.refusals.timeout += 1;
  if (Math.random() < dt * 0.03) counters.dropped.source_port += 1;
  return now;
}

const iso = (t) => new Date(t * 1000).toISOString().replace(/\.\d+Z$/, "Z");

function stats() {
  const now = advance();
  return {
    now, started, version: "0.1.0", draining: options.draining,
    open_connections: connections.length, ...counters,
  };
}

function connectionList() {
  advance();
  return {
    connections: connections.map((c) => ({
      id: c.id, client: c.client, state: c.state, started: iso(c.since),
      relay_port: c.state === "relaying" ? 40100 + c.id : null,
      route: c.state === "relaying" ? { host: c.host, ip: c.ip, login_port: 9000, world_port: 9001 } : null,
      datagrams: { to_server: c.datagrams[0], to_client: c.datagrams[1] },
      bytes: { to_server: c.bytes[0], to_client: c.bytes[1] },
    })),
  };
}

const server = http.createServer(async (request, response) => {
  const path = new URL(request.url, "http://mock.invalid").pathname;
  const send = (status, type, body) => {
    response.writeHead(status, { "content-type": type, "cache-control": "no-store" });
    response.end(body);
  };
  if (path === "/") send(200, "text/html; charset=utf-8", await readFile(pagePath));
  else if (path === "/api/stats") send(200, "application/json", JSON.stringify(stats()));
  else if (path === "/connections") send(200, "application/json", JSON.stringify(connectionList()));
  else send(404, "text/plain", "not found\n");
});
server.listen(Number(options.port), "127.0.0.1", () => {
  console.log(`mock admin listening on http://127.0.0.1:${server.address().port}`);
});
