// A fake phone: the primary device of one WhatsApp account. It links a
// companion by "scanning" the QR text the companion shows (ref, noise key,
// identity key, advertising secret), as WhatsApp's phone app does: it signs
// the companion's identity with the account key, authenticates the result
// with the advertising secret, and checks the companion's own signature in
// its reply before the server asks the companion to restart.

import {
  Curve,
  S_WHATSAPP_NET,
  WA_ADV_ACCOUNT_SIG_PREFIX,
  WA_ADV_DEVICE_SIG_PREFIX,
  hmacSign,
  proto,
} from '@whiskeysockets/baileys';

import { Device, child } from './server.js';

export class Phone {
  constructor(server, number, { name = 'Phone', lid = null, platform = 'android' } = {}) {
    this.server = server;
    this.number = number;
    this.lidUser = lid || `9${number.slice(-10)}${number.length}`;
    this.name = name;
    this.platform = platform;
    this.accountKey = Curve.generateKeyPair();
    this.nextDevice = 7;
  }

  get jid() {
    return `${this.number}@s.whatsapp.net`;
  }

  get lid() {
    return `${this.lidUser}@lid`;
  }

  // Scans `qr`; resolves with the linked device's record once the companion
  // has answered with its signature (and has been asked to restart).
  async scan(qr) {
    const [ref, noiseB64, identityB64, advB64] = qr.slice(qr.indexOf('#') + 1).split(',');
    const pending = this.server.refs.get(ref);
    if (!pending) throw new Error('the QR code is not one the stand-in handed out');
    const { conn, registration } = pending;
    const identity = Buffer.from(identityB64, 'base64');
    if (!Buffer.from(noiseB64, 'base64').equals(registration.noiseKey) || !identity.equals(registration.identity)) {
      throw new Error('the QR code does not name the keys the companion registered with');
    }
    const deviceNumber = this.nextDevice++;
    const details = proto.ADVDeviceIdentity.encode({
      rawId: deviceNumber,
      timestamp: Math.floor(Date.now() / 1000),
      keyIndex: deviceNumber,
    }).finish();
    const accountSignature = Curve.sign(this.accountKey.private, Buffer.concat([WA_ADV_ACCOUNT_SIG_PREFIX, details, identity]));
    const signed = proto.ADVSignedDeviceIdentity.encode({
      details,
      accountSignatureKey: this.accountKey.public,
      accountSignature,
    }).finish();
    const hmac = hmacSign(signed, Buffer.from(advB64, 'base64'));
    const jid = `${this.number}:${deviceNumber}@s.whatsapp.net`;
    const lid = `${this.lidUser}:${deviceNumber}@lid`;
    const content = [
      {
        tag: 'device-identity',
        attrs: {},
        content: proto.ADVSignedDeviceIdentityHMAC.encode({ details: signed, hmac }).finish(),
      },
      { tag: 'platform', attrs: { name: this.platform } },
      { tag: 'device', attrs: { jid, lid } },
    ];
    const reply = await conn.query({
      tag: 'iq',
      attrs: { from: S_WHATSAPP_NET, type: 'set', t: String(Math.floor(Date.now() / 1000)) },
      content: [{ tag: 'pair-success', attrs: {}, content }],
    });
    const sign = child(child(reply, 'pair-device-sign'), 'device-identity');
    if (!sign) throw new Error('the companion did not sign its identity');
    const answered = proto.ADVSignedDeviceIdentity.decode(sign.content);
    const deviceMessage = Buffer.concat([WA_ADV_DEVICE_SIG_PREFIX, details, identity, this.accountKey.public]);
    if (!Buffer.from(answered.details).equals(details) || !Curve.verify(identity, deviceMessage, answered.deviceSignature)) {
      throw new Error("the companion's signature does not hold");
    }
    for (const [r, p] of this.server.refs) if (p.conn === conn) this.server.refs.delete(r);
    const device = new Device({ jid, lid, ...registration });
    this.server.devices.set(jid, device);
    conn.streamError([], { code: '515' });
    return device;
  }
}
