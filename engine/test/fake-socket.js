// WhatsApp's side for the engine's tests, in place of Baileys' makeWASocket:
// sockets with the methods and events of the object Baileys 7 returns, over a
// small world of phones and groups. Where the engine depends on it the socket
// behaves as lib/Socket/*.js of the pinned release does:
// - events go through Baileys' own event buffer: a logged-in socket buffers
//   from "connecting" until the offline batch is handled, and every message
//   is upserted through a buffered function;
// - the credentials object is the one in the config, and the socket merges
//   each creds.update into it before anyone else hears of it;
// - a login with an identity but no account signature (a pairing code that
//   was never typed) fails with 401, as WhatsApp answers it;
// - messages that arrived while the account was away come as "append" upserts
//   after the login;
// - LID-addressed groups name members by LID (phone number beside it) and
//   their messages carry the phone number as participantAlt; a PN-addressed
//   message whose sender's LID is known stores the pair in the LID mapping
//   store (the "lid-mapping" keys);
// - relayMessage reads the group from cachedGroupMetadata when that has it,
//   else queries it; WhatsApp acts on a revoke only with the stanza's "edit"
//   attribute (7 own message, 8 an admin's revoke of another's) and ignores
//   it otherwise;
// - groupFetchAllParticipating reports every group it returns as updated;
// - waUploadToServer is handed a file path; requestPairingCode needs the
//   connection up and names the companion by getCompanionPlatformId.
// Every request a socket gets is recorded in world.log. A test drives the
// world (scan a QR code, confirm a pairing code, drop, ban, deliver messages)
// and reads what the engine asked of it.
//
// In an engine process that the program's tests start (--socket=<this file>),
// the world takes commands from the named pipe BW_FAKE_CONTROL (one JSON
// object a line, see `commands` below) and appends every recorded request to
// the file BW_FAKE_LOG, one JSON line each; a command with a number `n` is
// followed there by {"op":"done","n":n} once it has been carried out.

import { createHash } from 'node:crypto';
import { EventEmitter } from 'node:events';
import { appendFileSync, createReadStream, readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

import boom from '@hapi/boom';
import { getCompanionPlatformId, makeEventBuffer, proto } from '@whiskeysockets/baileys';

const { Boom } = boom;

const quiet = {
  level: 'silent',
  child: () => quiet,
  trace() {},
  debug() {},
  info() {},
  warn() {},
  error() {},
  fatal() {},
};

function iqError(status, text) {
  return new Boom(text, { data: status });
}

const pn = (phone) => `${phone}@s.whatsapp.net`;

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
    this.messages = new Map(); // id -> {chat, fromPhone, sender, revoked}
    this.away = new Map(); // phone -> messages waiting for its device
    this.devices = new Set(); // phones with a linked device
    this.now = () => Date.now();
  }

  record(entry) {
    this.log.push(entry);
    if (this.logFile) appendFileSync(this.logFile, JSON.stringify(entry) + '\n');
  }

  // A group whose members are [{phone, admin: 'admin'|'superadmin'|null}];
  // `extra.addressingMode` "lid" makes it name its members by LID.
  addGroup(id, subject, members, extra = {}) {
    const addressingMode = extra.addressingMode === 'lid' ? 'lid' : 'pn';
    const g = {
      id,
      subject,
      desc: '',
      descId: '',
      announce: false,
      restrict: false,
      joinApprovalMode: false,
      creation: 1_700_000_000,
      requests: [],
      ...extra,
      addressingMode,
    };
    g.participants = members.map((m) => this.participant(m.phone, m.admin || null, addressingMode));
    const owner = g.participants.find((p) => p.admin === 'superadmin');
    g.owner = owner?.id;
    this.groups.set(id, g);
  }

  // A member as Baileys' extractGroupMetadata reports it.
  participant(phone, admin = null, addressingMode = 'pn') {
    const lid = this.lids.get(phone);
    if (addressingMode === 'lid') {
      if (!lid) throw new Error(`a LID-addressed group needs the LID of ${phone}`);
      return { id: `${lid}@lid`, phoneNumber: pn(phone), admin };
    }
    const p = { id: pn(phone), admin };
    if (lid) p.lid = `${lid}@lid`;
    return p;
  }

  member(group, phone) {
    return this.groups.get(group)?.participants.find((p) => p.id === pn(phone) || p.phoneNumber === pn(phone));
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
    const sock = this.sockets.find((s) => s.pairing && s.pairing.code === code && s.state === 'qr');
    if (!sock) throw new Error(`nobody asked for pairing code ${code}`);
    sock.link(sock.pairing.phone, name);
  }

  // A member posts in a group; every member's device gets it, at once when it
  // is connected, after its next login otherwise. `extra.key` adds to the key.
  // Answers the message id.
  deliver(group, fromPhone, message, extra = {}) {
    const g = this.groups.get(group);
    const from = this.member(group, fromPhone);
    if (!g || !from) throw new Error(`${fromPhone} is not in ${group}`);
    const id = extra.id || `M${++this.serial}`;
    const lid = this.lids.get(fromPhone);
    const key = { remoteJid: group, fromMe: false, id, participant: from.id, addressingMode: g.addressingMode };
    if (g.addressingMode === 'lid') key.participantAlt = pn(fromPhone);
    else if (lid) key.participantAlt = `${lid}@lid`;
    const msg = {
      key: { ...key, ...extra.key },
      messageTimestamp: Math.floor(this.now() / 1000),
      pushName: extra.pushName || '',
      message,
    };
    this.messages.set(id, { chat: group, fromPhone, sender: from.id, revoked: false });
    for (const p of g.participants) {
      const phone = String(p.phoneNumber || p.id).split('@')[0];
      if (phone === fromPhone || !this.devices.has(phone)) continue;
      const sock = this.open().find((s) => s.phone() === phone);
      if (sock) sock.receive(structuredClone(msg), 'notify');
      else this.away.set(phone, [...(this.away.get(phone) || []), msg]);
    }
    return id;
  }

  isMember(group, phone) {
    return !!this.member(group, phone);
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
    this.ev = makeEventBuffer(quiet);
    this.authState = config.auth;
    this.state = 'connecting';
    this.qrShown = [];
    this.pairing = null;
    this.ws = Object.assign(new EventEmitter(), { isOpen: false, isClosed: false });
    this.id = ++world.serial;
    const creds = config.auth.creds;
    // Baileys' own listener, registered before any other.
    this.ev.on('creds.update', (update) => Object.assign(creds, update));
    this.upsertMessage = this.ev.createBufferedFunction(async (msg, type) => {
      this.ev.emit('messages.upsert', { messages: [msg], type });
    });
    world.sockets.push(this);
    world.record({ socket: this.id, op: 'socket', browser: [...config.browser] });
    process.nextTick(() => {
      if (this.state === 'closed') return;
      if (creds.me?.id) this.ev.buffer();
      this.ev.emit('connection.update', { connection: 'connecting', receivedPendingNotifications: false, qr: undefined });
    });
    setImmediate(() => this.begin());
  }

  get user() {
    return this.creds().me;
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
    if (!this.ws.isOpen) throw new Boom('Connection Closed', { statusCode: 428 });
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
    const creds = this.creds();
    if (!creds.me) {
      this.state = 'qr';
      this.showQr();
    } else if (!creds.account) {
      // A login for a device that never finished pairing.
      this.end(new Boom('Connection Failure', { statusCode: 401, data: { reason: '401' } }));
    } else {
      this.login();
    }
  }

  login() {
    const phone = this.phone();
    const lid = world.lids.get(phone);
    this.state = 'open';
    this.ev.emit('creds.update', { me: { ...this.creds().me, ...(lid ? { lid: `${lid}:7@lid` } : {}) } });
    this.ev.emit('connection.update', { connection: 'open' });
    setImmediate(async () => {
      const waiting = world.away.get(phone) || [];
      world.away.delete(phone);
      for (const msg of waiting) await this.receive(structuredClone(msg), 'append');
      // All offline notifications handled.
      this.ev.flush();
      this.ev.emit('connection.update', { receivedPendingNotifications: true });
    });
  }

  // A message node decoded as messages-recv.js does it.
  async receive(msg, type) {
    const alt = msg.key.participantAlt;
    if (alt?.endsWith('@lid') && msg.key.participant?.endsWith('@s.whatsapp.net')) {
      await this.storeLidMapping(alt, msg.key.participant);
    }
    await this.upsertMessage(msg, type);
  }

  // Baileys' LIDMappingStore.storeLIDPNMappings.
  async storeLidMapping(lid, phoneJid) {
    const lidUser = lid.split(/[:@]/)[0];
    const pnUser = phoneJid.split(/[:@]/)[0];
    await this.authState.keys.set({ 'lid-mapping': { [pnUser]: lidUser, [`${lidUser}_reverse`]: pnUser } });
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
    world.devices.add(phone);
    this.ev.emit('creds.update', {
      me,
      account: { details: Buffer.from('device'), accountSignatureKey: Buffer.from('key') },
      platform: 'android',
    });
    this.ev.emit('connection.update', { isNewLogin: true, qr: undefined });
    // WhatsApp asks a newly linked device to connect again.
    this.end(new Boom('Stream Errored (restart required)', { statusCode: 515 }));
  }

  // The phone's user changes the account's own name (an app-state action).
  rename(name) {
    this.ev.emit('creds.update', { me: { ...this.creds().me, name } });
  }

  end(error) {
    if (this.state === 'closed') return;
    this.state = 'closed';
    Object.assign(this.ws, { isOpen: false, isClosed: true });
    this.ev.emit('connection.update', { connection: 'close', lastDisconnect: { error, date: new Date() } });
    this.ev.removeAllListeners('connection.update');
    this.ev.destroy();
  }

  async logout() {
    world.record({ socket: this.id, op: 'logout' });
    if (!this.ws.isOpen) throw new Boom('Connection Closed', { statusCode: 428 });
    world.devices.delete(this.phone());
    this.end(new Boom('Intentional Logout', { statusCode: 401 }));
  }

  async requestPairingCode(phone) {
    const browser = this.config.browser;
    const creds = this.creds();
    creds.pairingCode = `PAIR${String(this.id).padStart(4, '0')}`;
    creds.me = { id: pn(phone), name: '~' };
    this.ev.emit('creds.update', creds);
    // The request goes out after the pairing key is derived.
    await new Promise((resolve) => setImmediate(resolve));
    world.record({
      socket: this.id,
      op: 'requestPairingCode',
      phone,
      browser: [...browser],
      platformId: getCompanionPlatformId(browser),
      display: `${browser[1]} (${browser[0]})`,
    });
    if (!this.ws.isOpen) throw new Boom('Connection Closed', { statusCode: 428 });
    this.pairing = { phone, code: creds.pairingCode };
    return creds.pairingCode;
  }

  // The group as relayMessage finds it: from the cache when it holds it.
  async groupForSend(jid) {
    const cached = await this.config.cachedGroupMetadata?.(jid);
    if (cached && Array.isArray(cached.participants)) return { meta: cached, cached: true };
    return { meta: this.metadata(this.group(jid)), cached: false };
  }

  async relayMessage(jid, message, { messageId, additionalAttributes = {} } = {}) {
    if (!this.creds().me?.id) throw new Boom('Not authenticated', { statusCode: 401 });
    let addressing;
    let cached;
    if (jid.endsWith('@g.us') && this.ws.isOpen) {
      const found = await this.groupForSend(jid);
      addressing = additionalAttributes.addressing_mode || found.meta.addressingMode || 'lid';
      cached = found.cached;
    }
    const attrs = { ...additionalAttributes, ...(addressing ? { addressing_mode: addressing } : {}) };
    const held = this.record('relayMessage', { jid, message, messageId, attrs, cachedMetadata: cached });
    if (held) return held;
    this.actOn(jid, message, attrs);
    return messageId;
  }

  // What WhatsApp makes of a protocol message.
  actOn(jid, message, attrs) {
    const p = message?.protocolMessage;
    if (!p || p.type !== proto.Message.ProtocolMessage.Type.REVOKE) return;
    const target = world.messages.get(p.key?.id);
    if (!target || target.chat !== jid) return;
    const own = target.fromPhone === this.phone();
    const admin = !!world.member(jid, this.phone())?.admin;
    if ((attrs.edit === '7' && own) || (attrs.edit === '8' && admin && p.key.participant === target.sender)) {
      target.revoked = true;
    }
  }

  async sendMessage(jid, content) {
    const held = this.record('sendMessage', { jid, content });
    if (held) return held;
    return {
      key: { remoteJid: jid, fromMe: true, id: `P${++world.serial}` },
      message: { pollCreationMessage: { name: content?.poll?.name } },
      messageTimestamp: 1_700_000_200,
    };
  }

  async sendPresenceUpdate(type, jid) {
    return this.record('sendPresenceUpdate', { type, jid });
  }

  waUploadToServer = async (filePath, { fileEncSha256B64, mediaType }) => {
    const size = readFileSync(filePath).length;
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
    if (!world.member(g.id, this.phone())?.admin) throw iqError(403, 'not-authorized');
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
    this.ev.emit('groups.update', Object.values(out));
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
      const at = g.participants.findIndex((m) => m.id === p || m.lid === p || m.phoneNumber === p);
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
  deliver: (c) => world.deliver(c.group, c.from, c.message, { pushName: c.pushName, key: c.key }),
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
