// What the browser checks share: Debian's Chromium, the bridge as a child process, a UDP echo
// standing in for the game server, and a main() that bounds the whole check and always ends
// what it started.
import { spawn } from "node:child_process";
import dgram from "node:dgram";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { parseArgs } from "node:util";
import { chromium } from "playwright-core";

export const CHROMIUM = "/usr/bin/chromium";
// Without the background-networking switches Chromium reaches out to Google's services, which
// a closed network refuses; QUIC likewise.
export const CHROMIUM_ARGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];
const STARTUP_TIMEOUT_MS = 20_000; // the bridge's two "listening" lines

export class CheckFailure extends Error {}

export function fail(message) {
  throw new CheckFailure(message);
}

// A UDP echo on 127.0.0.1: every datagram goes back to its source. `received` counts them.
export function udpEcho(cleanup) {
  return new Promise((resolve, reject) => {
    const socket = dgram.createSocket("udp4");
    socket.received = 0;
    socket.on("message", (message, from) => {
      socket.received++;
      socket.send(message, from.port, from.address);
    });
    socket.once("error", reject);
    socket.bind(0, "127.0.0.1", () => {
      cleanup.push(() => new Promise((r) => socket.close(r)));
      resolve(socket);
    });
  });
}

// Starts the bridge on loopback ports of its choosing with `args` added, and resolves once it
// has logged both listening lines, with `ws` and `admin` set to their ports and `scheme` to
// ws or wss; with a WebTransport listener among `args`, `webtransport` is its UDP port (its
// line comes before the others).
export function startBridge(binary, args, cleanup) {
  const child = spawn(binary, ["--listen", "127.0.0.1:0", "--admin-listen", "127.0.0.1:0", ...args], {
    stdio: ["ignore", "ignore", "pipe"],
    env: { ...process.env, SPDLOG_LEVEL: "info" },
  });
  const bridge = { child, log: [], exited: null };
  cleanup.push(() => stopProcess(child, "bridge"));
  child.on("exit", (code, signal) => { bridge.exited = signal ?? `exit code ${code}`; });
  const lines = createInterface({ input: child.stderr });
  lines.on("line", (line) => {
    bridge.log.push(line);
    if (bridge.log.length > 200) bridge.log.shift();
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      reject(new CheckFailure(`the bridge did not log both listening addresses within ` +
        `${STARTUP_TIMEOUT_MS / 1000} s\n${tail(bridge)}`));
    }, STARTUP_TIMEOUT_MS);
    let ws = null, admin = null;
    lines.on("line", (line) => {
      const webtransport = line.match(/\blistening for WebTransport on 127\.0\.0\.1:(\d+)/)?.[1];
      if (webtransport) bridge.webtransport = Number(webtransport);
      ws ??= line.match(/\blistening on (wss?):\/\/127\.0\.0\.1:(\d+)/) ?? null;
      admin ??= line.match(/\badmin listening on http:\/\/127\.0\.0\.1:(\d+)/)?.[1] ?? null;
      if (ws && admin) {
        clearTimeout(timer);
        bridge.scheme = ws[1];
        bridge.ws = Number(ws[2]);
        bridge.admin = Number(admin);
        resolve(bridge);
      }
    });
    child.once("error", (e) => { clearTimeout(timer); reject(new CheckFailure(`cannot start ${binary}: ${e.message}`)); });
    child.once("exit", () => {
      clearTimeout(timer);
      reject(new CheckFailure(`the bridge ended (${bridge.exited}) before listening\n${tail(bridge)}`));
    });
  });
}

export function tail(bridge) {
  return bridge.log.length ? "bridge log:\n  " + bridge.log.slice(-20).join("\n  ") : "the bridge logged nothing";
}

export function stopProcess(child, name) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const kill = setTimeout(() => {
      console.error(`${name} did not stop on SIGINT; killing it`);
      child.kill("SIGKILL");
    }, 5_000);
    child.once("exit", () => { clearTimeout(kill); resolve(); });
    // SIGINT stops the bridge at once; SIGTERM would drain its open connections first.
    child.kill("SIGINT");
  });
}

// A temporary directory, removed when the check ends.
export function temporaryDirectory(prefix, cleanup) {
  const dir = mkdtempSync(path.join(tmpdir(), prefix));
  cleanup.push(async () => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Chromium, headless, with a fresh profile and `extraArgs` added; with `quic`, QUIC stays on
// (WebTransport needs it; the background-networking switches still keep Chromium off the net).
export async function launchBrowser(cleanup, { extraArgs = [], quic = false, ...contextOptions } = {}) {
  const profile = temporaryDirectory("tavrik-browser-", cleanup);
  const args = CHROMIUM_ARGS.filter((arg) => !quic || arg !== "--disable-quic");
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...args, ...extraArgs],
    colorScheme: "light",
    handleSIGINT: false, handleSIGTERM: false, handleSIGHUP: false,
    ...contextOptions,
  });
  cleanup.push(() => browser.close());
  return browser;
}

// Runs `run(binary, flags, cleanup)` within `overallMs` and returns the process's exit code:
// 0 when it passed, 1 when it failed (with the reason), 2 on a usage error. Whatever `run`
// pushed onto `cleanup` is run in reverse order afterwards, each step bounded.
export async function main({ name, usage, flags = {}, overallMs, run }) {
  let parsed;
  try {
    parsed = parseArgs({ allowPositionals: true, options: flags });
  } catch (e) {
    console.error(`${e.message}\nusage: ${usage}`);
    return 2;
  }
  if (parsed.positionals.length !== 1) {
    console.error(`usage: ${usage}`);
    return 2;
  }
  const binary = path.resolve(parsed.positionals[0]);
  if (!existsSync(binary)) {
    console.error(`${name} failed: no bridge binary at ${binary}`);
    return 1;
  }
  if (!existsSync(CHROMIUM)) {
    console.error(`${name} failed: no Chromium at ${CHROMIUM} (apt-get install chromium)`);
    return 1;
  }

  const cleanup = [];
  let timer;
  const overall = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new CheckFailure(`the check took longer than ${overallMs / 1000} s`)), overallMs);
  });
  const interrupted = new Promise((_, reject) => {
    for (const signal of ["SIGINT", "SIGTERM"]) process.once(signal, () => reject(new CheckFailure(`interrupted (${signal})`)));
  });
  let code = 0;
  try {
    await Promise.race([run(binary, parsed.values, cleanup), overall, interrupted]);
    console.log(`${name} passed`);
  } catch (e) {
    console.error(`${name} failed: ${e instanceof CheckFailure ? e.message : e.stack ?? e}`);
    code = 1;
  } finally {
    clearTimeout(timer);
    for (const step of cleanup.reverse()) {
      // Each step bounded, so a browser that hangs on close cannot keep the check alive.
      let bound;
      await Promise.race([
        Promise.resolve().then(step).catch((e) => console.error(`cleanup: ${e.message ?? e}`)),
        new Promise((r) => { bound = setTimeout(r, 10_000); }),
      ]);
      clearTimeout(bound);
    }
  }
  return code;
}
