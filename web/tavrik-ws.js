// tavrik-ws: reach a UDP game server from a browser through tavrik-wsbridge.
//
//   import { connect } from "./tavrik-ws.js";
//   const session = await connect("wss://bridge.example.org/", { host: "game.example.org", loginPort: 9000 });
//   session.ondatagram = (port, bytes) => { ... };
//   session.send(session.loginPort, bytes);
//
// One connection carries one player's datagrams: a WebSocket, or a WebTransport session
// (HTTP/3; its datagrams are unreliable and unordered, so a lost packet holds back no other).
// It opens with a JSON request naming the game server, the bridge answers with a JSON reply
// that accepts or refuses, and from then on every message is one datagram: its UDP port
// (2 bytes, big-endian), then its bytes. Over WebSocket the request and reply are text
// messages and each datagram a binary message; over WebTransport they are one line each on the
// session's first bidirectional stream, and each datagram a WebTransport datagram (or, when
// larger than the path takes, a unidirectional stream of its own).
//
//   connect(url, { transport: "auto", serverCertificateHashes, ... })
//
// picks WebTransport when the browser and the bridge have it and falls back to WebSocket;
// `session.transport` says which. No dependencies.

/** The version of the handshake this library speaks. */
export const PROTOCOL_VERSION = 1;

/** The largest datagram the bridge relays, in bytes. */
export const MAX_DATAGRAM_BYTES = 4096;

/** The code a session closes with when the bridge breaks the protocol. */
export const PROTOCOL_ERROR_CLOSE_CODE = 4002;

const DEFAULT_TIMEOUT_MS = 10_000;
const DEFAULT_MAX_QUEUED_DATAGRAMS = 1024;
// How long "auto" gives WebTransport before it tries WebSocket.
const DEFAULT_WEBTRANSPORT_TIMEOUT_MS = 3_000;
const TRANSPORTS = ["websocket", "webtransport", "auto"];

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
    maxBufferedBytes = Infinity, maxQueuedDatagrams = DEFAULT_MAX_QUEUED_DATAGRAMS,
    serverCertificateHashes, webTransportTimeoutMs = DEFAULT_WEBTRANSPORT_TIMEOUT_MS } = options;
  let target;
  try {
    target = new URL(url, globalThis.location?.href);
  } catch {
    throw new TypeError(`connect: ${JSON.stringify(String(url))} is not a URL`);
  }
  const https = target.protocol === "https:";
  if (target.protocol !== "ws:" && target.protocol !== "wss:" && !https) {
    throw new TypeError(`connect: the URL must start with ws://, wss:// or https://, not ${target.protocol}//`);
  }
  const transport = options.transport ?? (https ? "webtransport" : "websocket");
  if (!TRANSPORTS.includes(transport)) {
    throw new TypeError(`connect: transport must be "websocket", "webtransport" or "auto", not ${JSON.stringify(transport)}`);
  }
  if (https && transport === "websocket") {
    throw new TypeError("connect: a WebSocket URL starts with ws:// or wss://");
  }
  if (serverCertificateHashes !== undefined && serverCertificateHashes !== null && !Array.isArray(serverCertificateHashes)) {
    throw new TypeError("connect: serverCertificateHashes must be an array of { algorithm, value }");
  }
  if (!(typeof webTransportTimeoutMs === "number" && webTransportTimeoutMs > 0)) {
    throw new RangeError(`connect: webTransportTimeoutMs must be a positive number of milliseconds, not ${webTransportTimeoutMs}`);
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
  // Browsers cannot set headers on a WebSocket or a WebTransport session: the token travels
  // in the query.
  if (token) target.searchParams.set("token", token);
  // The same address serves both (a WebTransport listener may take the port number of the
  // WebSocket one): wss://host:port/path and https://host:port/path.
  const webTransportUrl = new URL(target);
  webTransportUrl.protocol = "https:";
  const webSocketUrl = new URL(target);
  if (https) webSocketUrl.protocol = "wss:";
  const hello = { v: PROTOCOL_VERSION, host, login_port: loginPort };
  if (worldPort !== undefined && worldPort !== null) hello.world_port = worldPort;
  return {
    transport, webSocketUrl, webTransportUrl, hello, timeoutMs, maxBufferedBytes, maxQueuedDatagrams,
    serverCertificateHashes: serverCertificateHashes ?? undefined, webTransportTimeoutMs,
  };
}

function closeText(code, reason) {
  return reason ? `code ${code}: ${reason}` : `code ${code}`;
}

// The bridge's reply to the hello, checked: the accepting reply, or a TavrikError.
function parseReply(text) {
  let reply;
  try {
    reply = JSON.parse(text);
  } catch {
    throw new TavrikError("protocol", `the bridge's answer is not JSON: ${text.slice(0, 200)}`);
  }
  if (reply?.ok === false) {
    throw new TavrikError("refused", typeof reply.error === "string" ? reply.error : "refused by the bridge");
  }
  if (reply?.ok !== true || typeof reply.ip !== "string" || !isPort(reply.login_port) || !isPort(reply.world_port)) {
    throw new TavrikError("protocol", `the bridge's answer is not one this library understands: ${text.slice(0, 200)}`);
  }
  return reply;
}

/**
 * Opens a session: connects to the bridge at `url`, asks it for the game server `host`, and
 * resolves once the bridge has accepted. `transport` picks the carrier: "websocket" (the
 * default for a ws:// or wss:// URL), "webtransport" (the default for an https:// URL), or
 * "auto": WebTransport first, for `webTransportTimeoutMs`, then WebSocket when the browser or
 * the bridge has no WebTransport. A ws:// or wss:// URL names the WebTransport listener with
 * https:// and the same host, port and path. Rejects with a TavrikError: "refused" with the
 * bridge's own reason as the message, "timeout" after `timeoutMs`, "closed" when the connection
 * ends first (a refused upgrade, an untrusted certificate or an unreachable bridge all end here:
 * browsers do not tell a page why a connection failed).
 */
export function connect(url, options) {
  let checked;
  try {
    checked = checkOptions(url, options);
  } catch (error) {
    return Promise.reject(error);
  }
  if (checked.transport === "websocket") return openWebSocket(checked);
  if (checked.transport === "webtransport") return openWebTransport(checked, checked.timeoutMs);
  if (typeof globalThis.WebTransport !== "function") return openWebSocket(checked);
  return openWebTransport(checked, Math.min(checked.webTransportTimeoutMs, checked.timeoutMs)).catch((error) => {
    // The bridge's own answer would be the same over WebSocket.
    if (error instanceof TavrikError && (error.kind === "refused" || error.kind === "protocol")) throw error;
    return openWebSocket(checked);
  });
}

function openWebSocket(checked) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(checked.webSocketUrl);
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
        reply = parseReply(event.data);
      } catch (error) {
        giveUp(error);
        return;
      }
      settled = true;
      detach();
      resolve(new Session(new WebSocketCarrier(ws), reply, checked));
    };
  });
}

// The longest hello line read back: the bridge's replies are short.
const MAX_REPLY_BYTES = 64 * 1024;

async function openWebTransport(checked, timeoutMs) {
  if (typeof globalThis.WebTransport !== "function") {
    throw new TavrikError("closed", "this browser has no WebTransport");
  }
  const options = checked.serverCertificateHashes ? { serverCertificateHashes: checked.serverCertificateHashes } : {};
  let wt;
  try {
    wt = new WebTransport(checked.webTransportUrl, options);
  } catch (error) {
    throw new TavrikError("closed", `WebTransport to the bridge could not start (${error?.message ?? error})`);
  }
  // Its end is read where it matters; an end nobody waits for is not an unhandled rejection.
  wt.closed.catch(() => {});
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new TavrikError("timeout", `the bridge did not answer within ${timeoutMs} ms`)), timeoutMs);
  });
  try {
    const reply = await Promise.race([webTransportHello(wt, checked.hello), timeout]);
    return new Session(new WebTransportCarrier(wt), reply, checked);
  } catch (error) {
    try { wt.close(); } catch { /* already closed */ }
    if (error instanceof TavrikError) throw error;
    throw new TavrikError("closed", `the WebTransport session to the bridge ended before it answered (${error?.message ?? error})`);
  } finally {
    clearTimeout(timer);
  }
}

// The hello and its reply, one line each way on the session's first bidirectional stream.
async function webTransportHello(wt, hello) {
  try {
    await wt.ready;
  } catch (error) {
    throw new TavrikError("closed", `the WebTransport session to the bridge did not open (${error?.message ?? error})`);
  }
  const stream = await wt.createBidirectionalStream();
  const writer = stream.writable.getWriter();
  await writer.write(new TextEncoder().encode(JSON.stringify(hello) + "\n"));
  await writer.close();
  const reader = stream.readable.getReader();
  const decoder = new TextDecoder();
  let text = "";
  for (;;) {
    let chunk;
    try {
      chunk = await reader.read();
    } catch {
      chunk = { done: true };
    }
    if (chunk.value) text += decoder.decode(chunk.value, { stream: true });
    const end = text.indexOf("\n");
    if (end >= 0) return parseReply(text.slice(0, end));
    if (text.length > MAX_REPLY_BYTES) throw new TavrikError("protocol", "the bridge's answer has no end");
    if (chunk.done) break;
  }
  if (text !== "") return parseReply(text);
  const info = await wt.closed.then((closed) => closed, () => ({}));
  throw new TavrikError("closed",
    `the connection to the bridge closed before it answered (${closeText(info?.closeCode ?? 0, info?.reason ?? "")})`,
    { code: info?.closeCode ?? 0, reason: info?.reason ?? "" });
}

// What a session sends and receives through, whatever carries it: `send(frame)`, `open`,
// `bufferedAmount`, `close(code, reason)`, and `onmessage(bytes or text)`, `onclose(info)`.
class WebSocketCarrier {
  kind = "websocket";
  onmessage = null;
  onclose = null;
  #ws;

  constructor(ws) {
    this.#ws = ws;
    ws.onmessage = (event) => this.onmessage?.(typeof event.data === "string" ? event.data : new Uint8Array(event.data));
    ws.onerror = () => {};
    ws.onclose = (event) => {
      ws.onmessage = ws.onclose = ws.onerror = null;
      this.onclose?.({ code: event.code, reason: event.reason, wasClean: event.wasClean });
    };
  }

  get open() { return this.#ws.readyState === WebSocket.OPEN; }
  get bufferedAmount() { return this.#ws.bufferedAmount; }
  // Past `maxBufferedBytes` waiting to go out, a datagram is dropped rather than queued.
  send(frame, maxBufferedBytes) {
    if (this.#ws.bufferedAmount > maxBufferedBytes) return false;
    this.#ws.send(frame);
    return true;
  }
  close(code, reason) {
    if (this.#ws.readyState === WebSocket.CONNECTING || this.#ws.readyState === WebSocket.OPEN) this.#ws.close(code, reason);
  }
}

// Large messages under way on streams of their own at once; past it, one more is dropped.
const MAX_STREAMS_IN_FLIGHT = 8;
// Datagrams the browser holds each way before it drops (sending: `send` reports the drop).
const DATAGRAM_QUEUE = 256;

class WebTransportCarrier {
  kind = "webtransport";
  onmessage = null;
  onclose = null;
  #wt;
  #writer;
  #ended = false;
  #closing = false;
  #streamsInFlight = 0;
  #pending = 0;

  constructor(wt) {
    this.#wt = wt;
    // The browser's own queues hold one datagram by default: a burst (a datagram to each
    // port in one turn of the game loop) would lose all but the first.
    if ("outgoingHighWaterMark" in wt.datagrams) wt.datagrams.outgoingHighWaterMark = DATAGRAM_QUEUE;
    if ("incomingHighWaterMark" in wt.datagrams) wt.datagrams.incomingHighWaterMark = DATAGRAM_QUEUE;
    this.#writer = wt.datagrams.writable.getWriter();
    this.#writer.closed.catch(() => {});
    this.#readDatagrams();
    this.#readStreams();
    wt.closed.then(
      (info) => this.#end({ code: info?.closeCode ?? 0, reason: info?.reason ?? "", wasClean: true }),
      (error) => this.#end({ code: 1006, reason: String(error?.message ?? ""), wasClean: false }));
  }

  get open() { return !this.#ended && !this.#closing; }
  // Datagrams handed over and not yet taken by the browser (counted, not their bytes).
  get bufferedAmount() {
    return this.#pending;
  }
  // Never waits: past DATAGRAM_QUEUE datagrams the browser has not taken yet, one more is
  // dropped, as the network would drop it; one larger than a datagram goes on a
  // unidirectional stream of its own.
  send(frame) {
    if (frame.byteLength > this.#wt.datagrams.maxDatagramSize) return this.#sendOnStream(frame);
    if (this.#pending >= DATAGRAM_QUEUE) return false;
    this.#pending++;
    this.#writer.write(frame).catch(() => {}).finally(() => { this.#pending--; });
    return true;
  }
  close(code, reason) {
    if (this.#ended || this.#closing) return;
    this.#closing = true;
    try { this.#wt.close({ closeCode: code, reason }); } catch { /* closed already */ }
  }

  #sendOnStream(frame) {
    if (this.#streamsInFlight >= MAX_STREAMS_IN_FLIGHT) return false;
    this.#streamsInFlight++;
    this.#wt.createUnidirectionalStream()
      .then(async (stream) => {
        const writer = stream.getWriter();
        await writer.write(frame);
        await writer.close();
      })
      .catch(() => {})
      .finally(() => { this.#streamsInFlight--; });
    return true;
  }

  async #readDatagrams() {
    const reader = this.#wt.datagrams.readable.getReader();
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        this.onmessage?.(value);
      }
    } catch { /* the session ended */ }
  }

  async #readStreams() {
    const streams = this.#wt.incomingUnidirectionalStreams.getReader();
    try {
      for (;;) {
        const { value, done } = await streams.read();
        if (done) return;
        this.#readMessage(value);
      }
    } catch { /* the session ended */ }
  }

  // One stream, one message; one over the largest frame is handed on all the same, so the
  // session refuses it by its size as it refuses such a datagram.
  async #readMessage(stream) {
    const reader = stream.getReader();
    const chunks = [];
    let size = 0;
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        size += value.byteLength;
        if (size > 2 + MAX_DATAGRAM_BYTES + 1) {
          reader.cancel().catch(() => {});
          break;
        }
        chunks.push(value);
      }
    } catch {
      return;
    }
    const message = new Uint8Array(size);
    let at = 0;
    for (const chunk of chunks) {
      message.set(chunk.subarray(0, Math.min(chunk.byteLength, size - at)), at);
      at += chunk.byteLength;
    }
    if (!this.#ended) this.onmessage?.(message);
  }

  #end(info) {
    if (this.#ended) return;
    this.#ended = true;
    this.onclose?.(info);
  }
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
  #carrier;
  #maxQueued;
  #queue = [];
  #queueHead = 0;
  #wake = null;
  #closeInfo = null;
  #resolveClosed;

  constructor(carrier, reply, { maxBufferedBytes, maxQueuedDatagrams }) {
    this.#carrier = carrier;
    this.#maxQueued = maxQueuedDatagrams;
    /** What carries the session: "websocket" or "webtransport". */
    this.transport = carrier.kind;
    /** The game server's address, as the bridge resolved it. */
    this.ip = reply.ip;
    /** The ports the bridge relays to and from. */
    this.loginPort = reply.login_port;
    this.worldPort = reply.world_port;
    /**
     * Over WebSocket: above this many bytes waiting to go out, `send` drops instead of
     * queueing. WebTransport drops when the browser's own datagram queue is full.
     */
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

    carrier.onmessage = (data) => this.#receive(data);
    carrier.onclose = (info) => this.#ended(info);
  }

  /** Bytes (WebSocket) or datagrams (WebTransport) handed over and not yet sent. */
  get bufferedAmount() {
    return this.#carrier.bufferedAmount;
  }

  /** True until the session starts closing. */
  get open() {
    return this.#carrier.open;
  }

  /**
   * Sends one datagram to `port` (the session's login or world port). Never waits. Returns true
   * when it was handed over, false when it was dropped because too much was still waiting to
   * go out (more than `maxBufferedBytes` over WebSocket, a full queue over WebTransport). Throws, sending nothing, on another port (RangeError), on more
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
    if (!this.#carrier.open) {
      throw new TavrikError("closed", "send: the session is closed", this.#closeInfo ?? {});
    }
    const frame = new Uint8Array(2 + bytes.byteLength);
    frame[0] = port >> 8;
    frame[1] = port & 0xff;
    frame.set(bytes, 2);
    // A game datagram that waits behind others arrives stale: better to drop it now.
    if (!this.#carrier.send(frame, this.maxBufferedBytes)) {
      this.dropped++;
      return false;
    }
    return true;
  }

  /** Closes the session; `onclose` follows once the bridge has answered. */
  close(code = 1000, reason = "") {
    this.#carrier.close(code, reason);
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
    const bytes = data;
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
    this.#carrier.onmessage = this.#carrier.onclose = null;
    this.#wakeReader();
    this.#resolveClosed(info);
    this.onclose?.(info);
  }
}
