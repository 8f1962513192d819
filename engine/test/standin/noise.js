// WhatsApp's side of the Noise XX handshake and of the encrypted frames after
// it: the mirror of Baileys' noise handler. The server proves itself with a
// static key and a certificate chain (an intermediate certificate signed by the
// stand-in's root key, a leaf signed by the intermediate), exactly what the
// client checks against the root key it trusts.

import {
  Curve,
  NOISE_MODE,
  NOISE_WA_HEADER,
  WA_CERT_DETAILS,
  aesDecryptGCM,
  aesEncryptGCM,
  hkdf,
  proto,
  sha256,
} from '@whiskeysockets/baileys';

import { ROOT } from './root-key.js';

function iv(counter) {
  const out = Buffer.alloc(12);
  out.writeUInt32BE(counter, 8);
  return out;
}

// A certificate chain for `staticKey` under the root key.
export function certificateChain(staticKey, root = ROOT) {
  const intermediateKey = Curve.generateKeyPair();
  const intermediate = proto.CertChain.NoiseCertificate.Details.encode({
    serial: 1,
    issuerSerial: WA_CERT_DETAILS.SERIAL,
    key: intermediateKey.public,
  }).finish();
  const leaf = proto.CertChain.NoiseCertificate.Details.encode({ serial: 2, issuerSerial: 1, key: staticKey.public }).finish();
  return proto.CertChain.encode({
    intermediate: { details: intermediate, signature: Curve.sign(root.private, intermediate) },
    leaf: { details: leaf, signature: Curve.sign(intermediateKey.private, leaf) },
  }).finish();
}

// The handshake state of one connection, server side.
export class ServerNoise {
  constructor(staticKey, chain) {
    this.staticKey = staticKey;
    this.chain = chain;
    this.hash = Buffer.from(NOISE_MODE);
    this.salt = this.hash;
    this.key = this.hash;
    this.counter = 0;
    this.sendKey = null;
    this.recvKey = null;
    this.sendCounter = 0;
    this.recvCounter = 0;
    this.authenticate(NOISE_WA_HEADER);
  }

  authenticate(data) {
    this.hash = sha256(Buffer.concat([this.hash, data]));
  }

  mix(shared) {
    const out = hkdf(Buffer.from(shared), 64, { salt: this.salt, info: '' });
    this.salt = out.subarray(0, 32);
    this.key = out.subarray(32);
    this.counter = 0;
  }

  seal(plain) {
    const out = aesEncryptGCM(plain, this.key, iv(this.counter++), this.hash);
    this.authenticate(out);
    return out;
  }

  open(sealed) {
    const out = aesDecryptGCM(sealed, this.key, iv(this.counter++), this.hash);
    this.authenticate(sealed);
    return out;
  }

  // The client's hello in, the server's hello out (encoded).
  serverHello(clientHelloBytes) {
    const { clientHello } = proto.HandshakeMessage.decode(clientHelloBytes);
    if (!clientHello?.ephemeral?.length) throw new Error('no client hello');
    this.clientEphemeral = Buffer.from(clientHello.ephemeral);
    this.authenticate(this.clientEphemeral);
    this.ephemeral = Curve.generateKeyPair();
    this.authenticate(this.ephemeral.public);
    this.mix(Curve.sharedKey(this.ephemeral.private, this.clientEphemeral));
    const encStatic = this.seal(this.staticKey.public);
    this.mix(Curve.sharedKey(this.staticKey.private, this.clientEphemeral));
    const payload = this.seal(this.chain);
    return proto.HandshakeMessage.encode({
      serverHello: { ephemeral: this.ephemeral.public, static: encStatic, payload },
    }).finish();
  }

  // The client's finish in: answers its noise key and its ClientPayload.
  clientFinish(bytes) {
    const { clientFinish } = proto.HandshakeMessage.decode(bytes);
    const noiseKey = this.open(clientFinish.static);
    this.mix(Curve.sharedKey(this.ephemeral.private, noiseKey));
    const payload = proto.ClientPayload.decode(this.open(clientFinish.payload));
    const out = hkdf(Buffer.alloc(0), 64, { salt: this.salt, info: '' });
    // The client writes with the first half and reads with the second.
    this.recvKey = out.subarray(0, 32);
    this.sendKey = out.subarray(32);
    return { noiseKey, payload };
  }

  encrypt(plain) {
    return aesEncryptGCM(plain, this.sendKey, iv(this.sendCounter++), Buffer.alloc(0));
  }

  decrypt(sealed) {
    return aesDecryptGCM(sealed, this.recvKey, iv(this.recvCounter++), Buffer.alloc(0));
  }
}

// Splits what arrives on the WebSocket into frames: the client's first message
// starts with its intro header ("WA" and the dictionary version, after an
// "ED" routing header when it has routing info), every frame with its 3-byte
// length.
export class FrameReader {
  constructor() {
    this.pending = Buffer.alloc(0);
    this.introSeen = false;
    this.routingInfo = null;
  }

  push(data) {
    this.pending = Buffer.concat([this.pending, data]);
    if (!this.introSeen) {
      if (this.pending.subarray(0, 2).toString() === 'ED') {
        if (this.pending.length < 7) return [];
        const length = (this.pending[4] << 16) | this.pending.readUInt16BE(5);
        if (this.pending.length < 7 + length + 4) return [];
        this.routingInfo = this.pending.subarray(7, 7 + length);
        this.pending = this.pending.subarray(7 + length);
      }
      if (this.pending.length < 4) return [];
      if (!this.pending.subarray(0, 4).equals(NOISE_WA_HEADER)) throw new Error('bad intro header');
      this.pending = this.pending.subarray(4);
      this.introSeen = true;
    }
    const frames = [];
    while (this.pending.length >= 3) {
      const size = (this.pending[0] << 16) | (this.pending[1] << 8) | this.pending[2];
      if (this.pending.length < size + 3) break;
      frames.push(this.pending.subarray(3, size + 3));
      this.pending = this.pending.subarray(size + 3);
    }
    return frames;
  }
}

export function frame(data) {
  const out = Buffer.alloc(3 + data.length);
  out[0] = (data.length >>> 16) & 0xff;
  out[1] = (data.length >>> 8) & 0xff;
  out[2] = data.length & 0xff;
  out.set(data, 3);
  return out;
}
