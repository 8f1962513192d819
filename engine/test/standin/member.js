// A fake member's phone (device 0) with Signal keys of its own, made with the
// libraries Baileys uses: it encrypts group messages for the linked devices
// (a pre-key message carrying its sender key the first time, sender-key
// messages after), and decrypts what a linked device sends into a group (the
// linked device's sender key from the pre-key message addressed to it, then
// the sender-key message).

import { randomBytes } from 'node:crypto';

import {
  Curve,
  DEFAULT_CONNECTION_CONFIG,
  addTransactionCapability,
  initAuthCreds,
  proto,
  unpadRandomMax16,
  writeRandomPadMax16,
} from '@whiskeysockets/baileys';

import { child, children } from './server.js';

const silent = {
  level: 'silent',
  child: () => silent,
  trace() {},
  debug() {},
  info() {},
  warn() {},
  error() {},
};

function memoryKeys() {
  const data = new Map();
  return {
    async get(kind, ids) {
      const out = {};
      for (const id of ids) if (data.has(`${kind}/${id}`)) out[id] = data.get(`${kind}/${id}`);
      return out;
    },
    async set(values) {
      for (const [kind, entries] of Object.entries(values)) {
        for (const [id, v] of Object.entries(entries)) {
          if (v === null || v === undefined) data.delete(`${kind}/${id}`);
          else data.set(`${kind}/${id}`, v);
        }
      }
    },
  };
}

export class MemberPhone {
  // `who`: a world member ({ phone, lid }); `world`: the stand-in's world.
  constructor(world, who, name = 'Member') {
    this.world = world;
    this.server = world.server;
    this.who = who;
    this.name = name;
    this.creds = initAuthCreds();
    this.keys = addTransactionCapability(memoryKeys(), silent, { maxCommitRetries: 1, delayBetweenTriesMs: 1 });
    this.signal = DEFAULT_CONNECTION_CONFIG.makeSignalRepository({ creds: this.creds, keys: this.keys }, silent, async () => []);
    this.sessions = new Set(); // devices it has a session with
    this.keyed = new Set(); // "<group>/<device>" that have its sender key
    this.received = []; // what linked devices sent it: { group, from, message, node }
    // One-time pre-keys: kept here, and handed out by the server one per fetch.
    this.preKeys = [];
    for (let id = 1; id <= 5; id++) this.preKeys.push({ id, keyPair: Curve.generateKeyPair() });
    this.stored = this.keys.set({ 'pre-key': Object.fromEntries(this.preKeys.map((k) => [k.id, k.keyPair])) });
    world.phones.set(who.phone, this);
  }

  bundle() {
    const preKey = this.preKeys.shift();
    return {
      registrationId: this.creds.registrationId,
      identity: this.creds.signedIdentityKey.public,
      signedPreKey: {
        id: this.creds.signedPreKey.keyId,
        public: this.creds.signedPreKey.keyPair.public,
        signature: this.creds.signedPreKey.signature,
      },
      preKey: preKey && { id: preKey.id, public: preKey.keyPair.public },
    };
  }

  // Sends `message` (a proto.Message object) into group `g` as this member;
  // `offline`: held for linked devices that are away. Answers the stanza id.
  async sendToGroup(g, message, { id = randomBytes(8).toString('hex').toUpperCase(), t = Math.floor(Date.now() / 1000) } = {}) {
    const author = this.world.name(g, this.who);
    const data = writeRandomPadMax16(proto.Message.encode(message).finish());
    const { ciphertext, senderKeyDistributionMessage } = await this.signal.encryptGroupMessage({
      group: g.id,
      meId: author,
      data,
    });
    const attrs = {
      from: g.id,
      participant: author,
      id,
      t: String(t),
      type: message.reactionMessage ? 'reaction' : 'text',
      notify: this.name,
    };
    if (g.addressing === 'lid') {
      attrs.addressing_mode = 'lid';
      attrs.participant_pn = this.who.phone;
    } else {
      attrs.participant_lid = this.who.lid;
    }
    for (const device of this.server.devices.values()) {
      if (device.loggedOut || !this.world.find(g, device.jid)) continue;
      const content = [];
      const keyedKey = `${g.id}/${device.jid}`;
      if (!this.keyed.has(keyedKey)) {
        // One session per device, under its LID, as a phone that knows both
        // forms of an address keeps it.
        const to = device.lid;
        await this.ensureSession(to, device);
        const skdm = proto.Message.encode({
          senderKeyDistributionMessage: { groupId: g.id, axolotlSenderKeyDistributionMessage: senderKeyDistributionMessage },
        }).finish();
        const enc = await this.signal.encryptMessage({ jid: to, data: writeRandomPadMax16(skdm) });
        content.push({ tag: 'enc', attrs: { v: '2', type: enc.type }, content: enc.ciphertext });
        this.keyed.add(keyedKey);
      }
      content.push({ tag: 'enc', attrs: { v: '2', type: 'skmsg' }, content: ciphertext });
      this.server.deliver(device.jid, { tag: 'message', attrs: { ...attrs }, content });
    }
    return id;
  }

  async ensureSession(to, device) {
    if (this.sessions.has(to)) return;
    const preKey = device.preKeys.shift();
    await this.signal.injectE2ESession({
      jid: to,
      session: {
        registrationId: device.registrationId,
        identityKey: Buffer.concat([Buffer.from([5]), device.identity]),
        signedPreKey: {
          keyId: device.signedPreKey.id,
          publicKey: Buffer.concat([Buffer.from([5]), device.signedPreKey.public]),
          signature: device.signedPreKey.signature,
        },
        preKey: preKey && { keyId: preKey.id, publicKey: Buffer.concat([Buffer.from([5]), preKey.public]) },
      },
    });
    this.sessions.add(to);
  }

  // A group message a linked device sent, as the server fans it out: the
  // pre-key message addressed to this phone (if any) and the sender-key one.
  // `senderJid`: the sender as the group names it; `senderLid`: the address
  // its session is kept under here.
  async receive(node, senderJid, senderLid) {
    const group = node.attrs.to;
    const participants = child(node, 'participants');
    const own = [this.who.phone, this.who.lid];
    for (const to of children(participants, 'to')) {
      if (!own.includes(to.attrs.jid)) continue;
      const enc = child(to, 'enc');
      const plain = await this.signal.decryptMessage({ jid: senderLid, type: enc.attrs.type, ciphertext: enc.content });
      const inner = proto.Message.decode(unpadRandomMax16(plain));
      if (inner.senderKeyDistributionMessage) {
        await this.signal.processSenderKeyDistributionMessage({ authorJid: senderJid, item: inner.senderKeyDistributionMessage });
      }
    }
    const sk = children(node, 'enc').find((e) => e.attrs.type === 'skmsg');
    if (!sk) return null;
    const plain = await this.signal.decryptGroupMessage({ group, authorJid: senderJid, msg: sk.content });
    const message = proto.Message.decode(unpadRandomMax16(plain));
    const got = { group, from: senderJid, message, node };
    this.received.push(got);
    this.server.notify();
    return got;
  }
}
