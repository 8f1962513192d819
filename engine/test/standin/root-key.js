// The stand-in's root key: it signs the intermediate certificate of every
// connection. Fixed, so that the engine's Node can be told to trust it by the
// preload (trust-root.js) without the two processes sharing anything else.

import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const curve = require('libsignal/src/curve.js');

const privateKey = Buffer.from('50b7c1a3a5e8c34b5f51f1bb1f2d38a5d6b2a7a1c4a9e1f0d2c3b4a5968778e9', 'hex');
privateKey[0] &= 248;
privateKey[31] &= 127;
privateKey[31] |= 64;

export const ROOT = {
  private: privateKey,
  // Without the key-type byte, as WhatsApp's root key is kept.
  public: Buffer.from(curve.getPublicFromPrivateKey(privateKey)).subarray(1),
};
