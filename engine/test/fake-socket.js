// WhatsApp's side for the engine's tests, in place of Baileys' makeWASocket:
// sockets with the methods and events of the object Baileys returns (as its
// type declarations describe them), over a small world of phones and groups.
// Every request a socket gets is recorded in world.log. A test drives the
// world (scan a QR code, confirm a pairing code, drop, ban, deliver messages)
// and reads what the engine asked of it.
//
// In an engine process that the program's tests start (--socket=<this file>),
// the world takes commands from the named pipe BW_FAKE_CONTROL (one JSON
// object a line, see `commands` below) and appends every recorded request to
// the file BW_FAKE_LOG, one JSON line each; a command with a number `n` is
// followed there by {"op":"done","n":n} once it has been carried out.

import { EventEmitter } from 'node:events';
import { createHash } from 'node:crypto';
import { appendFileSync, createReadStream } from 'node:fs';
import { createInterface } from 'node:readline';

import boom from '@hapi/boom';

const { Boom } = boom;

function iqError(status, text) {
  return new Boom(text, { data: status });
}

export class FakeWorld {
  constructor() {
    this.sockets = [];
    this.groups = new Map();
    this.log = [];
    this.lids = new Map(); // phone number -> LID user part
    this.failNext = null; // an error for the next connection attempt
    this.hold = new Set(); // requests that never answer
    this.freeze = new Set(); // requests that hang the whole engine
    this.serial = 0;
    this.logFile = '';
  }

  record(entry) {
    this.log.push(entry);
    if (this.logFile) appendFileSync(this.logFile, JSON.stringify(entry) + '\n');
  }

  // A group whose members are [{phone, admin: 'admin'|'superadmin'|null}].
  addGroup(id, subject, members, extra = {}) {
    this.groups.set(id, {
      id,
      subject,
      owner: members.find((m) => m.admin === 'superadmin')?.phone + '@s.whatsapp.net',
      desc: '',
      descId: '',
      announce: false,
      restrict: false,
      joinApprovalMode: false,
      creation: 1_700_000_000,
      participants: members.map((m) => this.participant(m.phone, m.admin || null)),
      requests: [],
      ...extra,
    });
  }

  participant(phone, admin = null) {
    const p = { id: `${phone}@s.whatsapp.net`, admin };
    if (this.lids.has(phone)) p.lid = `${this.lids.get(phone)}@lid`;
    return p;
  }

  latest() {
    return this.sockets[this.sockets.length - 1];
  }

  open() {
    return this.sockets.filter((s) => s.state === 'open');
  }

  // The phone `phone` scans the QR code of the socket that shows `code`.
  scan(code, phone, name = 'Operator') {
    const sock = this.sockets.find((s) => s.qrShown.includes(code) && s.state === 'qr');
    if (!sock) throw new Error(`nobody shows QR code ${code}`);
    sock.link(phone, name);
  }

  // The phone confirms the pairing code the engine asked for.
  confirm(code, name = 'Operator') {
    const sock = this.sockets.find((s) => s.pairing && s.pairing.code === code);
    if (!sock) throw new Error(`nobody asked for pairing code ${code}`);
    sock.link(sock.pairing.phone, name);
  }

  // `extra.node`: attributes of the message's node beside its id and chat (a
  // LID-addressed group names the sender by LID and adds participant_pn).
  deliver(group, fromPhone, message, extra = {}) {
    for (const sock of this.open()) {
      if (!this.isMember(group, sock.phone())) continue;
      const id = `M${++this.serial}`;
      if (extra.node) sock.ws.emit('CB:message', { tag: 'message', attrs: { id, from: group, ...extra.node } });
      sock.ev.emit('messages.upsert', {
        type: 'notify',
        messages: [
          {
            key: { remoteJid: group, fromMe: false, id, participant: `${fromPhone}@s.whatsapp.net`, ...extra.key },
            messageTimestamp: 1_700_000_100,
            pushName: extra.pushName || '',
            message,
          },
        ],
      });
    }
  }

  isMember(group, phone) {
    return !!this.groups.get(group)?.participants.some((p) => p.id === `${phone}@s.whatsapp.net`);
  }
}

let world = new FakeWorld();

// The world the next sockets live in (tests start each case with a new one).
export function useWorld(w) {
  world = w;
  return w;
}

class FakeSocket {
  constructor(config) {
    this.config = config;
    this.ev = new EventEmitter();
    this.authState = config.auth;
    this.state = 'connecting';
    this.qrShown = [];
    this.pairing = null;
    this.user = undefined;
    this.ws = Object.assign(new EventEmitter(), { isOpen: false, isClosed: false });
    this.id = ++world.serial;
    world.sockets.push(this);
    world.record({ socket: this.id, op: 'socket', browser: [...config.browser] });
    setImmediate(() => this.begin());
  }

  creds() {
    return this.authState.creds;
  }

  phone() {
    return String(this.creds().me?.id || '').split(/[:@]/)[0];
  }

  record(op, args) {
    world.record({ socket: this.id, op, ...args });
    if (world.freeze.has(op)) for (;;);
    if (world.hold.has(op)) return new Promise(() => {});
    if (this.state !== 'open') throw new Boom('Connection Closed', { statusCode: 428 });
    return null;
  }

  begin() {
    if (this.state === 'closed') return;
    if (world.failNext) {
      const error = world.failNext;
      world.failNext = null;
      this.end(error);
      return;
    }
    this.ws.isOpen = true;
    if (this.creds().me?.id && this.creds().account) {
      this.state = 'open';
      this.user = { id: this.creds().me.id, name: this.creds().me.name };
      this.ev.emit('connection.update', { connection: 'open' });
    } else {
      this.state = 'qr';
      this.showQr();
    }
  }

  showQr() {
    const code = `fake-qr:${this.id}:${this.qrShown.length + 1}`;
    this.qrShown.push(code);
    this.ev.emit('connection.update', { qr: code });
  }

  link(phone, name) {
    const lid = world.lids.get(phone);
    const me = { id: `${phone}:7@s.whatsapp.net`, name };
    if (lid) me.lid = `${lid}:7@lid`;
    this.ev.emit('creds.update', {
      me,
      account: { details: Buffer.from('device'), accountSignatureKey: Buffer.from('key') },
      platform: 'android',
    });
    this.ev.emit('connection.update', { isNewLogin: true, qr: undefined });
    // WhatsApp asks a newly linked device to connect again.
    this.end(new Boom('Restart Required', { statusCode: 515 }));
  }

  end(error) {
    if (this.state === 'closed') return;
    this.state = 'closed';
    Object.assign(this.ws, { isOpen: false, isClosed: true });
    this.ev.emit('connection.update', { connection: 'close', lastDisconnect: { error, date: new Date() } });
  }

  async logout() {
    world.record({ socket: this.id, op: 'logout' });
    if (this.state !== 'open') throw new Boom('Connection Closed', { statusCode: 428 });
    this.end(new Boom('Intentional Logout', { statusCode: 401 }));
  }

  async requestPairingCode(phone) {
    world.record({ socket: this.id, op: 'requestPairingCode', phone, browser: [...this.config.browser] });
    if (this.state !== 'qr') throw new Boom('Connection Closed', { statusCode: 428 });
    this.pairing = { phone, code: `PAIR${String(this.id).padStart(4, '0')}` };
    this.authState.creds.me = { id: `${phone}@s.whatsapp.net`, name: '~' };
    this.ev.emit('creds.update', this.authState.creds);
    return this.pairing.code;
  }

  async relayMessage(jid, message, { messageId }) {
    const held = this.record('relayMessage', { jid, message, messageId });
    if (held) return held;
    return messageId;
  }

  async sendMessage(jid, content) {
    const held = this.record('sendMessage', { jid, content });
    if (held) return held;
    return { key: { remoteJid: jid, fromMe: true, id: `P${++world.serial}` }, messageTimestamp: 1_700_000_200 };
  }

  async sendPresenceUpdate(type, jid) {
    return this.record('sendPresenceUpdate', { type, jid });
  }

  waUploadToServer = async (stream, { fileEncSha256B64, mediaType }) => {
    let size = 0;
    for await (const chunk of stream) size += chunk.length;
    const held = this.record('upload', { mediaType, size, fileEncSha256B64 });
    if (held) return held;
    const name = createHash('sha256').update(fileEncSha256B64).digest('hex').slice(0, 16);
    return { mediaUrl: `https://mmg.whatsapp.net/fake/${name}`, directPath: `/v/t62/fake/${name}` };
  };

  group(jid) {
    const g = world.groups.get(jid);
    if (!g) throw iqError(404, 'item-not-found');
    return g;
  }

  mustAdmin(g) {
    const me = g.participants.find((p) => p.id === `${this.phone()}@s.whatsapp.net`);
    if (!me?.admin) throw iqError(403, 'not-authorized');
  }

  metadata(g) {
    const { requests, ...meta } = g;
    return structuredClone({ ...meta, size: g.participants.length });
  }

  async groupFetchAllParticipating() {
    const held = this.record('groupFetchAllParticipating', {});
    if (held) return held;
    const out = {};
    for (const g of world.groups.values()) if (world.isMember(g.id, this.phone())) out[g.id] = this.metadata(g);
    return out;
  }

  async groupMetadata(jid) {
    const held = this.record('groupMetadata', { jid });
    if (held) return held;
    return this.metadata(this.group(jid));
  }

  async groupParticipantsUpdate(jid, participants, action) {
    const held = this.record('groupParticipantsUpdate', { jid, participants, action });
    if (held) return held;
    const g = this.group(jid);
    this.mustAdmin(g);
    return participants.map((p) => {
      const at = g.participants.findIndex((m) => m.id === p || m.lid === p);
      if (action === 'add') {
        if (at >= 0) return { status: '409', jid: p };
        g.participants.push({ id: p, admin: null });
        return { status: '200', jid: p };
      }
      if (at < 0) return { status: '404', jid: p };
      if (action === 'remove') g.participants.splice(at, 1);
      if (action === 'promote') g.participants[at].admin = 'admin';
      if (action === 'demote') g.participants[at].admin = null;
      return { status: '200', jid: p };
    });
  }

  async groupRequestParticipantsList(jid) {
    const held = this.record('groupRequestParticipantsList', { jid });
    if (held) return held;
    const g = this.group(jid);
    this.mustAdmin(g);
    return g.requests.map((r) => ({ jid: r.jid, request_method: 'invite_link', request_time: String(r.time) }));
  }

  async groupRequestParticipantsUpdate(jid, participants, action) {
    const held = this.record('groupRequestParticipantsUpdate', { jid, participants, action });
    if (held) return held;
    const g = this.group(jid);
    this.mustAdmin(g);
    return participants.map((p) => {
      const at = g.requests.findIndex((r) => r.jid === p);
      if (at < 0) return { status: '404', jid: p };
      g.requests.splice(at, 1);
      if (action === 'approve') g.participants.push({ id: p, admin: null });
      return { status: '200', jid: p };
    });
  }

  async groupSettingUpdate(jid, setting) {
    const held = this.record('groupSettingUpdate', { jid, setting });
    if (held) return held;
    const g = this.group(jid);
    this.mustAdmin(g);
    if (setting === 'announcement' || setting === 'not_announcement') g.announce = setting === 'announcement';
  }

  async groupUpdateDescription(jid, description) {
    const held = this.record('groupUpdateDescription', { jid, description });
    if (held) return held;
    const g = this.group(jid);
    if (g.restrict) this.mustAdmin(g);
    g.desc = description || '';
    g.descId = `D${++world.serial}`;
  }
}

export function makeSocket(config) {
  return new FakeSocket(config);
}

const commands = {
  scan: (c) => world.scan(c.code, c.phone, c.name),
  confirm: (c) => world.confirm(c.code, c.name),
  end: (c) => world.open().forEach((s) => s.end(new Boom(c.message, { statusCode: c.status, data: c.data }))),
  failNext: (c) => {
    world.failNext = new Boom(c.message, { statusCode: c.status, data: c.data });
  },
  addGroup: (c) => {
    world.addGroup(c.id, c.subject, c.members, c.extra || {});
    world.groups.get(c.id).requests = c.requests || [];
  },
  deliver: (c) => world.deliver(c.group, c.from, c.message, { pushName: c.pushName, key: c.key, node: c.node }),
  hold: (c) => world.hold.add(c.op),
  lid: (c) => world.lids.set(c.phone, c.lid),
  // The next request `op` stops the engine's event loop for good (an engine
  // that stops answering).
  freeze: (c) => world.freeze.add(c.op),
  // Raw bytes on the engine's output, as a broken engine might write them.
  say: (c) => process.stdout.write(c.text),
};

if (process.env.BW_FAKE_CONTROL) {
  world.logFile = process.env.BW_FAKE_LOG || '';
  const lines = createInterface({ input: createReadStream(process.env.BW_FAKE_CONTROL) });
  lines.on('line', (line) => {
    const c = JSON.parse(line);
    commands[c.do](c);
    // The test waits for this before it goes on.
    if (c.n !== undefined) world.record({ op: 'done', n: c.n });
  });
}
