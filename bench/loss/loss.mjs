// The loss bench's client side, run by bench/loss/run inside a private network namespace:
//   node bench/loss/loss.mjs BRIDGE SECONDS "RATES" RESULTS_DIR
// For each loss rate, nftables drops that share of the packets to and from the bridge's client
// ports; then, one transport after the other, headless Chromium sends 30 pings a second
// through the browser library for SECONDS and records each echo's round trip.
//
// The client is Chromium rather than a native QUIC client: what the numbers are for is what a
// browser game sees, with the browser's own QUIC stack and congestion control on one end and
// its TCP on the other.
import { execFileSync } from "node:child_process";
import { X509Certificate, createHash } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, startBridge, udpEcho } from "../../checks/browser/harness.mjs";

const [binary, secondsText, ratesText, results] = process.argv.slice(2);
const SECONDS = Number(secondsText);
const RATES = ratesText.split(/\s+/).filter(Boolean).map(Number);
const PINGS_PER_SECOND = 30;
// A ping not back this long after the last one was sent is lost.
const STRAGGLER_MS = 3_000;
const WEB = fileURLToPath(new URL("../../web/", import.meta.url));

function nft(script) {
  execFileSync("nft", ["-f", "-"], { input: script });
}

// Drops `rate` percent of the packets to or from the bridge's client ports, at random.
function dropClientPackets(rate, ports) {
  const rules = ports.flatMap((p) => [
    `add rule inet tavrik in th dport ${p} numgen random mod 100 lt ${rate} drop`,
    `add rule inet tavrik in th sport ${p} numgen random mod 100 lt ${rate} drop`,
  ]);
  nft(["flush ruleset", "add table inet tavrik",
    "add chain inet tavrik in { type filter hook input priority 0; policy accept; }",
    ...(rate > 0 ? rules : [])].join("\n") + "\n");
}

async function pingSeries({ url, transport, host, login, world, hash, seconds, rate, straggler }) {
  const { connect } = await import("/tavrik-ws.js");
  const session = await connect(url, {
    host, loginPort: login, worldPort: world, transport, timeoutMs: 30_000,
    serverCertificateHashes: [{ algorithm: "sha-256", value: new Uint8Array(hash) }],
  });
  const sentAt = new Map();
  const rtts = [];
  session.ondatagram = (port, bytes) => {
    const seq = new DataView(bytes.buffer, bytes.byteOffset, 4).getUint32(0);
    const at = sentAt.get(seq);
    if (at === undefined) return;
    sentAt.delete(seq);
    rtts.push(performance.now() - at);
  };
  let seq = 0, dropped = 0;
  const total = Math.round(seconds * rate);
  const start = performance.now();
  await new Promise((resolve) => {
    const tick = () => {
      // Paced by the clock, not by the timer's drift: ping n leaves at start + n / rate.
      while (seq < total && performance.now() - start >= (seq * 1000) / rate) {
        const payload = new DataView(new ArrayBuffer(32));
        payload.setUint32(0, ++seq);
        sentAt.set(seq, performance.now());
        if (!session.send(login, payload)) dropped++;
      }
      if (seq >= total) resolve(); else setTimeout(tick, 5);
    };
    tick();
  });
  await new Promise((resolve) => setTimeout(resolve, straggler));
  const got = session.transport;
  session.close();
  return { transport: got, sent: total, delivered: rtts.length, droppedBySend: dropped, rtts };
}

function summary(rtts) {
  const sorted = [...rtts].sort((a, b) => a - b);
  const at = (p) => sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] : null;
  return { p50: at(0.5), p99: at(0.99), max: sorted.length ? sorted[sorted.length - 1] : null };
}

const cleanup = [];
try {
  const dir = mkdtempSync(path.join(tmpdir(), "tavrik-loss-"));
  cleanup.push(async () => rmSync(dir, { recursive: true, force: true }));
  execFileSync(binary, ["dev-cert", "--out", dir], { stdio: "ignore" });
  const cert = path.join(dir, "cert.pem"), key = path.join(dir, "key.pem");
  const hash = [...createHash("sha256").update(new X509Certificate(readFileSync(cert)).raw).digest()];
  const loginEcho = await udpEcho(cleanup), worldEcho = await udpEcho(cleanup);
  const login = loginEcho.address().port, world = worldEcho.address().port;
  const bridge = await startBridge(binary, ["--allow", `127.0.0.1/32:${Math.min(login, world)}-${Math.max(login, world)}`,
    "--tls-cert", cert, "--tls-key", key, "--webtransport-listen", "127.0.0.1:0"], cleanup);
  const site = http.createServer((request, response) => {
    if (request.url === "/tavrik-ws.js") {
      response.writeHead(200, { "content-type": "text/javascript" });
      response.end(readFileSync(path.join(WEB, "tavrik-ws.js")));
    } else {
      response.writeHead(200, { "content-type": "text/html" }).end("<!doctype html><title>loss</title>");
    }
  });
  await new Promise((resolve) => site.listen(0, "127.0.0.1", resolve));
  cleanup.push(() => new Promise((r) => site.close(() => r())));
  // The browser trusts the wss:// listener by its key, as it would trust a public certificate.
  const spki = createHash("sha256").update(new X509Certificate(readFileSync(cert)).publicKey.export({ type: "spki", format: "der" })).digest("base64");
  const browser = await launchBrowser(cleanup, { quic: true, extraArgs: [`--ignore-certificate-errors-spki-list=${spki}`] });
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${site.address().port}/`);

  const rows = [];
  for (const rate of RATES) {
    dropClientPackets(rate, [bridge.ws, bridge.webtransport]);
    for (const [transport, url] of [["websocket", `wss://127.0.0.1:${bridge.ws}/`],
      ["webtransport", `https://127.0.0.1:${bridge.webtransport}/`]]) {
      const run = await page.evaluate(pingSeries, {
        url, transport, host: "127.0.0.1", login, world, hash, seconds: SECONDS, rate: PINGS_PER_SECOND, straggler: STRAGGLER_MS,
      });
      const row = { loss_percent: rate, transport: run.transport, sent: run.sent, delivered: run.delivered,
        lost: run.sent - run.delivered, dropped_by_send: run.droppedBySend, ...summary(run.rtts) };
      rows.push(row);
      const ms = (v) => (v === null ? "-" : v.toFixed(1));
      console.log(`loss ${String(rate).padStart(2)} %  ${transport.padEnd(12)} sent ${row.sent}  delivered ${row.delivered}  ` +
        `lost ${row.lost}  p50 ${ms(row.p50)} ms  p99 ${ms(row.p99)} ms  max ${ms(row.max)} ms`);
    }
  }
  dropClientPackets(0, []);
  const report = { seconds_each: SECONDS, pings_per_second: PINGS_PER_SECOND, straggler_ms: STRAGGLER_MS,
    client: "headless Chromium (Debian), the browser library", when: new Date().toISOString(), rows };
  writeFileSync(path.join(results, "loss.json"), JSON.stringify(report, null, 2) + "\n");
  console.log(`results: ${path.join(results, "loss.json")}`);
} finally {
  for (const step of cleanup.reverse()) await step();
}
process.exit(0);
