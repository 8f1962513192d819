// A stand-in for WhatsApp's chat server on 127.0.0.1, at the wire level: the
// real Baileys socket connects to it over a WebSocket, does its Noise
// handshake, registers or logs in, and exchanges binary nodes with it. Fake
// phones link devices to it (phone.js); the answers to the socket's queries
// come from the handlers the stand-in is made with (world.js adds groups,
// devices and messages). Tests reach in through the hooks at the bottom.

import { randomBytes } from 'node:crypto';

import {
  Curve,
  S_WHATSAPP_NET,
  decodeBinaryNode,
  encodeBinaryNode,
  getBinaryNodeChild,
  getBinaryNodeChildren,
} from '@whiskeysockets/baileys';
import { WebSocketServer } from 'ws';

import { FrameReader, ServerNoise, certificateChain, frame } from './noise.js';

const REFS_PER_REGISTRATION = 6;

export function child(node, tag) {
  return getBinaryNodeChild(node, tag);
}

export function children(node, tag) {
  return getBinaryNodeChildren(node, tag);
}

export function result(iq, content, attrs = {}) {
  return { tag: 'iq', attrs: { from: iq.attrs.to || S_WHATSAPP_NET, type: 'result', id: iq.attrs.id, ...attrs }, content };
}

export function iqError(iq, code, text) {
  return result(iq, [{ tag: 'error', attrs: { code: String(code), text } }], { type: 'error' });
}

// One client connection.
export class Connection {
  constructor(server, ws) {
    this.server = server;
    this.ws = ws;
    this.noise = new ServerNoise(server.staticKey, server.chain);
    this.reader = new FrameReader();
    this.stage = 'hello';
    this.payload = null;
    this.noiseKey = null;
    this.device = null; // the logged-in device's record
    this.jid = ''; // the logged-in device's jid
    this.closed = false;
    this.waiting = new Map(); // id of a server query -> resolve
    this.nextId = 1;
    ws.on('message', (data) => this.onData(data));
    ws.on('close', () => this.onClose());
  }

  onData(data) {
    let frames;
    try {
      frames = this.reader.push(Buffer.from(data));
    } catch {
      this.ws.terminate();
      return;
    }
    for (const f of frames) this.onFrame(f);
  }

  onFrame(bytes) {
    if (this.stage === 'hello') {
      this.stage = 'finish';
      this.ws.send(frame(this.noise.serverHello(bytes)));
      return;
    }
    if (this.stage === 'finish') {
      const { noiseKey, payload } = this.noise.clientFinish(bytes);
      this.noiseKey = noiseKey;
      this.payload = payload;
      this.stage = 'open';
      this.server.onHandshake(this);
      return;
    }
    const plain = this.noise.decrypt(bytes);
    decodeBinaryNode(plain).then(
      (node) => this.onNode(node),
      () => this.ws.terminate(),
    );
  }

  onNode(node) {
    if (this.closed) return;
    const waiter =
      node.tag === 'iq' && (node.attrs.type === 'result' || node.attrs.type === 'error') && this.waiting.get(node.attrs.id);
    if (waiter) {
      this.waiting.delete(node.attrs.id);
      waiter(node);
      return;
    }
    this.server.onNode(this, node);
  }

  send(node) {
    if (this.closed || this.ws.readyState !== this.ws.OPEN) return;
    this.ws.send(frame(this.noise.encrypt(encodeBinaryNode(node))));
  }

  // Sends a query of the server's own; resolves with the client's answer.
  query(node) {
    const id = `s${this.nextId++}`;
    node.attrs = { ...node.attrs, id };
    return new Promise((resolve) => {
      this.waiting.set(id, resolve);
      this.send(node);
    });
  }

  streamError(content, attrs = {}) {
    this.send({ tag: 'stream:error', attrs, content });
    this.endAfterClient();
  }

  failure(reason, attrs = {}) {
    this.send({ tag: 'failure', attrs: { reason: String(reason), ...attrs } });
    this.endAfterClient();
  }

  // The client closes by itself on a stream error or a failure, once it has
  // read it; closing first would race its reading.
  endAfterClient() {
    setTimeout(() => this.end(), 1000).unref();
  }

  // Closes the WebSocket after what was sent has gone out.
  end() {
    if (this.closed) return;
    this.closed = true;
    this.ws.close();
  }

  onClose() {
    this.closed = true;
    this.server.connections.delete(this);
    this.server.notify();
  }
}

// A device linked to a phone.
export class Device {
  constructor({ jid, lid, noiseKey, identity, registrationId, signedPreKey }) {
    this.jid = jid;
    this.lid = lid;
    this.noiseKey = noiseKey;
    this.identity = identity; // public identity key, 32 bytes
    this.registrationId = registrationId;
    this.signedPreKey = signedPreKey; // { id, public, signature }
    this.preKeys = []; // [{ id, public }] not yet handed out
    this.loggedOut = false;
  }
}

export class StandIn {
  // `handlers`: { [xmlns]: (conn, iq) => node | undefined | Promise } answering
  // the client's queries beyond the start-up ones here; a handler that
  // answers the symbol NO_ANSWER leaves the query unanswered.
  static async start(options = {}) {
    const server = new StandIn(options);
    await new Promise((resolve) => server.wss.once('listening', resolve));
    return server;
  }

  constructor({ handlers = {} } = {}) {
    this.staticKey = Curve.generateKeyPair();
    this.chain = certificateChain(this.staticKey);
    this.connections = new Set();
    this.devices = new Map(); // device jid -> Device
    this.refs = new Map(); // QR ref -> { conn, registration }
    this.handlers = { ...handlers };
    this.hooks = new Set();
    this.log = []; // { conn, node } of every query and stanza the client sent
    this.onLogin = null; // (conn) => true when the test handles the login itself
    this.offline = new Map(); // device jid -> nodes queued for its next login
    this.wss = new WebSocketServer({ host: '127.0.0.1', port: 0, path: '/ws/chat' });
    this.wss.on('connection', (ws) => {
      this.connections.add(new Connection(this, ws));
      this.notify();
    });
  }

  get url() {
    return `ws://127.0.0.1:${this.wss.address().port}/ws/chat`;
  }

  close() {
    for (const c of this.connections) c.ws.terminate();
    return new Promise((resolve) => this.wss.close(() => resolve()));
  }

  // ---- hooks for tests --------------------------------------------------

  notify() {
    for (const h of [...this.hooks]) h();
  }

  // Resolves once `test()` holds (checked after every node and connection).
  until(test, what = String(test), ms = 10_000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const value = test();
        if (value) {
          this.hooks.delete(check);
          clearTimeout(timer);
          resolve(value);
        }
      };
      const timer = setTimeout(() => {
        this.hooks.delete(check);
        reject(new Error(`the stand-in gave up waiting for ${what}`));
      }, ms);
      timer.unref();
      this.hooks.add(check);
      check();
    });
  }

  // The logged-in connections of device `jid` (all of them when none given).
  live(jid) {
    return [...this.connections].filter((c) => c.jid && !c.closed && (!jid || c.jid === jid));
  }

  // The nodes a client sent with tag `tag` (and matching `test`).
  sent(tag, test = () => true) {
    return this.log.filter((e) => e.node.tag === tag && test(e.node, e.conn)).map((e) => e.node);
  }

  // ---- the protocol ------------------------------------------------------

  onHandshake(conn) {
    const p = conn.payload;
    if (p.devicePairingData) {
      this.register(conn, p.devicePairingData);
      return;
    }
    const jid = `${p.username}:${p.device || 0}@s.whatsapp.net`;
    const device = this.devices.get(jid);
    // An unknown device, or one whose noise key is not the one it linked
    // with: WhatsApp logs it out.
    if (!device || device.loggedOut || !device.noiseKey.equals(conn.noiseKey)) {
      conn.failure(401);
      return;
    }
    conn.device = device;
    conn.jid = jid;
    if (this.onLogin?.(conn)) return;
    conn.send({
      tag: 'success',
      attrs: {
        t: String(Math.floor(Date.now() / 1000)),
        lid: device.lid,
        props: '1',
        abprops: '1',
        location: 'frc',
        creation: '1700000000',
      },
    });
    this.notify();
  }

  register(conn, pairing) {
    const registration = {
      noiseKey: conn.noiseKey,
      identity: Buffer.from(pairing.eIdent),
      registrationId: Buffer.from(pairing.eRegid).readUInt32BE(0),
      signedPreKey: {
        id: Buffer.from(pairing.eSkeyId).readUIntBE(0, 3),
        public: Buffer.from(pairing.eSkeyVal),
        signature: Buffer.from(pairing.eSkeySig),
      },
    };
    const refs = [];
    for (let i = 0; i < REFS_PER_REGISTRATION; i++) {
      const ref = `2@${randomBytes(18).toString('base64')}`;
      this.refs.set(ref, { conn, registration });
      refs.push({ tag: 'ref', attrs: {}, content: Buffer.from(ref) });
    }
    conn.query({
      tag: 'iq',
      attrs: { from: S_WHATSAPP_NET, type: 'set', xmlns: 'md' },
      content: [{ tag: 'pair-device', attrs: {}, content: refs }],
    });
  }

  onNode(conn, node) {
    this.log.push({ conn, node });
    this.notify();
    if (node.tag === 'iq') {
      this.onQuery(conn, node);
      return;
    }
    this.handlers[`<${node.tag}>`]?.(conn, node);
  }

  async onQuery(conn, iq) {
    const own = this.handlers[iq.attrs.xmlns];
    let answer = own ? await own(conn, iq) : undefined;
    if (answer === NO_ANSWER) return;
    if (answer === undefined) answer = this.startUp(conn, iq);
    if (answer === NO_ANSWER) return;
    conn.send(answer || result(iq));
  }

  // The queries of a socket's start: pre-keys, passive mode, props, the
  // block list, privacy, pings, logout.
  startUp(conn, iq) {
    const first = Array.isArray(iq.content) ? iq.content[0] : null;
    switch (iq.attrs.xmlns) {
      case 'encrypt':
        if (first?.tag === 'count')
          return result(iq, [{ tag: 'count', attrs: { value: String(conn.device?.preKeys.length || 0) } }]);
        if (first?.tag === 'digest') return result(iq, [{ tag: 'digest', attrs: {} }]);
        if (iq.attrs.type === 'set' && child(iq, 'list')) this.takePreKeys(conn, iq);
        return result(iq);
      case 'passive':
        if (first?.tag === 'active') this.deliverOffline(conn);
        return result(iq);
      case 'abt':
        return result(iq, [{ tag: 'props', attrs: { protocol: '1', hash: 'standin' }, content: [] }]);
      case 'blocklist':
        return result(iq, [{ tag: 'list', attrs: {}, content: [] }]);
      case 'privacy':
        return result(iq, [{ tag: 'privacy', attrs: {}, content: [] }]);
      case 'md':
        if (first?.tag === 'remove-companion-device') this.logOut(first.attrs.jid, conn);
        return result(iq);
      default:
        return result(iq);
    }
  }

  takePreKeys(conn, iq) {
    if (!conn.device) return;
    for (const key of children(child(iq, 'list'), 'key')) {
      conn.device.preKeys.push({
        id: Buffer.from(child(key, 'id').content).readUIntBE(0, 3),
        public: Buffer.from(child(key, 'value').content),
      });
    }
    const skey = child(iq, 'skey');
    if (skey) {
      conn.device.signedPreKey = {
        id: Buffer.from(child(skey, 'id').content).readUIntBE(0, 3),
        public: Buffer.from(child(skey, 'value').content),
        signature: Buffer.from(child(skey, 'signature').content),
      };
    }
  }

  // What waited for the device while it was away, then the end-of-batch mark.
  deliverOffline(conn) {
    const queued = this.offline.get(conn.jid) || [];
    this.offline.delete(conn.jid);
    for (const node of queued) conn.send({ ...node, attrs: { ...node.attrs, offline: '1' } });
    conn.send({
      tag: 'ib',
      attrs: { from: S_WHATSAPP_NET },
      content: [{ tag: 'offline', attrs: { count: String(queued.length) } }],
    });
  }

  // Sends `node` to device `jid` now, or queues it for its next login.
  deliver(jid, node) {
    const live = this.live(jid);
    if (live.length) {
      for (const c of live) c.send(node);
      return;
    }
    if (!this.offline.has(jid)) this.offline.set(jid, []);
    this.offline.get(jid).push(node);
  }

  logOut(jid, conn) {
    const device = this.devices.get(jid);
    if (device) device.loggedOut = true;
    conn?.end();
  }
}

export const NO_ANSWER = Symbol('no answer');
