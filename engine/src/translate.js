// Translation from what Baileys reports (message, group, contact and error
// shapes) to the plain shapes the program reads. Pure functions: they never
// throw on a shape they do not know; an unknown message kind becomes
// {kind:"other"} and missing fields become empty values.

import { getContentType, jidNormalizedUser, normalizeMessageContent, toNumber } from '@whiskeysockets/baileys';

// Bytes (Buffer, Uint8Array, a base64 text, a BufferJSON object) as base64.
export function b64(bytes) {
  if (!bytes) return '';
  if (typeof bytes === 'string') return bytes;
  if (bytes.type === 'Buffer' && bytes.data !== undefined) {
    return typeof bytes.data === 'string' ? bytes.data : Buffer.from(bytes.data).toString('base64');
  }
  if (bytes instanceof Uint8Array) return Buffer.from(bytes).toString('base64');
  return '';
}

export function num(value) {
  if (value === null || value === undefined) return 0;
  const n = Number(toNumber(value));
  return Number.isFinite(n) ? n : 0;
}

function text(value) {
  return typeof value === 'string' ? value : '';
}

export function isGroupJid(jid) {
  return text(jid).endsWith('@g.us');
}

export function isLidJid(jid) {
  return text(jid).endsWith('@lid');
}

export function isPhoneJid(jid) {
  return text(jid).endsWith('@s.whatsapp.net');
}

export function translateContext(ctx) {
  const c = ctx || {};
  return {
    forwarded: !!c.isForwarded,
    forwardingScore: num(c.forwardingScore),
    mentioned: Array.isArray(c.mentionedJid) ? c.mentionedJid.filter((j) => typeof j === 'string') : [],
    quotedId: text(c.stanzaId),
    quotedSender: text(c.participant),
  };
}

function translateKey(key, chat) {
  const k = key || {};
  const remote = text(k.remoteJid) || chat;
  return {
    chat: remote,
    sender: text(k.participant) || (k.fromMe ? '' : remote),
    id: text(k.id),
    fromMe: !!k.fromMe,
  };
}

const MEDIA_KINDS = {
  imageMessage: 'image',
  videoMessage: 'video',
  audioMessage: 'audio',
  documentMessage: 'document',
  stickerMessage: 'sticker',
};

function translateMedia(kind, m) {
  return {
    kind: 'media',
    media: kind,
    caption: text(m.caption),
    mimeType: text(m.mimetype),
    fileName: text(m.fileName),
    title: text(m.title),
    voiceNote: kind === 'audio' && !!m.ptt,
    url: text(m.url),
    directPath: text(m.directPath),
    mediaKey: b64(m.mediaKey),
    fileEncSha256: b64(m.fileEncSha256),
    fileSha256: b64(m.fileSha256),
    fileLength: num(m.fileLength),
    context: translateContext(m.contextInfo),
  };
}

function card(c) {
  return { displayName: text(c?.displayName), vcard: text(c?.vcard) };
}

function editedText(m) {
  const inner = normalizeMessageContent(m || undefined) || {};
  return text(inner.conversation) || text(inner.extendedTextMessage?.text) ||
    text(inner.imageMessage?.caption) || text(inner.videoMessage?.caption);
}

// The content of one message (proto.IMessage) in the program's shape. `chat`
// fills a target key that leaves its chat out.
export function translateContent(message, chat = '') {
  const content = normalizeMessageContent(message || undefined);
  if (!content) return { kind: 'none' };
  const type = getContentType(content);
  if (!type) return { kind: 'none' };
  const m = content[type] || {};
  if (MEDIA_KINDS[type]) return translateMedia(MEDIA_KINDS[type], m);
  switch (type) {
    case 'conversation':
      return { kind: 'text', text: text(m) };
    case 'extendedTextMessage':
      return {
        kind: 'extendedText',
        text: text(m.text),
        matchedUrl: text(m.matchedText),
        context: translateContext(m.contextInfo),
      };
    case 'contactMessage':
      return { kind: 'contact', card: card(m), context: translateContext(m.contextInfo) };
    case 'contactsArrayMessage':
      return {
        kind: 'contacts',
        displayName: text(m.displayName),
        cards: (Array.isArray(m.contacts) ? m.contacts : []).map(card),
        context: translateContext(m.contextInfo),
      };
    case 'locationMessage':
    case 'liveLocationMessage':
      return {
        kind: 'location',
        latitude: Number(m.degreesLatitude) || 0,
        longitude: Number(m.degreesLongitude) || 0,
        name: text(m.name),
        address: text(m.address),
        caption: text(m.caption),
        live: type === 'liveLocationMessage',
        context: translateContext(m.contextInfo),
      };
    case 'pollCreationMessage':
    case 'pollCreationMessageV2':
    case 'pollCreationMessageV3':
      return {
        kind: 'poll',
        name: text(m.name),
        options: (Array.isArray(m.options) ? m.options : []).map((o) => text(o?.optionName)),
        selectableCount: num(m.selectableOptionsCount) || 1,
      };
    case 'reactionMessage':
      return { kind: 'reaction', target: translateKey(m.key, chat), emoji: text(m.text) };
    case 'protocolMessage': {
      const t = num(m.type);
      const protocol = t === 0 ? 'revoke' : t === 14 ? 'edit' : 'other';
      return {
        kind: 'protocol',
        protocol,
        target: translateKey(m.key, chat),
        editedText: protocol === 'edit' ? editedText(m.editedMessage) : '',
      };
    }
    default:
      return { kind: 'other', type };
  }
}

// The sender's other identity (LID for a phone number and the reverse), which
// Baileys adds to the key from the message's node.
function senderAlt(key, isGroup) {
  const alt = isGroup ? key?.participantAlt : key?.remoteJidAlt;
  return typeof alt === 'string' ? alt : '';
}

// One message event (proto.IWebMessageInfo) as {info, content}. `me` is the
// account's own identity (for the sender of its own private messages).
export function translateMessage(msg, me = '') {
  const key = msg?.key || {};
  const chat = text(key.remoteJid);
  const isGroup = isGroupJid(chat);
  const fromMe = !!key.fromMe;
  let sender;
  if (isGroup) sender = text(key.participant);
  else sender = fromMe ? (me ? jidNormalizedUser(me) : '') : chat;
  return {
    info: {
      chat,
      sender,
      senderAlt: senderAlt(key, isGroup),
      fromMe,
      isGroup,
      id: text(key.id),
      pushName: text(msg?.pushName),
      timestamp: num(msg?.messageTimestamp),
    },
    content: translateContent(msg?.message, chat),
  };
}

export function translateParticipant(p) {
  const id = text(p?.id);
  const admin = p?.admin;
  return {
    jid: id,
    phoneNumber: text(p?.phoneNumber) || text(p?.jid) || (isPhoneJid(id) ? id : ''),
    lid: text(p?.lid) || (isLidJid(id) ? id : ''),
    isAdmin: admin === 'admin' || admin === 'superadmin' || !!p?.isAdmin || !!p?.isSuperAdmin,
    isSuperAdmin: admin === 'superadmin' || !!p?.isSuperAdmin,
    displayName: text(p?.name) || text(p?.notify),
    error: 0,
  };
}

// Group metadata in the program's shape.
export function translateGroup(meta) {
  const g = meta || {};
  return {
    jid: text(g.id),
    name: text(g.subject),
    owner: text(g.owner),
    topic: text(g.desc),
    topicId: text(g.descId),
    isAnnounce: !!g.announce,
    isLocked: !!g.restrict,
    isJoinApprovalRequired: !!g.joinApprovalMode,
    isLidAddressed: g.addressingMode === 'lid',
    created: num(g.creation),
    participants: (Array.isArray(g.participants) ? g.participants : []).map(translateParticipant),
  };
}

// The pairs (LID, phone number) that group members and contacts reveal.
export function lidPairs(people) {
  const pairs = [];
  for (const p of Array.isArray(people) ? people : []) {
    const ids = [text(p?.id), text(p?.lid), text(p?.phoneNumber), text(p?.jid)];
    const lid = ids.find(isLidJid);
    const phone = ids.find(isPhoneJid);
    if (lid && phone) pairs.push([jidNormalizedUser(lid), jidNormalizedUser(phone)]);
  }
  return pairs;
}

// Address-book entries and names (Baileys' Contact) in the program's shape;
// fields the update leaves out stay absent, so the store keeps what it has.
export function translateContacts(contacts) {
  const out = [];
  for (const c of Array.isArray(contacts) ? contacts : []) {
    const id = text(c?.id);
    if (!id || isGroupJid(id)) continue;
    const entry = { jid: jidNormalizedUser(id) };
    if (typeof c.name === 'string') entry.fullName = c.name;
    if (typeof c.notify === 'string') entry.pushName = c.notify;
    if (typeof c.verifiedName === 'string') entry.businessName = c.verifiedName;
    if (isLidJid(c.lid)) entry.lid = jidNormalizedUser(c.lid);
    out.push(entry);
  }
  return out;
}

// A group change (Baileys' group-participants.update or one groups.update
// entry) as the program's group change; null for one it does not describe.
export function translateParticipantsUpdate(u) {
  const lists = { add: 'join', remove: 'leave', promote: 'promote', demote: 'demote' };
  const field = lists[u?.action];
  if (!field) return null;
  const change = { group: text(u.id), sender: text(u.author), join: [], leave: [], promote: [], demote: [] };
  change[field] = (Array.isArray(u.participants) ? u.participants : [])
    .map((p) => (typeof p === 'string' ? p : text(p?.id)))
    .filter(Boolean);
  return change;
}

// The change a groups.update entry describes against what is `known` of the
// group (its last fetched or reported subject, description and settings), or
// null when it changes nothing. A group fetch reports every group it returned
// as updated (with its participants): that is news only where it differs
// from what was known before.
export function groupChanges(known, u) {
  const group = text(u?.id);
  if (!group) return null;
  const fetched = Array.isArray(u.participants);
  if (fetched && !known) return null;
  const change = { group, sender: text(u.author), join: [], leave: [], promote: [], demote: [] };
  const fields = [
    ['subject', 'name', 'string'],
    ['desc', 'topic', 'string'],
    ['announce', 'announce', 'boolean'],
    ['joinApprovalMode', 'joinApproval', 'boolean'],
  ];
  let any = false;
  for (const [from, to, type] of fields) {
    if (typeof u[from] !== type || (known && known[from] === u[from])) continue;
    change[to] = u[from];
    any = true;
  }
  return any ? change : null;
}

// A failed request in the wire's error shape (see protocol.js).
export function translateError(err) {
  if (err?.wire) return err.wire;
  const message = typeof err?.message === 'string' && err.message ? err.message : String(err);
  const data = err?.data;
  const status = err?.output?.statusCode;
  if (typeof data === 'number' && data >= 100) return { kind: 'status', status: data, text: message };
  // A rate refusal that lost its code on the way still counts as one: the program backs off on it.
  if (message.includes('rate-overlimit')) return { kind: 'status', status: 429, text: message };
  if (['ENOENT', 'EACCES', 'EISDIR', 'ENOTDIR', 'ELOOP'].includes(err?.code)) return { kind: 'badRequest', text: message };
  if (status === 428 || message === 'Connection Closed') return { kind: 'notConnected', text: message };
  if (status === 408) return { kind: 'timeout', text: message };
  return { kind: 'other', text: message };
}

// An error that already has its wire shape.
export class EngineError extends Error {
  constructor(kind, text, status) {
    super(text);
    this.wire = status ? { kind, status, text } : { kind, text };
  }
}

// What a closed connection means. `linked`: the device has its own identity;
// `wasOpen`: the connection had been logged in; `qrActive`: it was showing QR
// codes. Answers the events to report, whether to connect again ("now" after
// the restart WhatsApp asks for once a device is linked, "later" with
// back-off, otherwise not), and how a QR channel that was showing codes ends.
// Only a logout, a ban, a replaced session and an outdated client end the
// attempts; everything else (a network failure, WhatsApp's 5xx) is temporary.
export function closeOutcome(error, { linked, wasOpen, qrActive = false }) {
  const status = error?.output?.statusCode;
  const data = error?.data && typeof error.data === 'object' ? error.data : {};
  const reason = text(error?.message) || 'connection closed';
  if (status === 515) return { events: [], retry: 'now' };
  const end = (event) => ({ events: [event], qrEnd: 'error', error: reason });
  if (error?.message === 'Connection Failure') {
    if (status === 402 && data.code !== undefined) {
      return end({ event: 'temporaryBan', code: num(data.code), expireSeconds: num(data.expire) });
    }
    if (status === 401) return end({ event: 'loggedOut', onConnect: true, reason: 401 });
    if (status === 405) return end({ event: 'clientOutdated' });
    // 403 is Baileys' "forbidden": like 402 and 406, WhatsApp will not have
    // this number connect.
    if (status === 402 || status === 403 || status === 406) {
      return end({ event: 'connectFailure', reason: status, message: text(data.message) || text(data.reason_text) });
    }
  }
  if (status === 440) return end({ event: 'streamReplaced' });
  if (status === 401 && linked) return { events: [{ event: 'loggedOut', onConnect: !wasOpen, reason: 401 }] };
  // Baileys gives a socket error the same 408 as codes that ran out: only the
  // latter is the channel's time-out, after which the program asks again.
  if (reason === 'QR refs attempts ended') return { events: [], qrEnd: 'timeout', error: reason };
  const shown = error?.message === 'Connection Failure' ? `${reason} (${num(status)})` : reason;
  if (!linked) {
    // The codes shown can no longer be scanned: that channel ends. Without
    // one, the failure is reported while the attempts go on.
    if (qrActive) return { events: [], qrEnd: 'error', error: shown, retry: 'later' };
    return { events: [{ event: 'connectError', error: shown }], retry: 'later', error: shown };
  }
  const event = wasOpen ? { event: 'disconnected', error: shown } : { event: 'connectError', error: shown };
  return { events: [event], retry: 'later', error: shown };
}
