// Type declarations for tavrik-ws.js.

/** The version of the handshake this library speaks. */
export declare const PROTOCOL_VERSION: 1;
/** The largest datagram the bridge relays, in bytes. */
export declare const MAX_DATAGRAM_BYTES: 4096;
/** The code a session closes with when the bridge breaks the protocol. */
export declare const PROTOCOL_ERROR_CLOSE_CODE: 4002;

/** What carries a session. */
export type Transport = "websocket" | "webtransport";

/** A certificate hash a page pins for WebTransport (a certificate valid under 14 days). */
export interface CertificateHash {
  algorithm: "sha-256";
  value: BufferSource;
}

export interface ConnectOptions {
  /**
   * "websocket" (the default for a ws:// or wss:// URL), "webtransport" (the default for an
   * https:// URL), or "auto": WebTransport first, WebSocket when it cannot be had.
   */
  transport?: Transport | "auto";
  /** For WebTransport to a bridge with a development certificate (`tavrik-wsbridge dev-cert`). */
  serverCertificateHashes?: CertificateHash[];
  /** How long "auto" gives WebTransport before it tries WebSocket (default 3,000 ms). */
  webTransportTimeoutMs?: number;
  /** The game server: a host name or an IP address, as the bridge should resolve it. */
  host: string;
  /** Its UDP login port. */
  loginPort: number;
  /** Its UDP world port; left out, the bridge derives it from the login port. */
  worldPort?: number | null;
  /** A connect token, for a bridge that requires one (sent in the URL's query). */
  token?: string | null;
  /** How long to wait for the bridge's answer, in milliseconds (default 10,000). */
  timeoutMs?: number;
  /**
   * Over WebSocket, above this many bytes waiting to go out, `send` drops datagrams (default:
   * no limit). WebTransport drops when the browser's datagram queue is full.
   */
  maxBufferedBytes?: number;
  /** How many incoming datagrams wait for the iterator before the oldest is dropped (1,024). */
  maxQueuedDatagrams?: number;
}

export interface CloseInfo {
  code: number;
  reason: string;
  wasClean: boolean;
}

export interface Datagram {
  port: number;
  bytes: Uint8Array;
}

export type TavrikErrorKind = "refused" | "timeout" | "closed" | "protocol";

export declare class TavrikError extends Error {
  constructor(kind: TavrikErrorKind, message: string, details?: { code?: number; reason?: string });
  readonly name: "TavrikError";
  readonly kind: TavrikErrorKind;
  /** For "closed": the close code (WebSocket's, or the WebTransport session's). */
  readonly code?: number;
  /** For "closed": the close reason. */
  readonly reason?: string;
}

export declare class Session implements AsyncIterable<Datagram> {
  /** What carries the session. */
  readonly transport: Transport;
  /** The game server's address, as the bridge resolved it. */
  readonly ip: string;
  readonly loginPort: number;
  readonly worldPort: number;
  /** Above this many bytes waiting to go out, `send` drops instead of queueing. */
  maxBufferedBytes: number;
  /** Datagrams `send` dropped because too much was waiting to go out. */
  readonly dropped: number;
  /** Incoming datagrams dropped because nobody took them from the queue in time. */
  readonly droppedIncoming: number;
  /** Every incoming datagram, when set; `bytes` is a view of the received message. */
  ondatagram: ((port: number, bytes: Uint8Array) => void) | null;
  /** Once, when the session has ended. */
  onclose: ((info: CloseInfo) => void) | null;
  /** Resolves when the session has ended. */
  readonly closed: Promise<CloseInfo>;
  /** Bytes (WebSocket) or datagrams (WebTransport) handed over and not yet sent. */
  readonly bufferedAmount: number;
  /** True until the session starts closing. */
  readonly open: boolean;

  /**
   * Sends one datagram to the login or the world port; never waits. Returns false when it was
   * dropped because too much was waiting to go out. Throws RangeError for another
   * port or more than MAX_DATAGRAM_BYTES, TypeError for something that is not bytes, and
   * TavrikError ("closed") once the session is closing.
   */
  send(port: number, bytes: ArrayBuffer | ArrayBufferView): boolean;
  /** Closes the session: code 1000 or 3000-4999, reason up to 123 bytes of UTF-8. */
  close(code?: number, reason?: string): void;
  /** The incoming datagrams until the session ends (when `ondatagram` is not set). */
  datagrams(): AsyncGenerator<Datagram, void, undefined>;
  [Symbol.asyncIterator](): AsyncGenerator<Datagram, void, undefined>;
}

/**
 * Connects to the bridge at `url` (ws://, wss:// or, for WebTransport, https://) and asks it
 * for the game server in
 * `options`. Rejects with a TavrikError: "refused" (the message is the bridge's reason),
 * "timeout", "closed" or "protocol"; with a TypeError or RangeError for bad options.
 */
export declare function connect(url: string | URL, options: ConnectOptions): Promise<Session>;
