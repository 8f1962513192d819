// Translation of the program's outgoing contents to WhatsApp's message shape
// (proto.IMessage as plain objects; byte fields arrive as base64). A content
// the engine cannot send is a "badRequest" error, never a guess.

import { EngineError } from './translate.js';

function bytes(value) {
  return value ? Buffer.from(value, 'base64') : undefined;
}

function key(target) {
  const t = target || {};
  const k = { remoteJid: t.chat, fromMe: !!t.fromMe, id: t.id };
  // A group message's key names its sender, also for one's own messages.
  if (t.sender && String(t.chat).endsWith('@g.us')) k.participant = t.sender;
  return k;
}

function contextInfo(ctx) {
  if (!ctx) return undefined;
  const out = {};
  if (Array.isArray(ctx.mentioned) && ctx.mentioned.length) out.mentionedJid = ctx.mentioned;
  if (ctx.forwarded) {
    out.isForwarded = true;
    out.forwardingScore = ctx.forwardingScore || 1;
  }
  if (ctx.quotedId) {
    out.stanzaId = ctx.quotedId;
    if (ctx.quotedSender) out.participant = ctx.quotedSender;
  }
  return Object.keys(out).length ? out : undefined;
}

const MEDIA_FIELDS = {
  image: 'imageMessage',
  video: 'videoMessage',
  audio: 'audioMessage',
  document: 'documentMessage',
  sticker: 'stickerMessage',
};

function media(c) {
  const field = MEDIA_FIELDS[c.media];
  if (!field) throw new EngineError('badRequest', `unknown media kind ${c.media}`);
  const m = {
    url: c.url,
    directPath: c.directPath,
    mediaKey: bytes(c.mediaKey),
    fileEncSha256: bytes(c.fileEncSha256),
    fileSha256: bytes(c.fileSha256),
    fileLength: c.fileLength,
    mimetype: c.mimeType || undefined,
    mediaKeyTimestamp: Math.floor(Date.now() / 1000),
    contextInfo: contextInfo(c.context),
  };
  if (c.caption && c.media !== 'audio' && c.media !== 'sticker') m.caption = c.caption;
  if (c.media === 'document') {
    m.fileName = c.fileName || 'file';
    if (c.title) m.title = c.title;
  }
  if (c.media === 'audio') m.ptt = !!c.voiceNote;
  return { [field]: m };
}

function vcard(c) {
  return { displayName: c?.displayName || '', vcard: c?.vcard || '' };
}

// The message for `content`; polls are left to Baileys' own builder (they need
// a secret of their own), so they come back as {poll: ...} for sendMessage.
export function outgoingMessage(content) {
  const c = content || {};
  switch (c.kind) {
    case 'text':
      return { conversation: c.text || '' };
    case 'extendedText':
      return {
        extendedTextMessage: {
          text: c.text || '',
          matchedText: c.matchedUrl || undefined,
          contextInfo: contextInfo(c.context),
        },
      };
    case 'media':
      return media(c);
    case 'contact':
      return { contactMessage: { ...vcard(c.card), contextInfo: contextInfo(c.context) } };
    case 'contacts':
      return {
        contactsArrayMessage: {
          displayName: c.displayName || '',
          contacts: (c.cards || []).map(vcard),
          contextInfo: contextInfo(c.context),
        },
      };
    case 'location': {
      const loc = {
        degreesLatitude: c.latitude,
        degreesLongitude: c.longitude,
        contextInfo: contextInfo(c.context),
      };
      if (c.live) return { liveLocationMessage: { ...loc, caption: c.caption || undefined } };
      return { locationMessage: { ...loc, name: c.name || undefined, address: c.address || undefined } };
    }
    case 'reaction':
      return { reactionMessage: { key: key(c.target), text: c.emoji || '', senderTimestampMs: Date.now() } };
    case 'protocol':
      if (c.protocol === 'revoke') return { protocolMessage: { key: key(c.target), type: 0 } };
      if (c.protocol === 'edit') {
        return {
          protocolMessage: {
            key: key(c.target),
            type: 14,
            editedMessage: { conversation: c.editedText || '' },
            timestampMs: Date.now(),
          },
        };
      }
      break;
    case 'poll':
      return {
        poll: { name: c.name || '', values: c.options || [], selectableCount: c.selectableCount || 1 },
      };
    default:
      break;
  }
  throw new EngineError('badRequest', `cannot send a message of kind ${c.kind}${c.protocol ? ` (${c.protocol})` : ''}`);
}

// The attributes of the message stanza that WhatsApp needs to act on a
// protocol message, as Baileys' own sendMessage sets them: "edit" 7 revokes
// one's own message, 8 an admin's revoke of someone else's in a group, 1 an
// edit. Without them WhatsApp ignores the revoke.
export function stanzaAttributes(message) {
  const p = message?.protocolMessage;
  if (!p) return {};
  if (p.type === 0) {
    return { edit: String(p.key?.remoteJid || '').endsWith('@g.us') && !p.key?.fromMe ? '8' : '7' };
  }
  if (p.type === 14) return { edit: '1' };
  return {};
}
