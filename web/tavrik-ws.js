// tavrik-ws: reach a UDP game server from a browser through tavrik-wsbridge.
//
//   import { connect } from "./tavrik-ws.js";
//   const session = await connect("wss://bridge.example.org/", { host: "game.example.org", loginPort: 9000 });
//   session.ondatagram = (port, bytes) => { ... };
//   session.send(session.loginPort, bytes);
//
// One WebSocket carries one player's datagrams. It opens with a JSON request naming the game
// server (text message), the bridge answers with a JSON reply that accepts or refuses, and from
// then on every binary message is one datagram: its UDP port (2 bytes, big-endian), then its
// bytes. No dependencies; works wherever the standard WebSocket does.

/** The version of the handshake this library speaks. */
export const PROTOCOL_VERSION = 1;

/** The largest datagram the bridge relays, in bytes. */
export const MAX_DATAGRAM_BYTES = 4096;

/** The code a session closes with when the bridge breaks the protocol. */
export const PROTOCOL_ERROR_CLOSE_CODE = 4002;

const DEFAULT_TIMEOUT_MS = 10_000;
const DEFAULT_MAX_QUEUED_DATAGRAMS = 1024;

/**
 * Why a connection attempt or a session failed. `kind` is one of:
 * "refused" (the bridge said no; the message is its own text), "timeout", "closed" (the
 * connection ended; `code` and `reason` say how), "protocol" (the bridge sent something this
 * library does not understand).
 */
export class TavrikError extends Error {
  constructor(kind, message, { code, reason } = {}) {
    super(message);
    this.name = "TavrikError";
    this.kind = kind;
    if (code !== undefined) this.code = code;
    if (reason !== undefined) this.reason = reason;
  }
}

function isPort(value) {
  return Number.isInteger(value) && value >= 1 && value <= 65535;
}

function checkOptions(url, options) {
  if (options === null || typeof options !== "object") {
    throw new TypeError("connect(url, options): options must be an object with host and loginPort");
  }
  const { host, loginPort, worldPort, token, timeoutMs = DEFAULT_TIMEOUT_MS,
    maxBufferedBytes = Infinity, maxQueuedDatagrams = DEFAULT_MAX_QUEUED_DATAGRAMS } = options;
  let target;
  try {
    target = new URL(url, globalThis.location?.href);
  } catch {
    throw new TypeError(`connect: ${JSON.stringify(String(url))} is not a URL`);
  }
  if (target.protocol !== "ws:" && target.protocol !== "wss:") {
    throw new TypeError(`connect: the URL must start with ws:// or wss://, not ${target.protocol}//`);
  }
  if (typeof host !== "string" || host === "") {
    throw new TypeError("connect: host must be a non-empty string (a host name or an IP address)");
  }
  if (!isPort(loginPort)) throw new RangeError(`connect: loginPort must be an integer from 1 to 65535, not ${loginPort}`);
  if (worldPort !== undefined && worldPort !== null && !isPort(worldPort)) {
    throw new RangeError(`connect: worldPort must be an integer from 1 to 65535, not ${worldPort}`);
  }
  if (token !== undefined && token !== null && (typeof token !== "string" || token === "")) {
    throw new TypeError("connect: token must be a non-empty string");
  }
  if (!(typeof timeoutMs === "number" && timeoutMs > 0)) {
    throw new RangeError(`connect: timeoutMs must be a positive number of milliseconds, not ${timeoutMs}`);
  }
  if (!(typeof maxBufferedBytes === "number" && maxBufferedBytes >= 0)) {
    throw new RangeError(`connect: maxBufferedBytes must be a number of bytes (0 or more), not ${maxBufferedBytes}`);
  }
  if (!(Number.isInteger(maxQueuedDatagrams) && maxQueuedDatagrams >= 1)) {
    throw new RangeError(`connect: maxQueuedDatagrams must be a positive integer, not ${maxQueuedDatagrams}`);
  }
  // Browsers cannot set headers on a WebSocket: the token travels in the query.
  if (token) target.searchParams.set("token", token);
  const hello = { v: PROTOCOL_VERSION, host, login_port: loginPort };
  if (worldPort !== undefined && worldPort !== null) hello.world_port = worldPort;
  return { target, hello, timeoutMs, maxBufferedBytes, maxQueuedDatagrams };
}

function closeText(code, reason) {
  return reason ? `code ${code}: ${reason}` : `code ${code}`;
}

/**
 * Opens a session: connects to the bridge at `url`, asks it for the game server `host`, and
 * resolves once the bridge has accepted. Rejects with a TavrikError: "refused" with the bridge's
 * own reason as the message, "timeout" after `timeoutMs`, "closed" when the connection ends
 * first (a refused upgrade, an untrusted certificate or an unreachable bridge all end here:
 * browsers do not tell a page why a WebSocket failed).
 */
export function connect(url, options) {
  let checked;
  try {
    checked = checkOptions(url, options);
  } catch (error) {
    return Promise.reject(error);
  }
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(checked.target);
    ws.binaryType = "arraybuffer";
    let settled = false;
    const timer = setTimeout(() => {
      giveUp(new TavrikError("timeout", `the bridge did not answer within ${checked.timeoutMs} ms`));
    }, checked.timeoutMs);

    function detach() {
      clearTimeout(timer);
      ws.onopen = ws.onmessage = ws.onclose = ws.onerror = null;
    }
    function giveUp(error) {
      if (settled) return;
      settled = true;
      detach();
      if (ws.readyState === WebSocket.CONNECTING || ws.readyState === WebSocket.OPEN) ws.close();
      reject(error);
    }

    ws.onopen = () => ws.send(JSON.stringify(checked.hello));
    // The failure itself comes with the close event that always follows.
    ws.onerror = () => {};
    ws.onclose = (event) => {
      giveUp(new TavrikError("closed",
        `the connection to the bridge closed before it answered (${closeText(event.code, event.reason)})`,
        { code: event.code, reason: event.reason }));
    };
    ws.onmessage = (event) => {
      if (typeof event.data !== "string") {
        giveUp(new TavrikError("protocol", "the bridge sent a datagram before answering the handshake"));
        return;
      }
      let reply;
      try {
        reply = JSON.parse(event.data);
      } catch {
        giveUp(new TavrikError("protocol", `the bridge's answer is not JSON: ${event.data.slice(0, 200)}`));
        return;
      }
      if (reply?.ok === false) {
        giveUp(new TavrikError("refused", typeof reply.error === "string" ? reply.error : "refused by the bridge"));
        return;
      }
      if (reply?.ok !== true || typeof reply.ip !== "string" || !isPort(reply.login_port) || !isPort(reply.world_port)) {
        giveUp(new TavrikError("protocol", `the bridge's answer is not one this library understands: ${event.data.slice(0, 200)}`));
        return;
      }
      settled = true;
      detach();
      resolve(new Session(ws, reply, checked));
    };
  });
}

// Accepts what a page usually holds bytes in; copies nothing.
function asBytes(data) {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError("send: the datagram must be an ArrayBuffer, a typed array or a DataView");
}

/**
 * An accepted connection. Incoming datagrams go to `ondatagram` when it is set; otherwise they
 * wait for the async iterator (`for await (const { port, bytes } of session)`), at most
 * `maxQueuedDatagrams` of them, the oldest dropped first and counted in `droppedIncoming`.
 */
export class Session {
  #ws;
  #maxQueued;
  #queue = [];
  #queueHead = 0;
  #wake = null;
  #closeInfo = null;
  #resolveClosed;

  constructor(ws, reply, { maxBufferedBytes, maxQueuedDatagrams }) {
    this.#ws = ws;
    this.#maxQueued = maxQueuedDatagrams;
    /** The game server's address, as the bridge resolved it. */
    this.ip = reply.ip;
    /** The ports the bridge relays to and from. */
    this.loginPort = reply.login_port;
    this.worldPort = reply.world_port;
    /** Above this many bytes waiting to go out, `send` drops instead of queueing. */
    this.maxBufferedBytes = maxBufferedBytes;
    /** Datagrams `send` dropped because too much was waiting to go out. */
    this.dropped = 0;
    /** Incoming datagrams dropped because nobody took them from the queue in time. */
    this.droppedIncoming = 0;
    /** `(port, bytes)`, for every incoming datagram. */
    this.ondatagram = null;
    /** `({ code, reason, wasClean })`, once, when the session has ended. */
    this.onclose = null;
    /** Resolves with `{ code, reason, wasClean }` when the session has ended. */
    this.closed = new Promise((resolve) => { this.#resolveClosed = resolve; });

    ws.onmessage = (event) => this.#receive(event.data);
    ws.onerror = () => {};
    ws.onclose = (event) => this.#ended({ code: event.code, reason: event.reason, wasClean: event.wasClean });
  }

  /** Bytes handed to the socket and not yet sent. */
  get bufferedAmount() {
    return this.#ws.bufferedAmount;
  }

  /** True until the session starts closing. */
  get open() {
    return this.#ws.readyState === WebSocket.OPEN;
  }

  /**
   * Sends one datagram to `port` (the session's login or world port). Returns true when it was
   * handed to the socket, false when it was dropped because more than `maxBufferedBytes` were
   * still waiting to go out. Throws, sending nothing, on another port (RangeError), on more
   * than MAX_DATAGRAM_BYTES (RangeError), on something that is not bytes (TypeError), or once
   * the session is closing (TavrikError "closed").
   */
  send(port, data) {
    if (port !== this.loginPort && port !== this.worldPort) {
      const shown = typeof port === "number" ? port : JSON.stringify(port);
      throw new RangeError(`send: port ${shown} is neither this session's login port (${this.loginPort}) ` +
        `nor its world port (${this.worldPort})`);
    }
    const bytes = asBytes(data);
    if (bytes.byteLength > MAX_DATAGRAM_BYTES) {
      throw new RangeError(`send: a datagram of ${bytes.byteLength} bytes is over the limit of ${MAX_DATAGRAM_BYTES}`);
    }
    if (this.#ws.readyState !== WebSocket.OPEN) {
      throw new TavrikError("closed", "send: the session is closed", this.#closeInfo ?? {});
    }
    // A game datagram that waits behind others arrives stale: better to drop it now.
    if (this.#ws.bufferedAmount > this.maxBufferedBytes) {
      this.dropped++;
      return false;
    }
    const frame = new Uint8Array(2 + bytes.byteLength);
    frame[0] = port >> 8;
    frame[1] = port & 0xff;
    frame.set(bytes, 2);
    this.#ws.send(frame);
    return true;
  }

  /** Closes the session; `onclose` follows once the bridge has answered. */
  close(code = 1000, reason = "") {
    if (this.#ws.readyState === WebSocket.CONNECTING || this.#ws.readyState === WebSocket.OPEN) {
      this.#ws.close(code, reason);
    }
  }

  /** The incoming datagrams, as `{ port, bytes }`, until the session ends. */
  async *datagrams() {
    for (;;) {
      if (this.#queueHead < this.#queue.length) {
        yield this.#take();
      } else if (this.#closeInfo) {
        return;
      } else {
        await new Promise((resolve) => { this.#wake = resolve; });
      }
    }
  }

  [Symbol.asyncIterator]() {
    return this.datagrams();
  }

  #receive(data) {
    if (typeof data === "string") {
      this.#protocolError("the bridge sent text after the handshake");
      return;
    }
    if (data.byteLength < 2 || data.byteLength - 2 > MAX_DATAGRAM_BYTES) {
      this.#protocolError(`the bridge sent a frame of ${data.byteLength} bytes`);
      return;
    }
    const bytes = new Uint8Array(data);
    const port = (bytes[0] << 8) | bytes[1];
    if (port !== this.loginPort && port !== this.worldPort) {
      this.#protocolError(`the bridge sent a datagram from port ${port}`);
      return;
    }
    const payload = bytes.subarray(2);
    if (this.ondatagram) {
      this.ondatagram(port, payload);
      return;
    }
    if (this.#queue.length - this.#queueHead >= this.#maxQueued) {
      this.#take();
      this.droppedIncoming++;
    }
    this.#queue.push({ port, bytes: payload });
    this.#wakeReader();
  }

  // The queue is an array read from `#queueHead`, compacted once half of it has been read, so
  // taking is cheap and a queue nobody reads stays within twice its bound.
  #take() {
    const datagram = this.#queue[this.#queueHead];
    this.#queue[this.#queueHead++] = undefined;
    if (this.#queueHead === this.#queue.length) {
      this.#queue.length = this.#queueHead = 0;
    } else if (this.#queueHead >= 64 && this.#queueHead * 2 >= this.#queue.length) {
      this.#queue = this.#queue.slice(this.#queueHead);
      this.#queueHead = 0;
    }
    return datagram;
  }

  #protocolError(what) {
    this.close(PROTOCOL_ERROR_CLOSE_CODE, `protocol error: ${what}`.slice(0, 120));
  }

  #wakeReader() {
    const wake = this.#wake;
    this.#wake = null;
    wake?.();
  }

  #ended(info) {
    if (this.#closeInfo) return;
    this.#closeInfo = info;
    this.#ws.onmessage = this.#ws.onclose = this.#ws.onerror = null;
    this.#wakeReader();
    this.#resolveClosed(info);
    this.onclose?.(info);
  }
}
