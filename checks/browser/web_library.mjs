// The browser library (web/tavrik-ws.js) and its demo page in a real browser against real
// bridges:
//
//   node checks/browser/web_library.mjs BRIDGE_BINARY [--screenshot]
//
// Starts a UDP echo on two ports standing in for the game server, four bridges (plain; with a
// token key; two over TLS with certificates the check makes, one of them trusted by the
// browser), a small HTTP server for the library's files, and Debian's Chromium (headless,
// fresh profile). Each check runs the library inside a page, as a game would. Last, the
// TypeScript declarations are compiled against a typed use of the library.
// With --screenshot the demo page is saved to docs/images/demo.png.
//
// Exits 0 when every check holds, 1 with the reason otherwise; everything started is ended,
// on failure and on a time-out too.
import { execFileSync } from "node:child_process";
import { createHash, X509Certificate } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { fail, launchBrowser, main, startBridge, tail, temporaryDirectory, udpEcho } from "./harness.mjs";

const WEB = fileURLToPath(new URL("../../web/", import.meta.url));
const SCREENSHOT = fileURLToPath(new URL("../../docs/images/demo.png", import.meta.url));
const OVERALL_TIMEOUT_MS = 150_000; // everything, cleanup excluded
const WAIT_TIMEOUT_MS = 30_000;     // each condition waited for
const PACKED_FILES = ["demo.html", "package.json", "tavrik-ws.d.ts", "tavrik-ws.js"];

// ---- fixtures -----------------------------------------------------------------------------

function listen(server, cleanup) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      cleanup.push(() => new Promise((r) => { server.closeAllConnections?.(); server.close(() => r()); }));
      resolve(server.address().port);
    });
  });
}

// The library's files, as a web server would serve them, and an empty page to run checks in.
async function serveWeb(cleanup) {
  const files = {
    "/tavrik-ws.js": "text/javascript",
    "/demo.html": "text/html; charset=utf-8",
  };
  const server = http.createServer((request, response) => {
    const { pathname } = new URL(request.url, "http://127.0.0.1");
    if (pathname === "/blank.html") {
      response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      response.end("<!doctype html><title>tavrik-ws checks</title>");
    } else if (Object.hasOwn(files, pathname)) {
      response.writeHead(200, { "content-type": files[pathname], "cache-control": "no-store" });
      response.end(readFileSync(path.join(WEB, pathname)));
    } else {
      response.writeHead(404).end();
    }
  });
  return `http://127.0.0.1:${await listen(server, cleanup)}/`;
}

// An unmasked server-to-client WebSocket frame (payloads under 126 bytes).
function serverFrame(opcode, payload) {
  return Buffer.concat([Buffer.from([0x80 | opcode, payload.length]), Buffer.from(payload)]);
}

// What a misbehaving server sends right after the upgrade, by request path.
const MISBEHAVIOURS = {
  "/silent": [],
  "/binary-first": [serverFrame(2, [0x23, 0x28, 1])],
  "/not-json": [serverFrame(1, Buffer.from("hello"))],
  "/short-frame": [serverFrame(1, Buffer.from('{"v":1,"ok":true,"ip":"127.0.0.1","login_port":9000,"world_port":9001}')),
    serverFrame(2, [0x23])],
  "/third-port": [serverFrame(1, Buffer.from('{"v":1,"ok":true,"ip":"127.0.0.1","login_port":9000,"world_port":9001}')),
    serverFrame(2, [0x23, 0x2a, 1, 2])],
  "/text-later": [serverFrame(1, Buffer.from('{"v":1,"ok":true,"ip":"127.0.0.1","login_port":9000,"world_port":9001}')),
    serverFrame(1, Buffer.from("surprise"))],
};

// WebSocket servers that are not bridges: one refuses every upgrade with 403; the other
// accepts it, sends what its path names (MISBEHAVIOURS, without reading the client's hello),
// and answers a close from the client with a close of the same code.
async function unhelpfulServers(cleanup) {
  const refusing = http.createServer((_, response) => response.writeHead(404).end());
  refusing.on("upgrade", (_, socket) => socket.end("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
  const misbehaving = http.createServer((_, response) => response.writeHead(404).end());
  misbehaving.on("upgrade", (request, socket) => {
    const accept = createHash("sha1")
      .update(request.headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest("base64");
    socket.on("error", () => {});
    socket.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
      `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
    for (const frame of MISBEHAVIOURS[request.url] ?? []) socket.write(frame);
    let received = Buffer.alloc(0);
    socket.on("data", (chunk) => {
      received = Buffer.concat([received, chunk]);
      // Client frames are masked: 2 header bytes, 4 of mask (payloads under 126 bytes).
      while (received.length >= 6 && received.length >= 6 + (received[1] & 0x7f)) {
        const length = received[1] & 0x7f;
        if ((received[0] & 0x0f) === 8 && length >= 2) {
          const code = ((received[6] ^ received[2]) << 8) | (received[7] ^ received[3]);
          socket.end(serverFrame(8, [code >> 8, code & 0xff]));
          return;
        }
        received = received.subarray(6 + length);
      }
    });
  });
  return { refusing: await listen(refusing, cleanup), misbehaving: await listen(misbehaving, cleanup) };
}

// A TCP relay in front of the bridge whose reading from the browser can be stopped: a network
// path that has stalled, as seen by the browser's socket.
async function stallableRelay(targetPort, cleanup) {
  const pairs = [];
  const server = net.createServer((browserSide) => {
    const bridgeSide = net.connect(targetPort, "127.0.0.1");
    for (const s of [browserSide, bridgeSide]) s.on("error", () => { browserSide.destroy(); bridgeSide.destroy(); });
    browserSide.pipe(bridgeSide);
    bridgeSide.pipe(browserSide);
    pairs.push({ browserSide, bridgeSide });
  });
  const port = await listen(server, cleanup);
  return {
    port,
    stall() {
      for (const { browserSide, bridgeSide } of pairs) { browserSide.unpipe(bridgeSide); browserSide.pause(); }
    },
    resume() {
      for (const { browserSide, bridgeSide } of pairs) browserSide.pipe(bridgeSide);
    },
  };
}

// A certificate for 127.0.0.1 and localhost, self-signed, and the base64 SHA-256 of its public
// key: what Chromium's --ignore-certificate-errors-spki-list names to trust it.
function makeCertificate(dir, name) {
  const cert = path.join(dir, `${name}.pem`), key = path.join(dir, `${name}.key`);
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
    "-keyout", key, "-out", cert, "-days", "2", "-subj", `/CN=${name}`,
    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"], { stdio: ["ignore", "ignore", "pipe"] });
  const spki = new X509Certificate(readFileSync(cert)).publicKey.export({ type: "spki", format: "der" });
  return { cert, key, spki: createHash("sha256").update(spki).digest("base64") };
}

function mintToken(binary, keyFile, claims) {
  const args = ["token", "--key", keyFile, "--host", claims.host, "--login-port", String(claims.loginPort), "--ttl", "300"];
  if (claims.worldPort) args.push("--world-port", String(claims.worldPort));
  return execFileSync(binary, args, { encoding: "utf8" }).trim();
}

async function metric(bridge, name, labels) {
  const response = await fetch(`http://127.0.0.1:${bridge.admin}/metrics`);
  const text = await response.text();
  const line = text.split("\n").find((l) => l.startsWith(`${name}${labels} `));
  if (!line) fail(`no ${name}${labels} in the bridge's /metrics`);
  return Number(line.split(" ")[1]);
}

// Polls `read` until `done(value)`, each poll answered before the next; fails at the deadline.
async function waitFor(what, read, done, timeoutMs = WAIT_TIMEOUT_MS) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await read();
    if (done(value)) return value;
    if (Date.now() > deadline) fail(`${what} within ${timeoutMs / 1000} s (last: ${JSON.stringify(value)})`);
    await new Promise((r) => setImmediate(r));
  }
}

function expectEqual(what, actual, expected) {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    fail(`${what}:\n  expected ${JSON.stringify(expected)}\n  got      ${JSON.stringify(actual)}`);
  }
}

// ---- in the page --------------------------------------------------------------------------
// Each of these runs inside the browser; errors come back as { name, kind, message, code }.

async function loadLibrary() {
  window.lib = await import("/tavrik-ws.js");
  window.described = (e) => ({ name: e.name, kind: e.kind ?? null, message: e.message, code: e.code ?? null });
}

// A session, two datagrams by callback (one per port), three more by the async iterator, then
// a close, the iterator's end and a send refused after it.
async function roundTrip({ url, host, login, world }) {
  const { connect } = window.lib;
  const session = await connect(url, { host, loginPort: login, worldPort: world, timeoutMs: 10_000 });
  const text = (bytes) => new TextDecoder().decode(bytes);
  const byCallback = await new Promise((resolve) => {
    const got = [];
    session.ondatagram = (port, bytes) => {
      got.push([port, text(bytes)]);
      if (got.length === 2) resolve(got.sort());
    };
    session.send(login, new TextEncoder().encode("to the login port"));
    session.send(world, new TextEncoder().encode("to the world port"));
  });
  session.ondatagram = null;
  // Sizes at the edges: empty, one byte, the largest; each filled with its own marker.
  const sizes = [0, 1, 4096];
  sizes.forEach((n, i) => session.send(i % 2 ? world : login, new Uint8Array(n).fill(i + 1)));
  const byIterator = [];
  for await (const { port, bytes } of session) {
    const marker = bytes.length ? bytes[0] : 1;
    byIterator.push([port, bytes.length, bytes.every((b) => b === marker)]);
    if (byIterator.length === sizes.length) break;
  }
  byIterator.sort((a, b) => a[1] - b[1]);
  session.close();
  const closed = await session.closed;
  const afterClose = [];
  for await (const datagram of session) afterClose.push(datagram);
  let sendAfterClose = null;
  try {
    session.send(login, new Uint8Array(1));
  } catch (e) {
    sendAfterClose = window.described(e);
  }
  return {
    accepted: [session.ip, session.loginPort, session.worldPort],
    byCallback, byIterator, closed: [closed.code, closed.wasClean], afterClose: afterClose.length, sendAfterClose,
  };
}

// Sessions with a server that breaks the protocol after accepting: how each one ended, and
// whether anything reached the game.
async function brokenSessions(urls) {
  const results = [];
  for (const url of urls) {
    const session = await window.lib.connect(url, { host: "127.0.0.1", loginPort: 9000, worldPort: 9001 });
    let delivered = 0;
    session.ondatagram = () => delivered++;
    const { code, reason } = await session.closed;
    results.push({ code, reason, delivered });
  }
  return results;
}

// Datagrams nobody takes: the queue keeps the newest `bound`, counts the rest as dropped, and
// the iterator then yields the kept ones in order.
async function queueBound({ url, host, login, world, bound, count }) {
  const session = await window.lib.connect(url, { host, loginPort: login, worldPort: world, maxQueuedDatagrams: bound });
  for (let i = 1; i <= count; i++) session.send(login, new Uint8Array([i]));
  // Wait for the last echo by watching the counter; no handler takes them from the queue.
  await new Promise((resolve) => {
    const check = () => (session.droppedIncoming >= count - bound ? resolve() : setTimeout(check, 10));
    check();
  });
  const kept = [];
  for await (const { bytes } of session) {
    kept.push(bytes[0]);
    if (kept.length === bound) break;
  }
  const dropped = session.droppedIncoming;
  session.close();
  await session.closed;
  return { kept, dropped };
}

// How connect() fails: each case's error, or "accepted".
async function connectOutcomes(cases) {
  const results = [];
  for (const { url, options } of cases) {
    try {
      const session = await window.lib.connect(url, options);
      session.close();
      results.push("accepted");
    } catch (e) {
      results.push(window.described(e));
    }
  }
  return results;
}

// The send-side checks: every case refused without sending, then a datagram made from a view
// into the middle of a buffer, whose echo must hold exactly that view's bytes.
async function sendChecks({ url, host, login, world }) {
  const session = await window.lib.connect(url, { host, loginPort: login, worldPort: world });
  const cases = [
    ["another port", 1, new Uint8Array(4)],
    ["the port as text", String(login), new Uint8Array(4)],
    ["4,097 bytes", login, new Uint8Array(4097)],
    ["a string", world, "not bytes"],
    ["a plain array", world, [1, 2, 3]],
  ];
  const refused = [];
  for (const [what, port, data] of cases) {
    try {
      refused.push([what, "sent", session.send(port, data)]);
    } catch (e) {
      refused.push([what, e.name, e.message]);
    }
  }
  const buffer = new Uint8Array([9, 9, 1, 2, 3, 4, 9, 9]).buffer;
  const echo = new Promise((resolve) => { session.ondatagram = (port, bytes) => resolve([port, [...bytes]]); });
  const sent = session.send(world, new DataView(buffer, 2, 4));
  const echoed = await echo;
  session.close();
  await session.closed;
  return { refused, sent, echoed };
}

// A session whose path stalls: opened here, then (with the relay stalled) sends in bursts of
// 16 × 4 KiB, yielding between bursts so the browser could write, until 64 are dropped.
async function openStallSession({ url, host, login, world, limit }) {
  window.stall = await window.lib.connect(url, { host, loginPort: login, worldPort: world, maxBufferedBytes: limit });
  return window.stall.maxBufferedBytes;
}

async function sendIntoStall({ maxAttempts }) {
  const session = window.stall;
  const payload = new Uint8Array(4096).fill(7);
  let attempts = 0, sent = 0, peakBuffered = 0;
  while (session.dropped < 64 && attempts < maxAttempts) {
    for (let i = 0; i < 16; i++) {
      attempts++;
      if (session.send(session.loginPort, payload)) sent++;
      peakBuffered = Math.max(peakBuffered, session.bufferedAmount);
    }
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
  return { attempts, sent, dropped: session.dropped, peakBuffered, open: session.open };
}

// ---- the checks ---------------------------------------------------------------------------

async function run(binary, { screenshot }, cleanup) {
  // The game server: an echo on its login port and on its world port.
  const loginEcho = await udpEcho(cleanup), worldEcho = await udpEcho(cleanup);
  const login = loginEcho.address().port, world = worldEcho.address().port;
  const allow = ["--allow", `127.0.0.1/32:${Math.min(login, world)}-${Math.max(login, world)}`];
  const echoed = () => loginEcho.received + worldEcho.received;

  const dir = temporaryDirectory("tavrik-web-", cleanup);
  const keyFile = path.join(dir, "token.key");
  writeFileSync(keyFile, createHash("sha256").update(String(process.hrtime.bigint())).digest("hex"), { mode: 0o600 });
  const trusted = makeCertificate(dir, "trusted"), untrusted = makeCertificate(dir, "untrusted");

  const plain = await startBridge(binary, allow, cleanup);
  const tokens = await startBridge(binary, [...allow, "--token-key", keyFile], cleanup);
  const tls = await startBridge(binary, [...allow, "--tls-cert", trusted.cert, "--tls-key", trusted.key], cleanup);
  const tlsUntrusted = await startBridge(binary, [...allow, "--tls-cert", untrusted.cert, "--tls-key", untrusted.key], cleanup);
  const url = (bridge, port = bridge.ws) => `${bridge.scheme}://127.0.0.1:${port}/`;
  const relay = await stallableRelay(plain.ws, cleanup);
  const { refusing, misbehaving } = await unhelpfulServers(cleanup);
  const site = await serveWeb(cleanup);
  console.log(`bridges: ${url(plain)} (plain), ${url(tokens)} (tokens), ${url(tls)} (TLS, trusted), ` +
    `${url(tlsUntrusted)} (TLS, untrusted); UDP echo on 127.0.0.1:${login} and :${world}; pages from ${site}`);

  // The browser trusts the one certificate by its public key, as it would trust a CA's.
  const browser = await launchBrowser(cleanup, {
    extraArgs: [`--ignore-certificate-errors-spki-list=${trusted.spki}`],
    viewport: { width: 1000, height: 640 },
  });
  const page = await browser.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(e.message));
  await page.goto(site + "blank.html");
  await page.evaluate(loadLibrary);
  const bridges = [plain, tokens, tls, tlsUntrusted];
  const alive = () => { for (const b of bridges) if (b.exited) fail(`a bridge ended (${b.exited})\n${tail(b)}`); };
  const game = { host: "127.0.0.1", login, world };

  // 1. A round trip on both ports, by callback and by iterator, then the close.
  const trip = await page.evaluate(roundTrip, { url: url(plain), ...game });
  expectEqual("the accepted session", trip.accepted, ["127.0.0.1", login, world]);
  expectEqual("the callback's datagrams", trip.byCallback,
    [[login, "to the login port"], [world, "to the world port"]].sort());
  expectEqual("the iterator's datagrams [port, length, intact]", trip.byIterator,
    [[login, 0, true], [world, 1, true], [login, 4096, true]]);
  expectEqual("the close [code, clean]", trip.closed, [1000, true]);
  expectEqual("datagrams iterated after the close", trip.afterClose, 0);
  expectEqual("send after the close", trip.sendAfterClose,
    { name: "TavrikError", kind: "closed", message: "send: the session is closed", code: 1000 });
  console.log(`ok   round trip: both ports by callback, 0/1/4096 bytes by iterator, closed 1000`);

  // 2. How connect() fails: the bridge's own refusal texts, a refused upgrade, a bridge that
  // never answers, a certificate the browser does not trust, and options it never sends.
  const refusedBy = (message) => ({ name: "TavrikError", kind: "refused", message, code: null });
  const token = mintToken(binary, keyFile, { host: "127.0.0.1", loginPort: login, worldPort: world });
  const otherToken = mintToken(binary, keyFile, { host: "127.0.0.1", loginPort: 1 });
  const ok = { host: "127.0.0.1", loginPort: login, worldPort: world };
  const cases = [
    ["a destination outside the policy", url(plain), { host: "127.0.0.1", loginPort: 1, worldPort: 2 },
      refusedBy("destination 127.0.0.1 ports 1/2 not allowed")],
    ["a valid token", url(tokens), { ...ok, token }, "accepted"],
    ["no token", url(tokens), ok, refusedBy("missing token")],
    ["a token for other ports", url(tokens), { ...ok, token: otherToken }, refusedBy("token does not match the handshake")],
    ["a token that is not one", url(tokens), { ...ok, token: "not-a-token" }, refusedBy("malformed token")],
    ["wss:// with a trusted certificate", url(tls), ok, "accepted"],
    ["wss:// with an untrusted certificate", url(tlsUntrusted), ok,
      { name: "TavrikError", kind: "closed", message: "the connection to the bridge closed before it answered (code 1006)", code: 1006 }],
    ["an upgrade answered 403", `ws://127.0.0.1:${refusing}/`, ok,
      { name: "TavrikError", kind: "closed", message: "the connection to the bridge closed before it answered (code 1006)", code: 1006 }],
    ["a server that never answers", `ws://127.0.0.1:${misbehaving}/silent`, { ...ok, timeoutMs: 300 },
      { name: "TavrikError", kind: "timeout", message: "the bridge did not answer within 300 ms", code: null }],
    ["a datagram before the answer", `ws://127.0.0.1:${misbehaving}/binary-first`, ok,
      { name: "TavrikError", kind: "protocol", message: "the bridge sent a datagram before answering the handshake", code: null }],
    ["an answer that is not JSON", `ws://127.0.0.1:${misbehaving}/not-json`, ok,
      { name: "TavrikError", kind: "protocol", message: "the bridge's answer is not JSON: hello", code: null }],
    ["an http:// URL", `http://127.0.0.1:${plain.ws}/`, ok,
      { name: "TypeError", kind: null, message: "connect: the URL must start with ws://, wss:// or https://, not http://", code: null }],
    ["no host", url(plain), { loginPort: login },
      { name: "TypeError", kind: null, message: "connect: host must be a non-empty string (a host name or an IP address)", code: null }],
    ["login port 0", url(plain), { host: "127.0.0.1", loginPort: 0 },
      { name: "RangeError", kind: null, message: "connect: loginPort must be an integer from 1 to 65535, not 0", code: null }],
    ["world port 70000", url(plain), { ...ok, worldPort: 70000 },
      { name: "RangeError", kind: null, message: "connect: worldPort must be an integer from 1 to 65535, not 70000", code: null }],
    ["no options", url(plain), undefined,
      { name: "TypeError", kind: null, message: "connect(url, options): options must be an object with host and loginPort", code: null }],
  ];
  const outcomes = await page.evaluate(connectOutcomes, cases.map(([, u, options]) => ({ url: u, options })));
  cases.forEach(([what, , , expected], i) => expectEqual(`connect with ${what}`, outcomes[i], expected));
  for (const [what, , , expected] of cases) {
    console.log(`ok   connect with ${what}: ${expected === "accepted" ? "accepted" : `${expected.name} ${expected.kind ?? ""} "${expected.message}"`}`);
  }

  // 2b. A server that breaks the protocol once the session is open: the session ends with
  // 4002 and the game is handed nothing.
  const broken = ["short-frame", "third-port", "text-later"];
  const ends = await page.evaluate(brokenSessions, broken.map((p) => `ws://127.0.0.1:${misbehaving}/${p}`));
  expectEqual("sessions with a broken server [code, reason, delivered]", ends.map((e) => [e.code, e.reason, e.delivered]), [
    [4002, "", 0], [4002, "", 0], [4002, "", 0],
  ]);
  console.log(`ok   a server that breaks the protocol (${broken.join(", ")}): closed with 4002, nothing delivered`);

  // 2c. The iterator's queue keeps the newest datagrams when nobody reads.
  const queued = await page.evaluate(queueBound, { url: url(plain), ...game, bound: 4, count: 10 });
  expectEqual("the queue [kept, dropped]", [queued.kept, queued.dropped], [[7, 8, 9, 10], 6]);
  console.log("ok   10 datagrams with nobody reading and maxQueuedDatagrams 4: 7-10 kept in order, 6 dropped");

  // 3. The send-side checks, then a datagram from a view: exactly one reaches the game server.
  const before = echoed();
  const checks = await page.evaluate(sendChecks, { url: url(plain), ...game });
  const portText = `neither this session's login port (${login}) nor its world port (${world})`;
  expectEqual("the refused sends", checks.refused, [
    ["another port", "RangeError", `send: port 1 is ${portText}`],
    ["the port as text", "RangeError", `send: port "${login}" is ${portText}`],
    ["4,097 bytes", "RangeError", "send: a datagram of 4097 bytes is over the limit of 4096"],
    ["a string", "TypeError", "send: the datagram must be an ArrayBuffer, a typed array or a DataView"],
    ["a plain array", "TypeError", "send: the datagram must be an ArrayBuffer, a typed array or a DataView"],
  ]);
  expectEqual("the datagram from a DataView [sent, echo]", [checks.sent, checks.echoed], [true, [world, [1, 2, 3, 4]]]);
  expectEqual("datagrams the game server received", echoed() - before, 1);
  for (const [what, name, message] of checks.refused) console.log(`ok   send ${what}: ${name} "${message}"`);
  console.log("ok   send from a DataView into the middle of a buffer: those 4 bytes echoed; 1 datagram reached the echo");

  // 4. The drop counter, with the path to the bridge stalled.
  const limit = 64 * 1024;
  const toServer = () => metric(plain, "tavrik_wsbridge_datagrams_relayed_total", '{transport="ws",direction="to_server"}');
  const relayedBefore = await toServer();
  await page.evaluate(openStallSession, { url: `ws://127.0.0.1:${relay.port}/`, ...game, limit });
  relay.stall();
  const stalled = await page.evaluate(sendIntoStall, { maxAttempts: 40_000 });
  relay.resume();
  if (stalled.dropped < 64) fail(`no drops after ${stalled.attempts} datagrams into a stalled path: ${JSON.stringify(stalled)}`);
  expectEqual("attempts = sent + dropped", stalled.attempts, stalled.sent + stalled.dropped);
  if (stalled.peakBuffered > limit + 4098) {
    fail(`bufferedAmount reached ${stalled.peakBuffered}, above the limit ${limit} plus one frame`);
  }
  if (!stalled.open) fail("the session closed while its path was stalled");
  // Once the path moves again, everything sent (and nothing dropped) reaches the bridge.
  await waitFor(`the bridge relaying the ${stalled.sent} datagrams sent`, toServer,
    (n) => n - relayedBefore >= stalled.sent);
  await page.waitForFunction(() => window.stall.bufferedAmount === 0, null, { timeout: WAIT_TIMEOUT_MS });
  const after = await page.evaluate(() => window.stall.send(window.stall.loginPort, new Uint8Array(1)));
  const relayedAfter = await waitFor("the datagram sent after the stall", toServer,
    (n) => n - relayedBefore >= stalled.sent + 1);
  expectEqual("datagrams relayed: the sent ones and the one after, none of the dropped",
    relayedAfter - relayedBefore, stalled.sent + 1);
  expectEqual("a send once the buffer has drained", after, true);
  await page.evaluate(() => { window.stall.close(); return window.stall.closed; });
  console.log(`ok   stalled path: ${stalled.attempts} datagrams of 4 KiB, ${stalled.sent} sent, ${stalled.dropped} dropped, ` +
    `bufferedAmount peaked at ${stalled.peakBuffered} (limit ${limit}); after the stall the bridge relayed exactly the sent ones`);

  // 5. The demo page: its chart fills with round trips; a refused destination shows the reason.
  const demo = await browser.newPage();
  demo.on("pageerror", (e) => pageErrors.push(`demo: ${e.message}`));
  const query = new URLSearchParams({ url: url(plain), host: "127.0.0.1", loginPort: login, worldPort: world, autostart: "1" });
  await demo.goto(`${site}demo.html?${query}`);
  // A screenshot is worth a chart of some seconds; the check needs only a few points.
  const points = screenshot ? 150 : 10;
  await demo.waitForFunction((n) => Number(document.getElementById("chart").dataset.points) >= n, points,
    { timeout: WAIT_TIMEOUT_MS, polling: 100 });
  const shown = await demo.evaluate(() => ({
    state: document.body.dataset.state,
    status: document.getElementById("status").textContent,
    sent: Number(document.getElementById("sent").textContent),
    echoed: Number(document.getElementById("echoed").textContent),
    last: Number(document.getElementById("chart").dataset.last),
  }));
  expectEqual("the demo's state", shown.state, "connected");
  if (!shown.status.startsWith(`Connected: the bridge relays to 127.0.0.1, login port ${login}`)) fail(`demo status: ${shown.status}`);
  if (!(shown.echoed >= points && shown.sent >= shown.echoed && shown.last > 0)) fail(`demo figures: ${JSON.stringify(shown)}`);
  console.log(`ok   demo: ${shown.sent} pings, ${shown.echoed} round trips charted, last ${shown.last.toFixed(2)} ms`);
  if (screenshot) {
    mkdirSync(path.dirname(SCREENSHOT), { recursive: true });
    await demo.screenshot({ path: SCREENSHOT, fullPage: true });
    console.log(`screenshot: ${SCREENSHOT}`);
  }
  const refusedDemo = await browser.newPage();
  refusedDemo.on("pageerror", (e) => pageErrors.push(`demo: ${e.message}`));
  query.set("loginPort", "1");
  query.set("worldPort", "2");
  await refusedDemo.goto(`${site}demo.html?${query}`);
  await refusedDemo.waitForFunction(() => document.body.dataset.state === "failed", null, { timeout: WAIT_TIMEOUT_MS });
  expectEqual("the demo's refusal", await refusedDemo.evaluate(() => document.getElementById("status").textContent),
    "Could not connect: destination 127.0.0.1 ports 1/2 not allowed");
  console.log("ok   demo with a refused destination: shows the bridge's reason");

  // 6. What npm would pack.
  const packed = JSON.parse(execFileSync("npm", ["pack", "--dry-run", "--json", "--ignore-scripts"],
    { cwd: WEB, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] }))[0];
  expectEqual("the packed files", packed.files.map((f) => f.path).sort(), PACKED_FILES);
  console.log(`ok   npm pack: ${packed.filename}, ${packed.files.length} files, ${packed.size} bytes`);

  // 7. The type declarations, against a typed use that must compile and mistakes that must not.
  const tsc = fileURLToPath(new URL("./node_modules/typescript/bin/tsc", import.meta.url));
  try {
    execFileSync(process.execPath, [tsc, "-p", fileURLToPath(new URL("./types/", import.meta.url))],
      { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  } catch (e) {
    fail(`the type declarations do not fit their use (checks/browser/types/usage.ts):\n${e.stdout}${e.stderr}`);
  }
  console.log("ok   tsc --strict: the declarations fit a typed use and reject 7 mistakes");

  alive();
  if (pageErrors.length) fail(`script errors: ${pageErrors.join("; ")}`);
}

process.exit(await main({
  name: "browser library check",
  usage: "node checks/browser/web_library.mjs BRIDGE_BINARY [--screenshot]",
  flags: { screenshot: { type: "boolean", default: false } },
  overallMs: OVERALL_TIMEOUT_MS,
  run,
}));
