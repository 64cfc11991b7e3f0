// The browser library over WebTransport, in a real browser against real bridges:
//
//   node checks/browser/webtransport.mjs BRIDGE_BINARY
//
// Starts a UDP echo on two ports standing in for the game server, bridges with a WebTransport
// listener (a development certificate from `tavrik-wsbridge dev-cert`, pinned by its hash as
// a page does), one without, a small HTTP server for the library, and Debian's Chromium
// (headless, fresh profile). Everything on loopback.
//
// Exits 0 when every check holds, 1 with the reason otherwise; everything started is ended,
// on failure and on a time-out too.
import { execFileSync } from "node:child_process";
import { X509Certificate, createHash } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { fail, launchBrowser, main, startBridge, tail, temporaryDirectory, udpEcho } from "./harness.mjs";

const WEB = fileURLToPath(new URL("../../web/", import.meta.url));
const OVERALL_TIMEOUT_MS = 120_000;
const WAIT_TIMEOUT_MS = 30_000;

function serveWeb(cleanup) {
  const server = http.createServer((request, response) => {
    const { pathname } = new URL(request.url, "http://127.0.0.1");
    if (pathname === "/tavrik-ws.js" || pathname === "/demo.html") {
      const type = pathname.endsWith(".js") ? "text/javascript" : "text/html; charset=utf-8";
      response.writeHead(200, { "content-type": type, "cache-control": "no-store" });
      response.end(readFileSync(path.join(WEB, pathname)));
    } else if (pathname === "/blank.html") {
      response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      response.end("<!doctype html><title>tavrik-ws WebTransport checks</title>");
    } else {
      response.writeHead(404).end();
    }
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      cleanup.push(() => new Promise((r) => { server.closeAllConnections?.(); server.close(() => r()); }));
      resolve(`http://127.0.0.1:${server.address().port}`);
    });
  });
}

async function metric(bridge, name, labels) {
  const text = await (await fetch(`http://127.0.0.1:${bridge.admin}/metrics`)).text();
  const line = text.split("\n").find((l) => l.startsWith(`${name}${labels} `));
  if (!line) fail(`no ${name}${labels} in the bridge's /metrics`);
  return Number(line.split(" ")[1]);
}

function expectEqual(what, actual, expected) {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    fail(`${what}:\n  expected ${JSON.stringify(expected)}\n  got      ${JSON.stringify(actual)}`);
  }
}

// ---- in the page --------------------------------------------------------------------------

async function loadLibrary(hash) {
  window.lib = await import("/tavrik-ws.js");
  window.pinned = [{ algorithm: "sha-256", value: new Uint8Array(hash) }];
  window.described = (e) => ({ name: e.name, kind: e.kind ?? null, message: e.message, code: e.code ?? null });
}

// A session; a small datagram to each port and the largest one to each, each echoed back
// whole; then the close.
async function roundTrip({ url, host, login, world, transport }) {
  const session = await window.lib.connect(url, {
    host, loginPort: login, worldPort: world, transport, serverCertificateHashes: window.pinned,
  });
  const got = [];
  const all = new Promise((resolve) => {
    session.ondatagram = (port, bytes) => {
      const marker = bytes[0];
      got.push([port, bytes.length, bytes.every((b) => b === marker)]);
      if (got.length === 4) resolve();
    };
  });
  session.send(login, new Uint8Array(3).fill(1));
  session.send(world, new Uint8Array(5).fill(2));
  session.send(login, new Uint8Array(4096).fill(3));
  session.send(world, new Uint8Array(4096).fill(4));
  await all;
  got.sort((a, b) => a[1] - b[1] || a[0] - b[0]);
  const maxDatagram = session.transport;
  session.close();
  const closed = await session.closed;
  return { transport: maxDatagram, got, closed: [closed.code, closed.wasClean], dropped: session.dropped };
}

async function connectOutcomes(cases) {
  const results = [];
  for (const { url, options } of cases) {
    try {
      const session = await window.lib.connect(url, { ...options, serverCertificateHashes: window.pinned });
      results.push(`accepted over ${session.transport}`);
      session.close();
      await session.closed;
    } catch (e) {
      results.push(window.described(e));
    }
  }
  return results;
}

async function openForDrain({ url, host, login, world }) {
  window.draining = await window.lib.connect(url, {
    host, loginPort: login, worldPort: world, transport: "webtransport", serverCertificateHashes: window.pinned,
  });
  return window.draining.transport;
}

// ---- the checks ---------------------------------------------------------------------------

async function run(binary, _flags, cleanup) {
  const loginEcho = await udpEcho(cleanup), worldEcho = await udpEcho(cleanup);
  const login = loginEcho.address().port, world = worldEcho.address().port;
  const allow = ["--allow", `127.0.0.1/32:${Math.min(login, world)}-${Math.max(login, world)}`];

  const dir = temporaryDirectory("tavrik-wt-", cleanup);
  execFileSync(binary, ["dev-cert", "--out", dir], { stdio: ["ignore", "ignore", "pipe"] });
  const cert = path.join(dir, "cert.pem"), key = path.join(dir, "key.pem");
  const hash = [...createHash("sha256").update(new X509Certificate(readFileSync(cert)).raw).digest()];
  const keyFile = path.join(dir, "token.key");
  writeFileSync(keyFile, createHash("sha256").update(String(process.hrtime.bigint())).digest("hex"), { mode: 0o600 });
  const site = await serveWeb(cleanup);

  const tls = ["--tls-cert", cert, "--tls-key", key, "--webtransport-listen", "127.0.0.1:0"];
  const open = await startBridge(binary, [...allow, ...tls, "--webtransport-path", "/play"], cleanup);
  const guarded = await startBridge(binary, [...allow, ...tls, "--token-key", keyFile, "--allow-origin", site], cleanup);
  const elsewhere = await startBridge(binary, [...allow, ...tls, "--allow-origin", "https://elsewhere.example"], cleanup);
  const draining = await startBridge(binary, [...allow, ...tls, "--drain-timeout", "0"], cleanup);
  const webSocketOnly = await startBridge(binary, allow, cleanup);
  const bridges = [open, guarded, elsewhere, draining, webSocketOnly];
  for (const b of bridges.slice(0, 4)) if (!b.webtransport) fail(`a bridge did not log its WebTransport port\n${tail(b)}`);
  const wt = (bridge, p = "/") => `https://127.0.0.1:${bridge.webtransport}${p}`;
  console.log(`bridges: WebTransport on UDP ${bridges.slice(0, 4).map((b) => b.webtransport).join(", ")}; ` +
    `ws:// only on ${webSocketOnly.ws}; UDP echo on 127.0.0.1:${login} and :${world}; page from ${site}`);

  const browser = await launchBrowser(cleanup, { quic: true });
  const page = await browser.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(e.message));
  if (process.env.TAVRIK_DEBUG) page.on("console", (m) => console.log(`page: ${m.text()}`));
  await page.goto(`${site}/blank.html`);
  await page.evaluate(loadLibrary, hash);
  const game = { host: "127.0.0.1", login, world };

  // 1. Round trips on both ports over WebTransport: small datagrams as datagrams, the largest
  // (4,096 bytes, past the path's datagram size) on streams of their own, both ways.
  const trip = await page.evaluate(roundTrip, { url: wt(open, "/play"), ...game, transport: "webtransport" });
  expectEqual("the session's transport", trip.transport, "webtransport");
  const bySize = (a, b) => a[1] - b[1] || a[0] - b[0];
  expectEqual("the echoes [port, bytes, intact]", trip.got,
    [[login, 3, true], [world, 5, true], [login, 4096, true], [world, 4096, true]].sort(bySize));
  expectEqual("the close [code, clean]", trip.closed, [1000, true]);
  expectEqual("datagrams dropped", trip.dropped, 0);
  const label = '{transport="webtransport",direction="to_client"}';
  expectEqual("datagrams relayed to the client, by the bridge's count",
    await metric(open, "tavrik_wsbridge_datagrams_relayed_total", label), 4);
  console.log("ok   WebTransport round trip: 3 and 5 bytes as datagrams, 4,096 bytes by stream, both ports, both ways; closed 1000");

  // 2. "auto": WebTransport where the bridge has it, WebSocket where it has not.
  const auto = await page.evaluate(connectOutcomes, [
    { url: `wss://127.0.0.1:${open.webtransport}/play`, options: { ...game, loginPort: login, worldPort: world, transport: "auto" } },
    { url: `ws://127.0.0.1:${webSocketOnly.ws}/`, options: { ...game, loginPort: login, worldPort: world, transport: "auto", webTransportTimeoutMs: 1000 } },
  ]);
  expectEqual("auto [with a WebTransport listener, without]", auto,
    ["accepted over webtransport", "accepted over websocket"]);
  console.log("ok   auto: WebTransport when the bridge listens for it, WebSocket when it does not");

  // 3. Refusals: the bridge's own texts, as over WebSocket; a wrong Origin is refused before
  // the session opens (403), which a page is not told, and which the bridge counts.
  const refusedBy = (message) => ({ name: "TavrikError", kind: "refused", message, code: null });
  const ok = { host: "127.0.0.1", loginPort: login, worldPort: world, transport: "webtransport" };
  const cases = [
    ["a destination outside the policy", wt(open, "/play"), { ...ok, loginPort: 1, worldPort: 2 },
      refusedBy("destination 127.0.0.1 ports 1/2 not allowed")],
    ["no token", wt(guarded), ok, refusedBy("missing token")],
    ["a token that is not one", wt(guarded), { ...ok, token: "not-a-token" }, refusedBy("malformed token")],
  ];
  const outcomes = await page.evaluate(connectOutcomes, cases.map(([, url, options]) => ({ url, options })));
  cases.forEach(([what, , , expected], i) => expectEqual(`connect with ${what}`, outcomes[i], expected));
  for (const [what, , , expected] of cases) console.log(`ok   WebTransport with ${what}: ${expected.kind} "${expected.message}"`);
  const [origin, wrongPath] = await page.evaluate(connectOutcomes, [
    { url: wt(elsewhere), options: { ...ok, timeoutMs: 5000 } },
    { url: wt(open, "/elsewhere"), options: { ...ok, timeoutMs: 5000 } },
  ]);
  for (const [what, outcome] of [["a wrong Origin", origin], ["a wrong path", wrongPath]]) {
    if (outcome?.kind !== "closed") fail(`connect with ${what}: ${JSON.stringify(outcome)}`);
  }
  expectEqual("origin refusals the bridge counted", await metric(elsewhere, "tavrik_wsbridge_refusals_total",
    '{transport="webtransport",reason="origin"}'), 1);
  console.log("ok   WebTransport with a wrong Origin (403, counted as an origin refusal) or a wrong path (404): the session never opens");

  // 4. The demo page: round trips over WebTransport, then over WebSocket; the chart keeps both.
  const demo = await browser.newPage();
  demo.on("pageerror", (e) => pageErrors.push(`demo: ${e.message}`));
  const query = new URLSearchParams({
    url: wt(open, "/play"), host: "127.0.0.1", loginPort: login, worldPort: world, transport: "webtransport",
    certHash: Buffer.from(hash).toString("hex"), autostart: "1",
  });
  await demo.goto(`${site}/demo.html?${query}`);
  const charted = (n) => demo.waitForFunction((k) => Number(document.getElementById("chart").dataset.points) >= k, n,
    { timeout: WAIT_TIMEOUT_MS, polling: 100 });
  await charted(10);
  expectEqual("the demo's transport", await demo.evaluate(() => document.body.dataset.transport), "webtransport");
  await demo.click("#toggle");
  await demo.fill("#url", `ws://127.0.0.1:${webSocketOnly.ws}/`);
  await demo.selectOption("#transport", "websocket");
  await demo.click("#toggle");
  await demo.waitForFunction(() => document.body.dataset.transport === "websocket", null, { timeout: WAIT_TIMEOUT_MS });
  await charted(10);
  const drawn = await demo.evaluate(() => ({ lines: Number(document.getElementById("chart").dataset.lines),
    status: document.getElementById("status").textContent}));
  if (drawn.lines !== 2) fail(`the demo's lines: ${JSON.stringify(drawn)}`);
  console.log("ok   demo: round trips charted over WebTransport, then over WebSocket, both lines on one chart");

  // 5. The drain: SIGTERM, and the open session is closed with 1001 and the bridge's reason.
  expectEqual("the draining session's transport", await page.evaluate(openForDrain, { url: wt(draining), ...game }), "webtransport");
  draining.child.kill("SIGTERM");
  const drained = await page.evaluate(() => window.draining.closed);
  if (drained.code !== 1001 || drained.reason !== "the bridge is shutting down") {
    fail(`the drain's close: ${JSON.stringify(drained)}\n${tail(draining)}`);
  }
  console.log(`ok   drain: SIGTERM closed the session with 1001 "the bridge is shutting down"`);

  for (const b of bridges) if (b !== draining && b.exited) fail(`a bridge ended (${b.exited})\n${tail(b)}`);
  if (pageErrors.length) fail(`script errors: ${pageErrors.join("; ")}`);
  void WAIT_TIMEOUT_MS;
}

process.exit(await main({
  name: "WebTransport check",
  usage: "node checks/browser/webtransport.mjs BRIDGE_BINARY",
  overallMs: OVERALL_TIMEOUT_MS,
  run,
}));
