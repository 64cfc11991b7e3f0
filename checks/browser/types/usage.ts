// A game's use of the library, compiled against its declarations: what must type-check does,
// and each `@ts-expect-error` line is a mistake the declarations must catch.
import {
  connect, MAX_DATAGRAM_BYTES, PROTOCOL_ERROR_CLOSE_CODE, Session, TavrikError,
  type CloseInfo, type ConnectOptions, type Datagram, type Transport,
} from "../../../web/tavrik-ws.js";

export async function play(url: string): Promise<number> {
  const options: ConnectOptions = { host: "game.example.org", loginPort: 9000, token: "t", maxBufferedBytes: 65536 };
  let session: Session;
  try {
    session = await connect(new URL(url), options);
  } catch (e) {
    if (e instanceof TavrikError && e.kind === "refused") return -1;
    throw e;
  }
  const ip: string = session.ip;
  const carrier: Transport = session.transport;
  const pinned = await connect("https://bridge.example.org:8443/", {
    host: "game.example.org", loginPort: 9000, transport: "auto", webTransportTimeoutMs: 2000,
    serverCertificateHashes: [{ algorithm: "sha-256", value: new Uint8Array(32) }],
  });
  pinned.close();
  const sent: boolean = session.send(session.worldPort, new Uint8Array(MAX_DATAGRAM_BYTES));
  session.send(session.loginPort, new DataView(new ArrayBuffer(4)));
  session.send(session.loginPort, new ArrayBuffer(0));
  session.ondatagram = (port: number, bytes: Uint8Array) => void [port, bytes.byteLength];
  session.onclose = ({ code, reason, wasClean }: CloseInfo) => void [code, reason, wasClean];
  let total = 0;
  for await (const datagram of session) {
    const { port, bytes }: Datagram = datagram;
    total += port + bytes.length;
  }
  const closed: CloseInfo = await session.closed;
  session.close(PROTOCOL_ERROR_CLOSE_CODE, "done");
  return total + closed.code + session.dropped + session.droppedIncoming + session.bufferedAmount + ip.length + Number(sent) +
    carrier.length;
}

export function mistakes(session: Session): void {
  // @ts-expect-error: the host is required
  void connect("ws://x/", { loginPort: 9000 });
  // @ts-expect-error: ports are numbers
  void connect("ws://x/", { host: "h", loginPort: "9000" });
  // @ts-expect-error: a datagram is bytes, not text
  session.send(9000, "hello");
  // @ts-expect-error: the port comes first
  session.send(new Uint8Array(1));
  // @ts-expect-error: what was dropped is counted by the session, not set by the game
  session.dropped = 0;
  // @ts-expect-error: the transports are a closed set
  void connect("ws://x/", { host: "h", loginPort: 9000, transport: "quic" });
  // @ts-expect-error: the kinds are a closed set
  if (new TavrikError("timeout", "late").kind === "other") return;
}
