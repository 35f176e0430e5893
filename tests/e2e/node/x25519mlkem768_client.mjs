// An independent TLS 1.3 client that offers only X25519MLKEM768 (0x11ec):
// ML-KEM-768 from @noble/post-quantum, x25519, HKDF, AES-GCM and SHA-256
// from Node's own crypto. It completes a handshake (deriving the handshake
// keys from the hybrid secret, decrypting the server's flight and checking
// its Finished, sending its own), then fetches a path over HTTP/1.1.
//
//   node x25519mlkem768_client.mjs PORT PATH
//
// Prints "group 11ec" and the reply's status line. Exits 77 with a line
// starting "skip:" when the npm module is not installed (scripts/setup.sh
// installs it beside this script). The certificate is not checked: the test
// is about the key exchange.
import crypto from 'node:crypto';
import net from 'node:net';

let mlkem;
try {
  ({ ml_kem768: mlkem } = await import('@noble/post-quantum/ml-kem'));
} catch (e) {
  console.log(`skip: @noble/post-quantum is not installed (${e.code ?? e.message})`);
  process.exit(77);
}

const [port, path] = [Number(process.argv[2]), process.argv[3] ?? '/'];
const groupX25519MlKem768 = 0x11ec;

const u8 = (n) => Buffer.from([n]);
const u16 = (n) => Buffer.from([n >> 8, n & 0xff]);
const u24 = (n) => Buffer.from([n >> 16, (n >> 8) & 0xff, n & 0xff]);
const vec8 = (b) => Buffer.concat([u8(b.length), b]);
const vec16 = (b) => Buffer.concat([u16(b.length), b]);
const ext = (type, body) => Buffer.concat([u16(type), vec16(body)]);
const handshake = (type, body) => Buffer.concat([u8(type), u24(body.length), body]);
const sha256 = (b) => crypto.createHash('sha256').update(b).digest();
const hmac = (key, b) => crypto.createHmac('sha256', key).update(b).digest();

// RFC 8446 7.1.
const extract = (salt, ikm) => hmac(salt, ikm);
function expandLabel(secret, label, context, length) {
  const info = Buffer.concat([u16(length), vec8(Buffer.from('tls13 ' + label)), vec8(context)]);
  let out = Buffer.alloc(0);
  let block = Buffer.alloc(0);
  for (let i = 1; out.length < length; i++) {
    block = hmac(secret, Buffer.concat([block, info, u8(i)]));
    out = Buffer.concat([out, block]);
  }
  return out.subarray(0, length);
}
const deriveSecret = (secret, label, messages) => expandLabel(secret, label, sha256(messages), 32);

// Record protection for TLS_AES_128_GCM_SHA256 (RFC 8446 5.2, 5.3).
class Protection {
  constructor(secret) {
    this.key = expandLabel(secret, 'key', Buffer.alloc(0), 16);
    this.iv = expandLabel(secret, 'iv', Buffer.alloc(0), 12);
    this.seq = 0n;
  }
  nonce() {
    const n = Buffer.from(this.iv);
    const s = Buffer.alloc(8);
    s.writeBigUInt64BE(this.seq++);
    for (let i = 0; i < 8; i++) n[4 + i] ^= s[i];
    return n;
  }
  seal(type, content) {
    const inner = Buffer.concat([content, u8(type)]);
    const header = Buffer.concat([u8(23), u16(0x0303), u16(inner.length + 16)]);
    const c = crypto.createCipheriv('aes-128-gcm', this.key, this.nonce());
    c.setAAD(header);
    return Buffer.concat([header, c.update(inner), c.final(), c.getAuthTag()]);
  }
  open(header, body) {
    const d = crypto.createDecipheriv('aes-128-gcm', this.key, this.nonce());
    d.setAAD(header);
    d.setAuthTag(body.subarray(body.length - 16));
    const inner = Buffer.concat([d.update(body.subarray(0, body.length - 16)), d.final()]);
    let end = inner.length - 1;
    while (end >= 0 && inner[end] === 0) end--;
    return { type: inner[end], content: inner.subarray(0, end) };
  }
}

// The connection: records in, whole handshake messages and application data out.
const socket = net.connect(port, '127.0.0.1');
let input = Buffer.alloc(0);
let waiter = null;
let closed = false;
socket.on('data', (d) => {
  input = Buffer.concat([input, d]);
  waiter?.();
});
socket.on('end', () => {
  closed = true;
  waiter?.();
});
socket.on('error', (e) => fail(`socket: ${e.message}`));
function fail(why) {
  console.log(`error: ${why}`);
  process.exit(1);
}
async function readRecord() {
  for (;;) {
    if (input.length >= 5) {
      const length = input.readUInt16BE(3);
      if (input.length >= 5 + length) {
        const header = input.subarray(0, 5);
        const body = input.subarray(5, 5 + length);
        input = input.subarray(5 + length);
        return { type: header[0], header, body };
      }
    }
    if (closed) return null;
    await new Promise((resolve) => (waiter = resolve));
    waiter = null;
  }
}

let readKeys = null;
let handshakeBytes = Buffer.alloc(0);
async function readMessage() {
  for (;;) {
    if (handshakeBytes.length >= 4) {
      const length = handshakeBytes.readUIntBE(1, 3);
      if (handshakeBytes.length >= 4 + length) {
        const message = handshakeBytes.subarray(0, 4 + length);
        handshakeBytes = handshakeBytes.subarray(4 + length);
        return message;
      }
    }
    const rec = await readRecord();
    if (!rec) fail('connection closed during the handshake');
    if (rec.type === 20) continue;  // change_cipher_spec, for middleboxes
    if (rec.type === 21) fail(`alert ${rec.body.toString('hex')}`);
    let { type, content } = readKeys ? readKeys.open(rec.header, rec.body) : { type: rec.type, content: rec.body };
    if (type === 21) fail(`alert ${content.toString('hex')}`);
    if (type !== 22) fail(`unexpected record type ${type}`);
    handshakeBytes = Buffer.concat([handshakeBytes, content]);
  }
}

// ClientHello: one suite, one group, one share.
const { publicKey: ek, secretKey: dk } = mlkem.keygen(crypto.randomBytes(64));
const x25519 = crypto.generateKeyPairSync('x25519');
const x25519Public = Buffer.from(x25519.publicKey.export({ format: 'jwk' }).x, 'base64url');
const share = Buffer.concat([Buffer.from(ek), x25519Public]);
const serverName = Buffer.from('localhost');
const alpn = Buffer.from('http/1.1');
const hello = handshake(1, Buffer.concat([
  u16(0x0303), crypto.randomBytes(32), vec8(crypto.randomBytes(32)), vec16(u16(0x1301)), vec8(u8(0)),
  vec16(Buffer.concat([
    ext(0, vec16(Buffer.concat([u8(0), vec16(serverName)]))),
    ext(10, vec16(u16(groupX25519MlKem768))),
    ext(13, vec16(Buffer.concat([0x0403, 0x0804, 0x0807, 0x0503, 0x0805].map(u16)))),
    ext(16, vec16(vec8(alpn))),
    ext(43, vec8(u16(0x0304))),
    ext(51, vec16(Buffer.concat([u16(groupX25519MlKem768), vec16(share)]))),
  ])),
]));
socket.write(Buffer.concat([u8(22), u16(0x0301), u16(hello.length), hello]));

// ServerHello: the ML-KEM ciphertext, then the server's x25519 key.
const serverHello = await readMessage();
if (serverHello[0] !== 2) fail(`expected ServerHello, got message type ${serverHello[0]}`);
let at = 4 + 2 + 32;
at += 1 + serverHello[at];  // session ID
const suite = serverHello.readUInt16BE(at);
at += 3;
const extensionsEnd = at + 2 + serverHello.readUInt16BE(at);
at += 2;
let serverShare = null;
let group = 0;
while (at < extensionsEnd) {
  const type = serverHello.readUInt16BE(at);
  const length = serverHello.readUInt16BE(at + 2);
  if (type === 51) {
    group = serverHello.readUInt16BE(at + 4);
    serverShare = serverHello.subarray(at + 8, at + 8 + serverHello.readUInt16BE(at + 6));
  }
  at += 4 + length;
}
if (suite !== 0x1301 || group !== groupX25519MlKem768 || !serverShare) fail('ServerHello without our suite and group');
if (serverShare.length !== 1088 + 32) fail(`server share of ${serverShare.length} bytes`);
const kemSecret = Buffer.from(mlkem.decapsulate(serverShare.subarray(0, 1088), dk));
const serverX25519 = crypto.createPublicKey({
  key: { kty: 'OKP', crv: 'X25519', x: serverShare.subarray(1088).toString('base64url') },
  format: 'jwk',
});
const x25519Secret = crypto.diffieHellman({ privateKey: x25519.privateKey, publicKey: serverX25519 });
const shared = Buffer.concat([kemSecret, x25519Secret]);

const zeros = Buffer.alloc(32);
let transcript = Buffer.concat([hello, serverHello]);
const early = extract(zeros, zeros);
const handshakeSecret = extract(deriveSecret(early, 'derived', Buffer.alloc(0)), shared);
const clientHandshake = deriveSecret(handshakeSecret, 'c hs traffic', transcript);
const serverHandshake = deriveSecret(handshakeSecret, 's hs traffic', transcript);
readKeys = new Protection(serverHandshake);

// The server's encrypted flight, up to its Finished.
for (;;) {
  const message = await readMessage();
  if (message[0] === 20) {
    const want = hmac(expandLabel(serverHandshake, 'finished', Buffer.alloc(0), 32), sha256(transcript));
    if (!crypto.timingSafeEqual(want, message.subarray(4))) fail('server Finished does not verify');
    transcript = Buffer.concat([transcript, message]);
    break;
  }
  transcript = Buffer.concat([transcript, message]);
}
const master = extract(deriveSecret(handshakeSecret, 'derived', Buffer.alloc(0)), zeros);
const clientApplication = new Protection(deriveSecret(master, 'c ap traffic', transcript));
const serverApplication = new Protection(deriveSecret(master, 's ap traffic', transcript));
const finished = handshake(20, hmac(expandLabel(clientHandshake, 'finished', Buffer.alloc(0), 32), sha256(transcript)));
socket.write(new Protection(clientHandshake).seal(22, finished));
console.log(`group ${group.toString(16)}`);

// One request under the application keys; the reply's first line.
socket.write(clientApplication.seal(23, Buffer.from(`GET ${path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n`)));
let reply = Buffer.alloc(0);
for (;;) {
  const rec = await readRecord();
  if (!rec) break;
  const { type, content } = serverApplication.open(rec.header, rec.body);
  if (type === 21) break;  // close_notify
  if (type === 23) reply = Buffer.concat([reply, content]);
  if (reply.includes('\r\n')) break;
}
console.log(reply.toString('latin1').split('\r\n')[0]);
socket.destroy();
