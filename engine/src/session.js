// One account's WhatsApp connection inside the engine: its socket (made by the
// engine's socket factory), its credentials, reconnection with back-off while
// linked, and the translation of the socket's events into the program's.

import { webcrypto } from 'node:crypto';
import { open } from 'node:fs/promises';

import baileys from '@whiskeysockets/baileys';

import { credsFrom, deviceOf, isLinked, programKeys, wire } from './auth.js';
import { outgoingMessage } from './outgoing.js';
import {
  EngineError,
  b64,
  closeOutcome,
  isLidJid,
  isPhoneJid,
  lidPairs,
  num,
  translateContacts,
  translateGroup,
  translateGroupUpdate,
  translateMessage,
  translateParticipantsUpdate,
} from './translate.js';

const { generateWAMessageFromContent, prepareWAMessageMedia, jidNormalizedUser, proto } = baileys;

// Baileys encrypts media with the global Web Crypto object, which Node 18 only
// has behind a flag.
if (!globalThis.crypto) globalThis.crypto = webcrypto;

// Baileys' loggers: everything is discarded.
const silent = {
  level: 'silent',
  child() {
    return silent;
  },
  trace() {},
  debug() {},
  info() {},
  warn() {},
  error() {},
  fatal() {},
};

const QR_FIRST_MS = 60_000;
const QR_NEXT_MS = 20_000;
const RETRY_MAX_MS = 60_000;

const CLIENT_NAMES = { 1: 'Chrome', 2: 'Edge', 3: 'Firefox', 6: 'Safari' };
// Message ids whose sender's other identity was read from the message's node.
const ALT_KEEP = 2000;

function notConnected() {
  return new EngineError('notConnected', 'websocket not connected');
}

function noDevice() {
  return new EngineError('noDevice', "the store doesn't contain a device JID");
}

export class Session {
  // `host`: emit(event, data), ask(op, data), makeSocket(config), version,
  // setTimer(fn, ms) / clearTimer(t).
  constructor(host, account) {
    this.host = host;
    this.account = account;
    this.sock = null;
    this.creds = null;
    this.wanted = false; // the program asked to be connected
    this.loggedIn = false;
    this.transportUp = false; // QR codes flow or logged in
    this.qrActive = false;
    this.qrCount = 0;
    this.retries = 0;
    this.retryTimer = null;
    this.ending = new WeakSet(); // sockets ended on purpose
    this.osName = 'Brasswick';
    this.platform = 'Desktop';
    this.autoReconnect = true;
    this.altById = new Map();
  }

  emit(event, data = {}) {
    this.host.emit(this.account, event, data);
  }

  ask(op, data) {
    return this.host.ask(this.account, op, data);
  }

  tell(op, data) {
    this.ask(op, data).catch(() => {});
  }

  // ---- requests -----------------------------------------------------------

  connect(args) {
    if (this.wanted) return {};
    this.creds = credsFrom(args?.creds);
    this.autoReconnect = args?.autoReconnect !== false;
    if (typeof args?.osName === 'string' && args.osName) this.osName = args.osName;
    // Baileys registers the device with the platform type named by the
    // browser setting's second part (WhatsApp's companion platform types).
    const platform = proto.DeviceProps.PlatformType[args?.platformType];
    if (typeof platform === 'string') this.platform = platform.charAt(0) + platform.slice(1).toLowerCase();
    this.wanted = true;
    this.retries = 0;
    this.qrCount = 0;
    this.start();
    return {};
  }

  disconnect() {
    this.wanted = false;
    this.stopRetry();
    this.endSocket();
    return {};
  }

  async pairPhone(args) {
    if (isLinked(this.creds)) throw new EngineError('other', 'the device is already linked');
    if (!this.sock || !this.transportUp) throw notConnected();
    // Baileys names the companion after its browser setting: the platform id
    // from the client's name, the display as "<client> (<system>)". The setting
    // was read for the registration already, so it is changed for this request.
    const browser = this.browser; // the array the socket was made with
    const saved = [...browser];
    const display = String(args?.displayName || '');
    const client = CLIENT_NAMES[args?.clientType] || 'Chrome';
    const shown = display.match(/^(.*) \((.*)\)$/);
    browser[1] = shown ? shown[1] : client;
    browser[0] = shown ? shown[2] : display || saved[0];
    try {
      return { code: formatPairingCode(await this.sock.requestPairingCode(String(args?.phone || ''))) };
    } finally {
      browser.splice(0, browser.length, ...saved);
    }
  }

  async logout() {
    if (!isLinked(this.creds)) throw noDevice();
    const sock = this.requireLoggedIn();
    this.wanted = false;
    this.stopRetry();
    this.ending.add(sock);
    try {
      await sock.logout();
    } finally {
      this.dropSocket(sock);
      this.creds = null;
    }
    return {};
  }

  async sendMessage(args) {
    const sock = this.requireLoggedIn();
    const message = outgoingMessage(args?.content);
    if (message.poll) {
      const sent = await sock.sendMessage(args.chat, message);
      return { id: sent?.key?.id || '', timestamp: num(sent?.messageTimestamp) };
    }
    const full = generateWAMessageFromContent(args.chat, message, { userJid: sock.user?.id || this.creds?.me?.id });
    await sock.relayMessage(args.chat, full.message, { messageId: full.key.id });
    return { id: full.key.id, timestamp: num(full.messageTimestamp) };
  }

  async presence(args) {
    const sock = this.requireLoggedIn();
    const state = args?.state === 'paused' ? 'paused' : args?.media === 'audio' ? 'recording' : 'composing';
    await sock.sendPresenceUpdate(state, args.chat);
    return {};
  }

  async upload(args) {
    const sock = this.requireLoggedIn();
    const kind = String(args?.kind || '');
    if (!['image', 'video', 'audio', 'document', 'sticker'].includes(kind)) {
      throw new EngineError('badRequest', `unknown media kind ${kind}`);
    }
    // Read here, so that an unreadable file is the caller's error.
    const file = await open(String(args?.path || ''), 'r');
    try {
      const content = { [kind]: { stream: file.createReadStream({ autoClose: false }) } };
      if (args.mimeType) content.mimetype = args.mimeType;
      if (kind === 'document') content.fileName = args.fileName || 'file';
      if (kind === 'image' || kind === 'video') content.jpegThumbnail = null;
      if (kind === 'audio') content.seconds = 0;
      const prepared = await prepareWAMessageMedia(content, {
        upload: sock.waUploadToServer,
        logger: silent,
        mediaUploadTimeoutMs: args.timeoutMs,
      });
      const m = prepared[`${kind}Message`] || {};
      return {
        url: m.url || '',
        directPath: m.directPath || '',
        mediaKey: b64(m.mediaKey),
        fileEncSha256: b64(m.fileEncSha256),
        fileSha256: b64(m.fileSha256),
        fileLength: num(m.fileLength),
        mimeType: m.mimetype || '',
      };
    } finally {
      await file.close();
    }
  }

  async groups() {
    const sock = this.requireLoggedIn();
    const all = await sock.groupFetchAllParticipating();
    const list = Object.values(all || {});
    this.rememberPeople(list.flatMap((g) => g.participants || []));
    return { groups: list.map(translateGroup) };
  }

  async groupInfo(args) {
    const sock = this.requireLoggedIn();
    const meta = await sock.groupMetadata(args.group);
    this.rememberPeople(meta?.participants);
    return { group: translateGroup(meta) };
  }

  async participants(args) {
    const sock = this.requireLoggedIn();
    const action = ['add', 'remove', 'promote', 'demote'].includes(args?.action) ? args.action : null;
    if (!action) throw new EngineError('badRequest', `unknown participant action ${args?.action}`);
    const answers = await sock.groupParticipantsUpdate(args.group, args.members || [], action);
    return { participants: perMember(answers) };
  }

  async joinRequests(args) {
    const sock = this.requireLoggedIn();
    const list = await sock.groupRequestParticipantsList(args.group);
    return {
      requests: (Array.isArray(list) ? list : []).map((r) => ({
        jid: String(r?.jid || ''),
        requestedAt: num(r?.request_time),
      })),
    };
  }

  async joinRequestsUpdate(args) {
    const sock = this.requireLoggedIn();
    const action = args?.action === 'reject' ? 'reject' : 'approve';
    const answers = await sock.groupRequestParticipantsUpdate(args.group, args.requesters || [], action);
    return { participants: perMember(answers) };
  }

  async announce(args) {
    const sock = this.requireLoggedIn();
    await sock.groupSettingUpdate(args.group, args.announce ? 'announcement' : 'not_announcement');
    return {};
  }

  async topic(args) {
    const sock = this.requireLoggedIn();
    await sock.groupUpdateDescription(args.group, args.topic || undefined);
    return {};
  }

  requireLoggedIn() {
    if (!isLinked(this.creds) && !this.sock) throw noDevice();
    if (!this.sock || !this.loggedIn) throw notConnected();
    return this.sock;
  }

  // ---- the socket ----------------------------------------------------------

  start() {
    this.stopRetry();
    this.browser = [this.osName, this.platform, '10'];
    const config = {
      auth: { creds: this.creds, keys: programKeys((op, data) => this.ask(op, data)) },
      logger: silent,
      browser: this.browser,
      version: this.host.version,
      printQRInTerminal: false,
      markOnlineOnConnect: false,
      syncFullHistory: false,
      shouldSyncHistoryMessage: () => false,
      generateHighQualityLinkPreview: false,
      getMessage: async () => undefined,
    };
    let sock;
    try {
      sock = this.host.makeSocket(config);
    } catch (err) {
      this.onClose(null, err);
      return;
    }
    this.sock = sock;
    this.loggedIn = false;
    const on = (name, fn) =>
      sock.ev.on(name, (arg) => {
        if (this.sock === sock) fn(arg);
      });
    sock.ev.on('connection.update', (u) => this.onConnection(sock, u));
    // WhatsApp names a member of a LID-addressed group by LID and adds the
    // phone number to the message's node, which Baileys 6 leaves out of the
    // message it reports: it is read from the node.
    if (typeof sock.ws?.on === 'function') {
      sock.ws.on('CB:message', (node) => {
        if (this.sock === sock) this.onMessageNode(node);
      });
    }
    on('creds.update', (u) => this.onCreds(u));
    on('messages.upsert', (u) => this.onMessages(u));
    on('groups.upsert', (list) => {
      for (const meta of list || []) {
        this.rememberPeople(meta?.participants);
        this.emit('joinedGroup', { info: translateGroup(meta) });
      }
    });
    on('group-participants.update', (u) => {
      const change = translateParticipantsUpdate(u);
      if (change) this.emit('groupChanged', change);
    });
    on('groups.update', (list) => {
      for (const u of list || []) {
        const change = translateGroupUpdate(u);
        if (change) this.emit('groupChanged', change);
      }
    });
    on('contacts.upsert', (list) => this.onContacts(list, false));
    on('contacts.update', (list) => this.onContacts(list, true));
    on('messaging-history.set', (h) => this.onContacts(h?.contacts, false));
    on('chats.phoneNumberShare', (s) => {
      if (s?.lid && s?.jid) this.tell('lids', { pairs: [[jidNormalizedUser(s.lid), jidNormalizedUser(s.jid)]] });
    });
  }

  onConnection(sock, u) {
    if (this.sock !== sock) return;
    if (u.qr) {
      this.qrActive = true;
      this.transportUp = true;
      this.emit('qr', { code: u.qr, timeoutMs: this.qrCount++ === 0 ? QR_FIRST_MS : QR_NEXT_MS });
    }
    if (u.isNewLogin && isLinked(this.creds)) {
      this.emit('pairSuccess', { ...deviceOf(this.creds) });
      this.endQr('success');
    }
    if (u.connection === 'open') {
      this.loggedIn = true;
      this.transportUp = true;
      this.retries = 0;
      this.endQr('success');
      this.emit('connected', { pushName: this.creds?.me?.name || '' });
    }
    if (u.connection === 'close') this.onClose(sock, u.lastDisconnect?.error);
  }

  onClose(sock, error) {
    const wasOpen = this.loggedIn;
    if (sock) this.dropSocket(sock);
    if (sock && this.ending.has(sock)) return;
    const linked = isLinked(this.creds);
    const outcome = closeOutcome(error, { linked, wasOpen });
    for (const e of outcome.events) {
      const { event, ...data } = e;
      this.emit(event, data);
    }
    if (outcome.qrEnd && (this.qrActive || !linked)) this.endQr(outcome.qrEnd, outcome.error);
    if (outcome.events.some((e) => e.event === 'loggedOut')) this.creds = null;
    if (!this.wanted) return;
    if (outcome.retry === 'now') {
      this.start();
    } else if (outcome.retry === 'later' && this.autoReconnect) {
      const delay = Math.min(RETRY_MAX_MS, 1000 * 2 ** this.retries++);
      this.retryTimer = this.host.setTimer(() => {
        this.retryTimer = null;
        if (this.wanted && !this.sock) this.start();
      }, delay);
    } else {
      this.wanted = false;
    }
  }

  endQr(reason, error = '') {
    if (!this.qrActive && reason === 'success') return;
    this.qrActive = false;
    this.emit('qrEnd', reason === 'error' ? { reason, error } : { reason });
  }

  dropSocket(sock) {
    if (this.sock === sock) {
      this.sock = null;
      this.loggedIn = false;
      this.transportUp = false;
    }
  }

  endSocket() {
    const sock = this.sock;
    if (!sock) return;
    this.ending.add(sock);
    this.dropSocket(sock);
    this.qrActive = false;
    try {
      sock.end(undefined);
    } catch {
      // A socket that fails to close is gone all the same.
    }
  }

  stopRetry() {
    if (this.retryTimer) this.host.clearTimer(this.retryTimer);
    this.retryTimer = null;
  }

  // ---- what the socket reports --------------------------------------------

  onCreds(update) {
    if (!this.creds) return;
    const oldName = this.creds.me?.name || '';
    const wasLinked = isLinked(this.creds);
    Object.assign(this.creds, update);
    this.tell('creds', { creds: wire(this.creds), device: deviceOf(this.creds) });
    const newName = this.creds.me?.name || '';
    if (wasLinked && update?.me && newName !== oldName) {
      this.emit('pushName', { user: jidNormalizedUser(this.creds.me.id), oldName, newName });
    }
  }

  onMessageNode(node) {
    const a = node?.attrs || {};
    const ids = [a.participant, a.participant_pn, a.participant_lid, a.sender_pn, a.sender_lid];
    const lid = ids.find(isLidJid);
    const phone = ids.find(isPhoneJid);
    if (!a.id || !lid || !phone) return;
    this.altById.set(a.id, { lid: jidNormalizedUser(lid), phone: jidNormalizedUser(phone) });
    if (this.altById.size > ALT_KEEP) this.altById.delete(this.altById.keys().next().value);
  }

  onMessages(u) {
    if (u?.type !== 'notify') return;
    const names = [];
    const pairs = [];
    for (const msg of u.messages || []) {
      const t = translateMessage(msg, this.creds?.me?.id || '');
      if (!t.info.chat) continue;
      const alt = this.altById.get(t.info.id);
      if (alt) {
        this.altById.delete(t.info.id);
        if (!t.info.senderAlt) t.info.senderAlt = isLidJid(t.info.sender) ? alt.phone : alt.lid;
      }
      if (!t.info.fromMe && t.info.pushName && t.info.sender) {
        names.push({ jid: jidNormalizedUser(t.info.sender), pushName: t.info.pushName });
      }
      pairs.push(...lidPairs([{ id: t.info.sender, lid: t.info.senderAlt, phoneNumber: t.info.senderAlt }]));
      this.emit('message', t);
    }
    if (names.length) this.tell('contacts', { contacts: names });
    if (pairs.length) this.tell('lids', { pairs });
  }

  // `changes`: a live update, whose new names are reported as events.
  onContacts(list, changes) {
    const contacts = translateContacts(list);
    for (const c of changes ? contacts : []) {
      if (typeof c.pushName === 'string' && c.pushName) {
        this.emit('pushName', { user: c.jid, oldName: '', newName: c.pushName });
      }
    }
    if (contacts.length) this.tell('contacts', { contacts });
  }

  rememberPeople(people) {
    const pairs = lidPairs(people);
    if (pairs.length) this.tell('lids', { pairs });
  }
}

function perMember(answers) {
  return (Array.isArray(answers) ? answers : []).map((a) => {
    const status = Number(a?.status);
    return { jid: String(a?.jid || ''), error: status === 200 || !status ? 0 : status };
  });
}

// "ABCD-EFGH", as WhatsApp shows it.
export function formatPairingCode(code) {
  const c = String(code || '').replace(/-/g, '');
  return c.length === 8 ? `${c.slice(0, 4)}-${c.slice(4)}` : c;
}
