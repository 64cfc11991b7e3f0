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
  dropped: { source_address: 0, source_port: 1, rate: 0, client_queue: 0 },
};
const connections = [
  { id: 7, client: "203.0.113.7:51234", transport: "wss", state: "relaying", host: "ace.example.org", ip: "203.0.113.9" },
  { id: 9, client: "198.51.100.23:40022", transport: "ws", state: "relaying", host: "<img src=x onerror=alert(1)>", ip: "203.0.113.10" },
  { id: 12, client: "[2001:db8::17]:50110", transport: "webtransport", state: "relaying", host: "play.example.net", ip: "2001:db8::9" },
  { id: 14, client: "192.0.2.44:61000", transport: "wss", state: "handshaking" },
].map((c, i) => ({ ...c, since: started + 3 * 3600 + i * 240, datagrams: [0, 0], bytes: [0, 0] }));

// Each transport's own figures, in the shape of the totals; the connections' traffic and the
// refusals are shared out among them as they come.
const transportNames = ["ws", "wss", "webtransport"];
const zeroed = (group) => Object.fromEntries(Object.keys(group).map((k) => [k, 0]));
const transports = Object.fromEntries(transportNames.map((t) => [t, {
  accepted: 0, relayed: 0,
  datagrams: zeroed(counters.datagrams), bytes: zeroed(counters.bytes),
  refusals: zeroed(counters.refusals), dropped: zeroed(counters.dropped),
}]));
// What the counters held at the mock's start: as if accepted over wss.
for (const group of ["datagrams", "bytes", "refusals", "dropped"]) {
  Object.assign(transports.wss[group], counters[group]);
}
transports.ws.accepted = 212;
transports.ws.relayed = 190;
transports.wss.accepted = 1404;
transports.wss.relayed = 1381;
transports.webtransport.accepted = 37;
transports.webtransport.relayed = 35;
function count(transport, group, key, n) {
  counters[group][key] += n;
  transports[transport][group][key] += n;
}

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
    count(c.transport, "datagrams", "to_server", up);
    count(c.transport, "datagrams", "to_client", down);
    count(c.transport, "bytes", "to_server", up * 64);
    count(c.transport, "bytes", "to_client", down * 180);
  }
  const any = () => transportNames[Math.floor(Math.random() * transportNames.length)];
  if (Math.random() < dt * 0.15) count(any(), "refusals", "policy", 1);
  if (Math.random() < dt * 0.05) count(any(), "refusals", "timeout", 1);
  if (Math.random() < dt * 0.03) count(any(), "dropped", "source_port", 1);
  return now;
}

const iso = (t) => new Date(t * 1000).toISOString().replace(/\.\d+Z$/, "Z");

function stats() {
  const now = advance();
  const open = (t) => connections.filter((c) => c.transport === t).length;
  return {
    now, started, version: "0.1.0", draining: options.draining,
    open_connections: connections.length, ...counters,
    transports: Object.fromEntries(transportNames.map((t) => [t, { open_connections: open(t), ...transports[t] }])),
  };
}

function connectionList() {
  advance();
  return {
    connections: connections.map((c) => ({
      id: c.id, client: c.client, transport: c.transport, state: c.state, started: iso(c.since),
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
