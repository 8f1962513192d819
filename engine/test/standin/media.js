// The stand-in's media host: HTTPS on 127.0.0.1 with a self-signed
// certificate (media-cert.pem, for 127.0.0.1) that the test trusts. It
// answers the "w:m" media_conn query with itself as the upload host, takes
// uploads as WhatsApp's media servers do (POST /mms/<kind>/<hash>?auth=…),
// serves them back, and decrypts a media message as its receiver would.

import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import https from 'node:https';

import { aesDecryptWithIV, aesEncrypWithIV, getMediaKeys, hmacSign } from '@whiskeysockets/baileys';

import { result } from './server.js';

export const MEDIA_CERT = new URL('./media-cert.pem', import.meta.url);
const KEY = new URL('./media-key.pem', import.meta.url);
const AUTH = 'standin-media-auth';

export class MediaHost {
  static async start(server) {
    const host = new MediaHost(server);
    await new Promise((resolve) => host.https.listen(0, '127.0.0.1', resolve));
    return host;
  }

  constructor(server) {
    this.files = new Map(); // direct path -> encrypted bytes
    this.uploads = []; // { path, auth, bytes }
    this.https = https.createServer({ cert: readFileSync(MEDIA_CERT), key: readFileSync(KEY) }, (req, res) =>
      this.onRequest(req, res),
    );
    server.handlers['w:m'] = (conn, iq) =>
      result(iq, [
        {
          tag: 'media_conn',
          attrs: { auth: AUTH, ttl: '300', auth_ttl: '3600', max_buckets: '1' },
          content: [{ tag: 'host', attrs: { hostname: this.hostname, maxContentLengthBytes: '104857600' } }],
        },
      ]);
  }

  get hostname() {
    return `127.0.0.1:${this.https.address().port}`;
  }

  close() {
    this.https.closeAllConnections?.();
    return new Promise((resolve) => this.https.close(() => resolve()));
  }

  onRequest(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, `https://${this.hostname}`);
      if (req.method === 'POST' && url.pathname.startsWith('/mms/')) {
        const bytes = Buffer.concat(chunks);
        const directPath = `/v/t62/${createHash('sha256').update(bytes).digest('hex')}`;
        this.files.set(directPath, bytes);
        this.uploads.push({ path: url.pathname, auth: url.searchParams.get('auth'), bytes });
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ url: `https://${this.hostname}${directPath}`, direct_path: directPath }));
        return;
      }
      const file = this.files.get(url.pathname);
      res.writeHead(file ? 200 : 404);
      res.end(file || '');
    });
  }

  // Puts `plain` up encrypted for a media message of `kind`; answers the
  // message fields (as a sender's phone would have uploaded it).
  async put(plain, mediaKey, kind = 'image') {
    const { iv, cipherKey, macKey } = await getMediaKeys(mediaKey, kind);
    const cipher = aesEncrypWithIV(plain, cipherKey, iv);
    const mac = hmacSign(Buffer.concat([iv, cipher]), macKey).subarray(0, 10);
    const enc = Buffer.concat([cipher, mac]);
    const directPath = `/v/t62/${createHash('sha256').update(enc).digest('hex')}`;
    this.files.set(directPath, enc);
    return {
      url: `https://${this.hostname}${directPath}`,
      directPath,
      mediaKey,
      fileEncSha256: createHash('sha256').update(enc).digest(),
      fileSha256: createHash('sha256').update(plain).digest(),
      fileLength: plain.length,
    };
  }

  // The plain bytes of a media message (image, video…) a linked device sent,
  // fetched over HTTPS as a receiver does and checked against its MAC.
  async open(media, kind = 'image') {
    const enc = await new Promise((resolve, reject) => {
      https
        .get(media.url, { ca: readFileSync(MEDIA_CERT) }, (res) => {
          const chunks = [];
          res.on('data', (c) => chunks.push(c));
          res.on('end', () => resolve(Buffer.concat(chunks)));
        })
        .on('error', reject);
    });
    const { iv, cipherKey, macKey } = await getMediaKeys(media.mediaKey, kind);
    const cipher = enc.subarray(0, -10);
    const mac = hmacSign(Buffer.concat([iv, cipher]), macKey).subarray(0, 10);
    if (!mac.equals(enc.subarray(-10))) throw new Error('the media MAC does not hold');
    return aesDecryptWithIV(cipher, cipherKey, iv);
  }
}
