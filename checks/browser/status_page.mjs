// The status page in a real browser against a real bridge:
//
//   node checks/browser/status_page.mjs BRIDGE_BINARY [--screenshot]
//
// Starts the bridge on loopback ports of its choosing, a UDP echo standing in for ACE, and
// Debian's Chromium (headless, fresh profile). One browser tab plays a game client over a
// WebSocket (50 datagrams a second, echoed back) and provokes three refusals; another opens
// the status page and waits until its figures, charts and connection table show that traffic.
// Then, with the page's requests intercepted, it checks what no real bridge produces on
// demand: a host name full of markup, an unreachable bridge, a restarted one.
// With --screenshot the page is saved to docs/images/status-page.png.
//
// Exits 0 when every check holds, 1 with the reason otherwise; the bridge and the browser are
// always ended, on failure and on a time-out too.
import { mkdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { fail, launchBrowser, main, startBridge, udpEcho } from "./harness.mjs";

const WAIT_TIMEOUT_MS = 30_000;     // each condition the page must reach
const OVERALL_TIMEOUT_MS = 150_000; // everything, cleanup excluded
const DATAGRAMS_PER_SECOND = 50;
const SCREENSHOT = fileURLToPath(new URL("../../docs/images/status-page.png", import.meta.url));

// ---- in the browser -----------------------------------------------------------------------

// Runs in the traffic tab: one game client, then the datagrams at a steady rate.
async function playClient({ url, login, world, rate }) {
  const traffic = { sent: 0, echoed: 0, wrongPort: 0, closed: null };
  window.traffic = traffic;
  const ws = new WebSocket(url);
  ws.binaryType = "arraybuffer";
  const reply = await new Promise((resolve, reject) => {
    ws.onopen = () => ws.send(JSON.stringify({ v: 1, host: "127.0.0.1", login_port: login, world_port: world }));
    ws.onmessage = (e) => resolve(e.data);
    ws.onerror = () => reject(new Error(`WebSocket to ${url} failed`));
    ws.onclose = (e) => reject(new Error(`WebSocket closed before the ServerHello (${e.code})`));
  });
  const hello = JSON.parse(reply);
  if (hello.ok !== true) throw new Error(`handshake refused: ${reply}`);
  ws.onerror = null;
  ws.onclose = (e) => { traffic.closed = `${e.code} ${e.reason}`; };
  ws.onmessage = (e) => {
    const port = new DataView(e.data).getUint16(0);
    if (port === login || port === world) traffic.echoed++;
    else traffic.wrongPort++;
  };
  const payload = new TextEncoder().encode("status page traffic ".repeat(3));
  // The pace of the game client, not a wait: every tick sends one datagram, to the login port
  // and then the world port in turn.
  setInterval(() => {
    if (ws.readyState !== WebSocket.OPEN) return;
    const port = traffic.sent % 2 ? world : login;
    const frame = new Uint8Array(2 + payload.length);
    new DataView(frame.buffer).setUint16(0, port);
    frame.set(payload, 2);
    ws.send(frame);
    traffic.sent++;
  }, 1000 / rate);
  return reply;
}

// Runs in the traffic tab: a connection whose first message is `first`; resolves with the
// ServerHello's error once the bridge has closed it.
async function refusedClient({ url, first }) {
  const ws = new WebSocket(url);
  let reply = null;
  return new Promise((resolve) => {
    ws.onopen = () => ws.send(typeof first === "string" ? first : new Uint8Array(first));
    ws.onmessage = (e) => { reply = e.data; };
    ws.onclose = () => resolve(reply === null ? "closed without a reply" : JSON.parse(reply).error ?? reply);
  });
}

// Runs in the status page: every figure and chart the checks read.
function readPage() {
  const value = (id) => {
    const el = document.getElementById(id);
    return el && el.dataset.value !== "" ? Number(el.dataset.value) : null;
  };
  const chart = (id) => {
    const el = document.getElementById(id);
    return {
      points: Number(el.dataset.points ?? 0), peak: Number(el.dataset.peak ?? 0),
      last: el.dataset.last ?? "", series: el.dataset.series ?? "",
    };
  };
  const rows = [...document.querySelectorAll("#connections-body tr")].map((tr) =>
    [...tr.cells].map((td) => td.textContent));
  const figures = {};
  for (const el of document.querySelectorAll("[id][data-value]")) figures[el.id] = el.dataset.value;
  return {
    state: document.body.dataset.state,
    unreachable: !document.getElementById("unreachable").hidden,
    restarted: !document.getElementById("restarted").hidden,
    open: value("open-connections"),
    toServerRate: value("datagrams-to-server-rate"),
    toClientRate: value("datagrams-to-client-rate"),
    bytesToServerRate: value("bytes-to-server-rate"),
    bytesToClientRate: value("bytes-to-client-rate"),
    toServerTotal: value("datagrams-to-server-total"),
    toClientTotal: value("datagrams-to-client-total"),
    refusals: {
      bad_json: value("refusal-bad-json-total"),
      not_text: value("refusal-not-text-total"),
      policy: value("refusal-policy-total"),
    },
    transports: Object.fromEntries(["ws", "wss", "webtransport"].map((t) => [t, {
      open: value(`transport-${t}-open`), accepted: value(`transport-${t}-accepted`),
      relayed: value(`transport-${t}-relayed`), refused: value(`transport-${t}-refused`),
    }])),
    transportRows: [...document.querySelectorAll("#transports-body tr")].map((tr) => tr.dataset.transport),
    charts: {
      connections: chart("chart-connections"),
      datagrams: chart("chart-datagrams"),
      bytes: chart("chart-bytes"),
      refusals: chart("chart-refusals"),
      drops: chart("chart-drops"),
    },
    rows,
    figures,
  };
}

// Waits until `condition` (run in the node process on the page's figures) returns no unmet
// items; a timeout, with the unmet items and the figures as read, fails the check.
async function waitForPage(page, what, unmet, timeoutMs = WAIT_TIMEOUT_MS) {
  let last = null;
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    // The page redraws once a second; waiting for its next draw (the "updated" clock or the
    // state changing) is the event this loop waits on.
    const before = await page.evaluate(() => document.getElementById("updated").textContent + document.body.dataset.state);
    last = await page.evaluate(readPage);
    const missing = unmet(last);
    if (missing.length === 0) return last;
    const remaining = deadline - Date.now();
    if (remaining <= 0) {
      fail(`the status page did not show ${what} within ${timeoutMs / 1000} s:\n  - ` +
        missing.join("\n  - ") + `\npage figures: ${JSON.stringify(last.figures)}` +
        `\ncharts: ${JSON.stringify(last.charts)}`);
    }
    await page.waitForFunction(
      (b) => document.getElementById("updated").textContent + document.body.dataset.state !== b,
      before, { timeout: remaining, polling: 100 }).catch(() => {});
  }
}

// ---- the checks ---------------------------------------------------------------------------

async function run(binary, { screenshot }, cleanup) {
  const login = await udpEcho(cleanup);
  const world = await udpEcho(cleanup);
  const loginPort = login.address().port, worldPort = world.address().port;
  const lo = Math.min(loginPort, worldPort), hi = Math.max(loginPort, worldPort);

  const bridge = await startBridge(binary, ["--allow", `127.0.0.1/32:${lo}-${hi}`], cleanup);
  const wsUrl = `ws://127.0.0.1:${bridge.ws}/`;
  const adminUrl = `http://127.0.0.1:${bridge.admin}/`;
  console.log(`bridge on ${wsUrl}, admin on ${adminUrl}; UDP echo on 127.0.0.1:${loginPort} and :${worldPort}`);

  // Short enough that a full-page screenshot ends where the page does.
  const browser = await launchBrowser(cleanup, { viewport: { width: 1400, height: 600 } });

  // The status page first, so the traffic and the refusals all come after its first sample
  // and show in its charts as rates, not only in the totals.
  const status = await browser.newPage();
  const pageErrors = [];
  status.on("pageerror", (e) => pageErrors.push(e.message));
  const response = await status.goto(adminUrl);
  if (!response || response.status() !== 200) fail(`GET ${adminUrl}: HTTP ${response ? response.status() : "no response"}`);
  const type = response.headers()["content-type"] ?? "";
  if (!type.startsWith("text/html")) fail(`GET ${adminUrl}: content-type ${JSON.stringify(type)}, expected text/html`);
  await waitForPage(status, "its first sample", (p) => (p.state === "live" ? [] : [`state "live" (is "${p.state}")`]));

  // The client tab. Its page is the admin origin's 404, only so the WebSockets come from an
  // ordinary http origin rather than about:blank's opaque one.
  const client = await browser.newPage();
  await client.goto(adminUrl + "client-tab");
  const hello = await client.evaluate(playClient, { url: wsUrl, login: loginPort, world: worldPort, rate: DATAGRAMS_PER_SECOND });
  console.log(`client: ServerHello ${hello}`);
  const refusals = [
    ["bad_json", "{not json"],
    ["not_text", [0, 1, 2]],
    ["policy", JSON.stringify({ v: 1, host: "127.0.0.1", login_port: 1, world_port: 2 })],
  ];
  for (const [reason, first] of refusals) {
    const error = await client.evaluate(refusedClient, { url: wsUrl, first });
    console.log(`client: refused (${reason}): ${error}`);
  }

  // A screenshot is worth a little more history than the check needs.
  const minPoints = screenshot ? 25 : 2;
  const shown = await waitForPage(status, "the traffic", (p) => {
    const missing = [];
    if (pageErrors.length) missing.push(`no script errors (got: ${pageErrors.join("; ")})`);
    if (bridge.exited) missing.push(`a running bridge (it ended: ${bridge.exited})`);
    if (p.state !== "live") missing.push(`state "live" (is "${p.state}")`);
    if (!(p.open >= 1)) missing.push(`open-connections >= 1 (is ${p.open})`);
    if (!(p.toServerRate > 0)) missing.push(`datagrams-to-server-rate > 0 (is ${p.toServerRate})`);
    if (!(p.toClientRate > 0)) missing.push(`datagrams-to-client-rate > 0 (is ${p.toClientRate})`);
    if (!(p.bytesToServerRate > 0)) missing.push(`bytes-to-server-rate > 0 (is ${p.bytesToServerRate})`);
    for (const [reason] of refusals) {
      if (!(p.refusals[reason] >= 1)) missing.push(`refusal ${reason} counted (is ${p.refusals[reason]})`);
    }
    for (const [name, c] of Object.entries(p.charts)) {
      if (c.points < minPoints) missing.push(`chart ${name} with >= ${minPoints} points (has ${c.points})`);
    }
    if (!(p.charts.refusals.peak > 0)) missing.push(`the refusals charted (peak ${p.charts.refusals.peak})`);
    if (!(p.charts.datagrams.peak > 0)) missing.push(`the datagrams charted (peak ${p.charts.datagrams.peak})`);
    if (!p.rows.some((r) => r[2] === "ws" && r.includes("relaying") && r.includes("127.0.0.1"))) {
      missing.push(`a relaying ws connection to 127.0.0.1 in the table (rows: ${JSON.stringify(p.rows)})`);
    }
    // The client's connection and the three refused ones, all over ws://; the other
    // transports shown, at zero.
    if (p.transportRows.join(" ") !== "ws wss webtransport") {
      missing.push(`a row per transport, in order (rows: ${p.transportRows.join(" ")})`);
    }
    const ws = p.transports.ws;
    if (!(ws.open >= 1)) missing.push(`transport-ws-open >= 1 (is ${ws.open})`);
    if (!(ws.accepted >= 1 + refusals.length)) missing.push(`transport-ws-accepted >= ${1 + refusals.length} (is ${ws.accepted})`);
    if (!(ws.relayed >= 1)) missing.push(`transport-ws-relayed >= 1 (is ${ws.relayed})`);
    if (!(ws.refused >= refusals.length)) missing.push(`transport-ws-refused >= ${refusals.length} (is ${ws.refused})`);
    for (const t of ["wss", "webtransport"]) {
      for (const [k, v] of Object.entries(p.transports[t])) {
        if (v !== 0) missing.push(`transport-${t}-${k} = 0 (is ${v})`);
      }
    }
    return missing;
  });
  const traffic = await client.evaluate(() => window.traffic);
  if (traffic.closed) fail(`the client's WebSocket closed: ${traffic.closed}`);
  if (traffic.wrongPort) fail(`${traffic.wrongPort} echoes came back with a port the client never used`);
  console.log(`client: ${traffic.sent} datagrams sent, ${traffic.echoed} echoed`);
  console.log("status page shows:");
  console.log(`  open connections        ${shown.open}`);
  console.log(`  datagrams/s to server   ${shown.toServerRate.toFixed(1)} (total ${shown.toServerTotal})`);
  console.log(`  datagrams/s to client   ${shown.toClientRate.toFixed(1)} (total ${shown.toClientTotal})`);
  console.log(`  bytes/s to server       ${shown.bytesToServerRate.toFixed(0)}`);
  console.log(`  bytes/s to client       ${shown.bytesToClientRate.toFixed(0)}`);
  console.log(`  refusals                ${Object.entries(shown.refusals).map(([k, v]) => `${k} ${v}`).join(", ")}`);
  console.log(`  transports              ${Object.entries(shown.transports).map(([k, t]) =>
    `${k} ${t.open} open ${t.accepted} accepted ${t.relayed} relayed ${t.refused} refused`).join(", ")}`);
  console.log(`  chart points            ${Object.entries(shown.charts).map(([k, c]) => `${k} ${c.points}`).join(", ")}`);
  console.log(`  connection rows         ${shown.rows.map((r) => r.join(" | ")).join("\n                          ")}`);

  if (screenshot) {
    mkdirSync(path.dirname(SCREENSHOT), { recursive: true });
    await status.screenshot({ path: SCREENSHOT, fullPage: true });
    console.log(`screenshot: ${SCREENSHOT}`);
  }

  await checkEscaping(browser, adminUrl);
  await checkOutageAndRestart(status);
  if (pageErrors.length) fail(`script errors on the status page: ${pageErrors.join("; ")}`);
}

// A host name is whatever the client asked for: the table must show it as text.
async function checkEscaping(browser, adminUrl) {
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  const host = `<img src=x onerror="window.injected=1"><b>ace</b>`;
  await page.route("**/connections", (route) => route.fulfill({
    contentType: "application/json",
    body: JSON.stringify({ connections: [{
      id: 1, client: "<i>203.0.113.7</i>:1", transport: "<b>wss</b>", state: "relaying<script>window.injected=2</script>",
      started: "2026-12-16T12:00:00Z", relay_port: 40112,
      route: { host, ip: "203.0.113.9", login_port: 9000, world_port: 9001 },
      datagrams: { to_server: 1, to_client: 1 }, bytes: { to_server: 1, to_client: 1 } }] }),
  }));
  await page.goto(adminUrl);
  await waitForPage(page, "the fabricated connection", (p) =>
    p.rows.some((r) => r.includes(host)) ? [] : [`a row whose destination reads ${host} (rows: ${JSON.stringify(p.rows)})`]);
  const found = await page.evaluate(() => ({
    elements: document.querySelectorAll("#connections-body img, #connections-body b, #connections-body i:not(.swatch), #connections-body script").length,
    injected: window.injected ?? null,
  }));
  if (found.elements || found.injected !== null || errors.length) {
    fail(`connection data was parsed as markup: ${JSON.stringify(found)} ${errors.join("; ")}`);
  }
  console.log("escaping: markup in client-provided strings shows as text");
  await page.close();
}

// Failed requests show "unreachable" and keep the charts; counters that went down (a restarted
// bridge) start the rates again instead of charting a negative one.
async function checkOutageAndRestart(page) {
  const before = await page.evaluate(readPage);
  await page.route("**/api/stats", (route) => route.abort("connectionrefused"));
  const down = await waitForPage(page, "the outage", (p) => {
    const missing = [];
    if (p.state !== "unreachable" || !p.unreachable) missing.push(`state "unreachable" with its banner (is "${p.state}")`);
    for (const [name, c] of Object.entries(p.charts)) {
      if (c.points < before.charts[name].points) missing.push(`chart ${name} kept its ${before.charts[name].points} points (has ${c.points})`);
    }
    return missing;
  });
  console.log(`outage: state ${down.state}, charts kept (${Object.entries(down.charts).map(([k, c]) => `${k} ${c.points}`).join(", ")})`);

  // The bridge comes back "restarted": a later start time, and every counter counted from
  // the first answer after the outage.
  await page.unroute("**/api/stats");
  let base = null;
  await page.route("**/api/stats", async (route) => {
    const response = await route.fetch();
    const stats = await response.json();
    base ??= structuredClone(stats);
    stats.started = base.now - 1;
    for (const group of ["datagrams", "bytes", "refusals", "dropped"]) {
      for (const key of Object.keys(stats[group])) stats[group][key] -= base[group][key];
    }
    await route.fulfill({ response, json: stats });
  });
  const negative = (p) => Object.entries(p.figures).filter(([k, v]) => k.endsWith("-rate") && Number(v) < 0);
  const restarted = await waitForPage(page, "the restart", (p) => {
    const missing = [];
    if (p.state !== "live") missing.push(`state "live" again (is "${p.state}")`);
    if (!p.restarted) missing.push("the restart notice");
    if (negative(p).length) missing.push(`no negative rate (got ${JSON.stringify(negative(p))})`);
    if (!(p.toServerRate > 0)) missing.push(`datagrams-to-server-rate > 0 after the restart (is ${p.toServerRate})`);
    return missing;
  });
  for (const [name, c] of Object.entries(restarted.charts)) {
    for (const v of c.last.split(" ")) if (Number(v) < 0) fail(`chart ${name} draws a negative value: ${c.last}`);
  }
  console.log(`restart: noticed, rates start again (datagrams/s to server ${restarted.toServerRate.toFixed(1)})`);
  await page.unroute("**/api/stats");
}

// ---- entry --------------------------------------------------------------------------------

process.exit(await main({
  name: "status page check",
  usage: "node checks/browser/status_page.mjs BRIDGE_BINARY [--screenshot]",
  flags: { screenshot: { type: "boolean", default: false } },
  overallMs: OVERALL_TIMEOUT_MS,
  run,
}));
