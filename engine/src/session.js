// One account's WhatsApp connection inside the engine: its socket (made by the
// engine's socket factory), its credentials, reconnection with back-off, and
// the translation of the socket's events into the program's. The caches the
// sockets need are made once per account and handed to each new socket.

import { constants } from 'node:fs';
import { open } from 'node:fs/promises';

import { generateWAMessageFromContent, jidNormalizedUser, prepareWAMessageMedia, proto } from '@whiskeysockets/baileys';

import { credsFrom, deviceOf, forgetUnusedPairing, isLinked, programKeys, wire } from './auth.js';
import { BoundedCache, SeenIds } from './caches.js';
import { outgoingMessage, stanzaAttributes } from './outgoing.js';
import {
  EngineError,
  b64,
  closeOutcome,
  groupChanges,
  isGroupJid,
  lidPairs,
  num,
  translateContacts,
  translateGroup,
  translateMessage,
  translateParticipantsUpdate,
} from './translate.js';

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
const RETRY_FIRST_MS = 1000;
const RETRY_MAX_MS = 60_000;
// Messages delivered after a reconnection ("append") that are older than this
// are history, not events.
const OFFLINE_WINDOW_MS = 10 * 60_000;
const SEEN_KEEP = 5000;
const SENT_KEEP = 500;
const GROUP_FRESH_MS = 5 * 60_000;
const MINUTE = 60_000;

// The history WhatsApp sends a new device: only the kinds that carry names and
// LID mappings, never the chats' messages.
const HISTORY_KINDS = new Set([
  proto.HistorySync.HistorySyncType.INITIAL_BOOTSTRAP,
  proto.HistorySync.HistorySyncType.PUSH_NAME,
  proto.HistorySync.HistorySyncType.NON_BLOCKING_DATA,
]);

const CLIENT_NAMES = { 1: 'Chrome', 2: 'Edge', 3: 'Firefox', 6: 'Safari' };
// Flags of an upload's open (Windows has neither extra flag; 0 there).
const OPEN_REGULAR = constants.O_RDONLY | (constants.O_NOFOLLOW ?? 0) | (constants.O_NONBLOCK ?? 0);

function notConnected() {
  return new EngineError('notConnected', 'websocket not connected');
}

function noDevice() {
  return new EngineError('noDevice', "the store doesn't contain a device JID");
}

export class Session {
  // `host`: emit(event, data), ask(op, data), makeSocket(config), version,
  // setTimer(fn, ms) / clearTimer(t), now() in milliseconds, random() in [0, 1).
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
    this.outage = ''; // why the attempts of this outage fail, once reported
    this.ending = new WeakSet(); // sockets ended on purpose
    this.osName = 'Brasswick';
    this.platform = 'Desktop';
    this.autoReconnect = true;
    this.ownName = null; // the linked device's own name, null before it is linked
    const now = () => this.host.now();
    // What every socket of this account shares.
    this.caches = {
      msgRetryCounterCache: new BoundedCache({ max: 2000, ttlMs: 60 * MINUTE, now }),
      userDevicesCache: new BoundedCache({ max: 5000, ttlMs: 5 * MINUTE, now }),
      callOfferCache: new BoundedCache({ max: 100, ttlMs: 5 * MINUTE, now }),
      placeholderResendCache: new BoundedCache({ max: 1000, ttlMs: 60 * MINUTE, now }),
    };
    this.seen = new SeenIds(SEEN_KEEP);
    this.sent = new BoundedCache({ max: SENT_KEEP, now });
    this.groupMeta = new BoundedCache({ max: 1000, ttlMs: GROUP_FRESH_MS, now });
    this.groupState = new BoundedCache({ max: 5000, now });
    this.thumbs = new BoundedCache({ max: 100, ttlMs: 60 * MINUTE, now });
    this.keys = programKeys(
      (op, data) => this.ask(op, data),
      (pairs) => this.tell('lids', { pairs }),
    );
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
    this.ownName = isLinked(this.creds) ? this.creds.me.name || '' : null;
    this.autoReconnect = args?.autoReconnect !== false;
    if (typeof args?.osName === 'string' && args.osName) this.osName = args.osName;
    // Baileys registers the device with the platform type named by the
    // browser setting's second part (WhatsApp's companion platform types).
    const platform = proto.DeviceProps.PlatformType[args?.platformType];
    if (typeof platform === 'string') this.platform = platform.charAt(0) + platform.slice(1).toLowerCase();
    this.wanted = true;
    this.retries = 0;
    this.outage = '';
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
    // Baileys names the companion after its browser setting: the client type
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
      if (sent?.key?.id && sent.message) this.sent.set(sent.key.id, sent.message);
      return { id: sent?.key?.id || '', timestamp: num(sent?.messageTimestamp) };
    }
    const thumb = message.imageMessage && this.thumbs.get(message.imageMessage.directPath);
    if (thumb) message.imageMessage.jpegThumbnail = Buffer.from(thumb, 'base64');
    const full = generateWAMessageFromContent(args.chat, message, { userJid: sock.user?.id || this.creds?.me?.id });
    // Kept before it goes out: WhatsApp may ask for it again at once.
    this.sent.set(full.key.id, full.message);
    await sock.relayMessage(args.chat, full.message, {
      messageId: full.key.id,
      additionalAttributes: stanzaAttributes(full.message),
    });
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
    // Read here, so that an unreadable file is the caller's error. Only a regular
    // file itself: a symbolic link is not followed (O_NOFOLLOW, where the system
    // has it) and a FIFO or device is refused rather than waited on.
    const file = await open(String(args?.path || ''), OPEN_REGULAR);
    try {
      if (!(await file.stat()).isFile()) {
        throw new EngineError('badRequest', `not a regular file: ${args.path}`);
      }
      const content = { [kind]: { stream: file.createReadStream({ autoClose: false }) } };
      if (args.mimeType) content.mimetype = args.mimeType;
      if (kind === 'document') content.fileName = args.fileName || 'file';
      // An image's preview is made from the file (cheap); a video's would need
      // an external program.
      if (kind === 'video') content.jpegThumbnail = null;
      if (kind === 'audio') content.seconds = 0;
      const prepared = await prepareWAMessageMedia(content, {
        upload: sock.waUploadToServer,
        logger: silent,
        mediaUploadTimeoutMs: args.timeoutMs,
      });
      const m = prepared[`${kind}Message`] || {};
      if (kind === 'image' && m.jpegThumbnail?.length && m.directPath) {
        this.thumbs.set(m.directPath, Buffer.from(m.jpegThumbnail).toString('base64'));
      }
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
    for (const meta of list) this.rememberGroup(meta);
    return { groups: list.map(translateGroup) };
  }

  async groupInfo(args) {
    const sock = this.requireLoggedIn();
    const meta = await sock.groupMetadata(args.group);
    this.rememberGroup(meta);
    return { group: translateGroup(meta) };
  }

  async participants(args) {
    const sock = this.requireLoggedIn();
    const action = ['add', 'remove', 'promote', 'demote'].includes(args?.action) ? args.action : null;
    if (!action) throw new EngineError('badRequest', `unknown participant action ${args?.action}`);
    const answers = await sock.groupParticipantsUpdate(args.group, args.members || [], action);
    this.groupMeta.del(args.group);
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
    if (action === 'approve') this.groupMeta.del(args.group);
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
    // A pairing code that was asked for and never typed left an identity
    // behind; with it the next connection would log in instead of registering.
    if (forgetUnusedPairing(this.creds)) {
      this.tell('creds', { creds: wire(this.creds), device: null });
    }
    this.browser = [this.osName, this.platform, '10'];
    const config = {
      auth: { creds: this.creds, keys: this.keys },
      logger: silent,
      browser: this.browser,
      version: this.host.version,
      ...(this.host.serverUrl ? { waWebSocketUrl: this.host.serverUrl } : {}),
      markOnlineOnConnect: false,
      syncFullHistory: false,
      shouldSyncHistoryMessage: (h) => HISTORY_KINDS.has(h?.syncType),
      generateHighQualityLinkPreview: false,
      // The engine's own sends are not events.
      emitOwnEvents: false,
      getMessage: async (key) => this.sent.get(key?.id) || undefined,
      cachedGroupMetadata: async (jid) => this.groupMeta.get(jid),
      ...this.caches,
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
    on('creds.update', (u) => this.onCreds(u));
    on('messages.upsert', (u) => this.onMessages(u));
    on('groups.upsert', (list) => {
      for (const meta of list || []) {
        this.rememberGroup(meta);
        this.emit('joinedGroup', { info: translateGroup(meta) });
      }
    });
    on('group-participants.update', (u) => {
      this.groupMeta.del(u?.id);
      this.rememberPeople(u?.participants);
      const change = translateParticipantsUpdate(u);
      if (change) this.emit('groupChanged', change);
    });
    on('groups.update', (list) => {
      for (const u of list || []) {
        const change = groupChanges(this.groupState.get(u?.id), u);
        if (!change) continue;
        this.groupMeta.del(u.id);
        this.noteGroupState(u);
        this.emit('groupChanged', change);
      }
    });
    on('contacts.upsert', (list) => this.onContacts(list, false));
    on('contacts.update', (list) => this.onContacts(list, true));
    on('messaging-history.set', (h) => this.onContacts(h?.contacts, false));
    on('lid-mapping.update', (m) => {
      const pairs = lidPairs([{ id: m?.lid, phoneNumber: m?.pn }]);
      if (pairs.length) this.tell('lids', { pairs });
    });
  }

  onConnection(sock, u) {
    if (this.sock !== sock) return;
    if (u.qr) {
      this.qrActive = true;
      this.transportUp = true;
      this.retries = 0;
      this.outage = '';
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
      this.outage = '';
      this.endQr('success');
      this.emit('connected', { pushName: this.creds?.me?.name || '' });
    }
    if (u.connection === 'close') this.onClose(sock, u.lastDisconnect?.error);
  }

  onClose(sock, error) {
    const wasOpen = this.loggedIn;
    const qrWasActive = this.qrActive;
    if (sock) this.dropSocket(sock);
    if (sock && this.ending.has(sock)) return;
    const linked = isLinked(this.creds);
    const outcome = closeOutcome(error, { linked, wasOpen, qrActive: qrWasActive });
    // One report per outage: the attempts after it are retried quietly, also
    // when they fail another way (a resolver that says "not found" and "try
    // again" by turns).
    const repeated = outcome.retry === 'later' && !wasOpen && this.outage !== '';
    for (const e of repeated ? [] : outcome.events) {
      const { event, ...data } = e;
      this.emit(event, data);
    }
    if (outcome.qrEnd && qrWasActive) this.endQr(outcome.qrEnd, outcome.error);
    this.qrActive = false;
    if (outcome.events.some((e) => e.event === 'loggedOut')) this.creds = null;
    if (!this.wanted) return;
    if (outcome.retry === 'now') {
      this.start();
    } else if (outcome.retry === 'later' && this.autoReconnect) {
      // After a drop the first failed attempt still says why.
      if (!wasOpen) this.outage = outcome.error || 'connection closed';
      this.retryLater();
    } else {
      this.wanted = false;
    }
  }

  // 1 s doubling to a minute, each wait a quarter shorter or longer at random
  // so that accounts that failed together do not come back together.
  retryLater() {
    const base = Math.min(RETRY_MAX_MS, RETRY_FIRST_MS * 2 ** Math.min(this.retries++, 16));
    const delay = Math.round(base * (0.75 + 0.5 * this.host.random()));
    this.retryTimer = this.host.setTimer(() => {
      this.retryTimer = null;
      if (this.wanted && !this.sock) this.start();
    }, delay);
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
    // Baileys merged the update into the credentials before this runs.
    Object.assign(this.creds, update);
    this.tell('creds', { creds: wire(this.creds), device: deviceOf(this.creds) });
    if (!update?.me) return;
    const newName = this.creds.me?.name || '';
    if (this.ownName !== null && newName !== this.ownName) {
      this.emit('pushName', { user: jidNormalizedUser(this.creds.me.id), oldName: this.ownName, newName });
    }
    this.ownName = isLinked(this.creds) ? newName : null;
  }

  onMessages(u) {
    // "notify": live; "append": delivered after a reconnection (the offline
    // batch), which counts while it is recent.
    if (u?.type !== 'notify' && u?.type !== 'append') return;
    const oldest = u.type === 'append' ? this.host.now() - OFFLINE_WINDOW_MS : -Infinity;
    for (const msg of u.messages || []) {
      const t = translateMessage(msg, this.creds?.me?.id || '');
      if (!t.info.chat || !t.info.id) continue;
      if (t.info.timestamp * 1000 < oldest) continue;
      if (!this.seen.add(`${t.info.chat}/${t.info.id}`)) continue;
      // What the message tells of its sender goes first, so the program
      // names the sender by phone and by the name they chose.
      const pairs = lidPairs([{ id: t.info.sender, lid: t.info.senderAlt, phoneNumber: t.info.senderAlt }]);
      if (pairs.length) this.tell('lids', { pairs });
      if (!t.info.fromMe && t.info.pushName && t.info.sender) {
        this.tell('contacts', { contacts: [{ jid: jidNormalizedUser(t.info.sender), pushName: t.info.pushName }] });
      }
      this.emit('message', t);
    }
  }

  // `changes`: a live update, whose new names are reported as events.
  onContacts(list, changes) {
    const contacts = translateContacts(list);
    this.rememberPeople(list);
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

  // A group's metadata as a fetch returned it: for sending into the group,
  // and to tell a change from a repetition.
  rememberGroup(meta) {
    if (!isGroupJid(meta?.id)) return;
    this.rememberPeople(meta.participants);
    if (Array.isArray(meta.participants)) this.groupMeta.set(meta.id, meta);
    this.noteGroupState(meta);
  }

  noteGroupState(u) {
    const was = this.groupState.get(u.id) || {};
    const now = { ...was };
    for (const k of ['subject', 'desc', 'announce', 'joinApprovalMode']) if (u[k] !== undefined) now[k] = u[k];
    this.groupState.set(u.id, now);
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
