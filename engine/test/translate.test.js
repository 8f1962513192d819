import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import baileys from '@whiskeysockets/baileys';
import boom from '@hapi/boom';

import { outgoingMessage } from '../src/outgoing.js';
import {
  closeOutcome,
  lidPairs,
  translateContacts,
  translateContent,
  translateError,
  translateGroup,
  translateGroupUpdate,
  translateMessage,
  translateParticipantsUpdate,
} from '../src/translate.js';

const { proto } = baileys;
const { Boom } = boom;

// A message exactly as Baileys hands it over: built from WhatsApp's protobuf
// and decoded again (Long timestamps, Uint8Array bytes, defaults on prototypes).
function real(info) {
  const encoded = proto.WebMessageInfo.encode(proto.WebMessageInfo.fromObject(info)).finish();
  return proto.WebMessageInfo.decode(encoded);
}

const GROUP = '120363041234567890@g.us';
const ALICE = '8613800138000@s.whatsapp.net';
const ALICE_LID = '123456789012345@lid';
const key = { remoteJid: GROUP, fromMe: false, id: '3EB0ABCDEF', participant: ALICE };
const fwd = { isForwarded: true, forwardingScore: 2 };
const mediaFields = {
  url: 'https://mmg.whatsapp.net/v/t62/abc',
  directPath: '/v/t62/abc',
  mediaKey: Buffer.from('0123456789abcdef0123456789abcdef'),
  fileEncSha256: Buffer.from('enc-sha'),
  fileSha256: Buffer.from('plain-sha'),
  fileLength: 12345,
};

describe('incoming message contents', () => {
  const cases = [
    ['plain text', { conversation: 'hello' }, { kind: 'text', text: 'hello' }],
    [
      'extended text with a mention, forwarded',
      { extendedTextMessage: { text: 'hi @8613900139000', contextInfo: { mentionedJid: ['8613900139000@s.whatsapp.net'], ...fwd } } },
      {
        kind: 'extendedText',
        text: 'hi @8613900139000',
        context: { forwarded: true, forwardingScore: 2, mentioned: ['8613900139000@s.whatsapp.net'] },
      },
    ],
    [
      'extended text with a link preview and a quote',
      { extendedTextMessage: { text: 'see https://x.org', matchedText: 'https://x.org', contextInfo: { stanzaId: 'Q1', participant: ALICE } } },
      { kind: 'extendedText', matchedUrl: 'https://x.org', context: { quotedId: 'Q1', quotedSender: ALICE, forwarded: false } },
    ],
    [
      'image with caption, forwarded',
      { imageMessage: { ...mediaFields, caption: 'hi', mimetype: 'image/jpeg', contextInfo: fwd } },
      {
        kind: 'media',
        media: 'image',
        caption: 'hi',
        mimeType: 'image/jpeg',
        fileLength: 12345,
        mediaKey: mediaFields.mediaKey.toString('base64'),
        fileSha256: Buffer.from('plain-sha').toString('base64'),
        context: { forwarded: true },
      },
    ],
    ['video', { videoMessage: { ...mediaFields, caption: 'clip' } }, { kind: 'media', media: 'video', caption: 'clip' }],
    ['voice note', { audioMessage: { ...mediaFields, ptt: true, seconds: 3 } }, { kind: 'media', media: 'audio', voiceNote: true }],
    ['audio file', { audioMessage: { ...mediaFields } }, { kind: 'media', media: 'audio', voiceNote: false }],
    [
      'document',
      { documentMessage: { ...mediaFields, fileName: 'a.pdf', title: 'A', caption: 'read' } },
      { kind: 'media', media: 'document', fileName: 'a.pdf', title: 'A', caption: 'read' },
    ],
    [
      'document with caption (wrapped)',
      { documentWithCaptionMessage: { message: { documentMessage: { ...mediaFields, caption: 'wrapped', fileName: 'b.pdf' } } } },
      { kind: 'media', media: 'document', caption: 'wrapped', fileName: 'b.pdf' },
    ],
    ['sticker', { stickerMessage: { ...mediaFields } }, { kind: 'media', media: 'sticker' }],
    [
      'contact card',
      { contactMessage: { displayName: 'Bob', vcard: 'BEGIN:VCARD\nEND:VCARD' } },
      { kind: 'contact', card: { displayName: 'Bob', vcard: 'BEGIN:VCARD\nEND:VCARD' } },
    ],
    [
      'contact list',
      { contactsArrayMessage: { displayName: '2 contacts', contacts: [{ displayName: 'A' }, { displayName: 'B' }] } },
      { kind: 'contacts', displayName: '2 contacts', cards: [{ displayName: 'A', vcard: '' }, { displayName: 'B', vcard: '' }] },
    ],
    [
      'location',
      { locationMessage: { degreesLatitude: 22.5, degreesLongitude: 114.1, name: 'Pier', address: 'Harbour' } },
      { kind: 'location', latitude: 22.5, longitude: 114.1, name: 'Pier', address: 'Harbour', live: false },
    ],
    [
      'live location',
      { liveLocationMessage: { degreesLatitude: 1.5, degreesLongitude: 2.5, caption: 'here' } },
      { kind: 'location', latitude: 1.5, longitude: 2.5, caption: 'here', live: true },
    ],
    [
      'poll',
      { pollCreationMessageV3: { name: 'Lunch?', options: [{ optionName: 'yes' }, { optionName: 'no' }], selectableOptionsCount: 1 } },
      { kind: 'poll', name: 'Lunch?', options: ['yes', 'no'], selectableCount: 1 },
    ],
    [
      'reaction',
      { reactionMessage: { key: { remoteJid: GROUP, id: 'T1', participant: ALICE }, text: '👍' } },
      { kind: 'reaction', emoji: '👍', target: { chat: GROUP, sender: ALICE, id: 'T1', fromMe: false } },
    ],
    [
      'revoke',
      { protocolMessage: { key: { remoteJid: GROUP, id: 'T2', participant: ALICE }, type: 0 } },
      { kind: 'protocol', protocol: 'revoke', target: { chat: GROUP, sender: ALICE, id: 'T2', fromMe: false } },
    ],
    [
      'edit',
      {
        editedMessage: {
          message: { protocolMessage: { key: { remoteJid: GROUP, id: 'T3', fromMe: true }, type: 14, editedMessage: { conversation: 'fixed' } } },
        },
      },
      { kind: 'protocol', protocol: 'edit', editedText: 'fixed', target: { chat: GROUP, id: 'T3', fromMe: true } },
    ],
    [
      'another control message',
      { protocolMessage: { type: 3, ephemeralExpiration: 86400 } },
      { kind: 'protocol', protocol: 'other' },
    ],
    ['disappearing text', { ephemeralMessage: { message: { conversation: 'soon gone' } } }, { kind: 'text', text: 'soon gone' }],
    ['view-once image', { viewOnceMessageV2: { message: { imageMessage: { ...mediaFields, caption: 'once' } } } }, { kind: 'media', media: 'image', caption: 'once' }],
    ['a kind this engine does not describe', { buttonsResponseMessage: { selectedButtonId: 'b1' } }, { kind: 'other', type: 'buttonsResponseMessage' }],
    [
      'content next to a sender key distribution',
      { senderKeyDistributionMessage: { groupId: GROUP }, messageContextInfo: {}, conversation: 'after keys' },
      { kind: 'text', text: 'after keys' },
    ],
  ];
  for (const [name, message, expected] of cases) {
    it(name, () => {
      const got = translateMessage(real({ key, message }), '').content;
      assertPartial(got, expected);
    });
  }

  it('a message without content (undecryptable, or a stub) is none', () => {
    assert.deepEqual(translateMessage(real({ key, messageStubType: 27 }), '').content, { kind: 'none' });
  });

  it('media bytes arrive as base64 and fileLength as a number even when Baileys hands a Long', () => {
    const got = translateMessage(real({ key, message: { imageMessage: { ...mediaFields, fileLength: 5_000_000_000 } } })).content;
    assert.equal(got.mediaKey, mediaFields.mediaKey.toString('base64'));
    assert.equal(got.fileEncSha256, Buffer.from('enc-sha').toString('base64'));
    assert.equal(got.fileLength, 5_000_000_000);
  });
});

// Compares only the fields `expected` names (Node 18 and 20 have no partial deep equality).
function assertPartial(got, expected, path = '') {
  for (const [k, v] of Object.entries(expected)) {
    if (v && typeof v === 'object' && !Array.isArray(v)) assertPartial(got?.[k], v, `${path}.${k}`);
    else assert.deepStrictEqual(got?.[k], v, `${path}.${k}`);
  }
}

describe('who sent a message where', () => {
  it('a group message names the chat, the sender, its LID and the push name', () => {
    const m = real({
      key: { ...key },
      messageTimestamp: 1_700_000_123,
      pushName: 'Alice',
      message: { conversation: 'x' },
    });
    m.key.participantLid = ALICE_LID; // what newer releases attach
    const { info } = translateMessage(m, '8613911111111:7@s.whatsapp.net');
    assert.deepEqual(info, {
      chat: GROUP,
      sender: ALICE,
      senderAlt: ALICE_LID,
      fromMe: false,
      isGroup: true,
      id: '3EB0ABCDEF',
      pushName: 'Alice',
      timestamp: 1_700_000_123,
    });
  });

  it("the account's own private message names the account without its device as sender", () => {
    const m = real({ key: { remoteJid: ALICE, fromMe: true, id: 'O1' }, message: { conversation: 'x' } });
    const { info } = translateMessage(m, '8613911111111:7@s.whatsapp.net');
    assert.equal(info.sender, '8613911111111@s.whatsapp.net');
    assert.equal(info.isGroup, false);
    assert.equal(info.fromMe, true);
  });
});

describe('groups, contacts and LIDs', () => {
  const meta = {
    id: GROUP,
    subject: 'Team',
    owner: ALICE,
    desc: 'rules',
    descId: 'D1',
    announce: true,
    restrict: false,
    joinApprovalMode: true,
    creation: 1_690_000_000,
    participants: [
      { id: ALICE, admin: 'superadmin', lid: ALICE_LID },
      { id: '8613900139000@s.whatsapp.net', admin: 'admin' },
      { id: '99887766@lid', admin: null },
    ],
  };

  it('group metadata', () => {
    const g = translateGroup(meta);
    assert.equal(g.name, 'Team');
    assert.equal(g.topic, 'rules');
    assert.equal(g.isAnnounce, true);
    assert.equal(g.isJoinApprovalRequired, true);
    assert.equal(g.created, 1_690_000_000);
    assert.deepEqual(
      g.participants.map((p) => [p.jid, p.phoneNumber, p.lid, p.isAdmin, p.isSuperAdmin]),
      [
        [ALICE, ALICE, ALICE_LID, true, true],
        ['8613900139000@s.whatsapp.net', '8613900139000@s.whatsapp.net', '', true, false],
        ['99887766@lid', '', '99887766@lid', false, false],
      ],
    );
  });

  it('LID pairs come from members and contacts that carry both identities', () => {
    assert.deepEqual(lidPairs(meta.participants), [[ALICE_LID, ALICE]]);
    assert.deepEqual(lidPairs([{ id: '5511:3@lid', phoneNumber: '5599:3@s.whatsapp.net' }]), [['5511@lid', '5599@s.whatsapp.net']]);
  });

  it('contacts keep only what the update says', () => {
    assert.deepEqual(
      translateContacts([
        { id: ALICE, name: 'Alice Wong', notify: 'Ali', lid: ALICE_LID },
        { id: '8613900139000@s.whatsapp.net', notify: 'Bo' },
        { id: GROUP, name: 'a group is no contact' },
      ]),
      [
        { jid: ALICE, fullName: 'Alice Wong', pushName: 'Ali', lid: ALICE_LID },
        { jid: '8613900139000@s.whatsapp.net', pushName: 'Bo' },
      ],
    );
  });

  it('membership and settings changes', () => {
    assert.deepEqual(
      translateParticipantsUpdate({ id: GROUP, author: ALICE, participants: ['1@s.whatsapp.net', '2@s.whatsapp.net'], action: 'add' }),
      { group: GROUP, sender: ALICE, join: ['1@s.whatsapp.net', '2@s.whatsapp.net'], leave: [], promote: [], demote: [] },
    );
    assert.equal(translateParticipantsUpdate({ id: GROUP, participants: [], action: 'modify' }), null);
    assert.deepEqual(translateGroupUpdate({ id: GROUP, author: ALICE, announce: false, desc: 'new' }), {
      group: GROUP,
      sender: ALICE,
      join: [],
      leave: [],
      promote: [],
      demote: [],
      topic: 'new',
      announce: false,
    });
    assert.equal(translateGroupUpdate({ id: GROUP, ephemeralDuration: 0 }), null);
  });
});

describe('errors and closed connections', () => {
  it('refusals keep WhatsApp code and condition', () => {
    const table = [
      [new Boom('not-authorized', { data: 403 }), { kind: 'status', status: 403, text: 'not-authorized' }],
      [new Boom('item-not-found', { data: 404 }), { kind: 'status', status: 404, text: 'item-not-found' }],
      [new Boom('Connection Closed', { statusCode: 428 }), { kind: 'notConnected', text: 'Connection Closed' }],
      [new Boom('Timed Out', { statusCode: 408 }), { kind: 'timeout', text: 'Timed Out' }],
      [Object.assign(new Error('ENOENT: no such file'), { code: 'ENOENT' }), { kind: 'badRequest', text: 'ENOENT: no such file' }],
      [new Error('odd'), { kind: 'other', text: 'odd' }],
    ];
    for (const [err, expected] of table) assert.deepEqual(translateError(err), expected);
  });

  const failure = (status, data = {}) => new Boom('Connection Failure', { statusCode: status, data });
  const table = [
    ['restart after linking', new Boom('Restart Required', { statusCode: 515 }), true, false, { events: [], retry: 'now' }],
    ['temporary ban', failure(402, { reason: '402', code: '101', expire: '3600' }), true, false, { events: [{ event: 'temporaryBan', code: 101, expireSeconds: 3600 }] }],
    ['connect failure 402 without ban details', failure(402), true, false, { events: [{ event: 'connectFailure', reason: 402, message: '' }] }],
    ['connect failure 406', failure(406, { message: 'logged out' }), true, false, { events: [{ event: 'connectFailure', reason: 406, message: 'logged out' }] }],
    ['client outdated', failure(405), true, false, { events: [{ event: 'clientOutdated' }] }],
    ['logged out when connecting', failure(401), true, false, { events: [{ event: 'loggedOut', onConnect: true, reason: 401 }] }],
    ['device removed on a live connection', new Boom('Stream Errored (conflict)', { statusCode: 401 }), true, true, { events: [{ event: 'loggedOut', onConnect: false, reason: 401 }] }],
    ['stream replaced', new Boom('Stream Errored (conflict)', { statusCode: 440 }), true, true, { events: [{ event: 'streamReplaced' }] }],
    ['lost connection', new Boom('Connection Lost', { statusCode: 408 }), true, true, { events: [{ event: 'disconnected', error: 'Connection Lost' }], retry: 'later' }],
    ['no network before ever connecting', new Error('getaddrinfo ENOTFOUND web.whatsapp.com'), true, false, { events: [{ event: 'connectError', error: 'getaddrinfo ENOTFOUND web.whatsapp.com' }], retry: 'later' }],
    ['QR codes ran out', new Boom('QR refs attempts ended', { statusCode: 408 }), false, false, { events: [], qrEnd: 'timeout' }],
    ['no network while pairing', new Boom('WebSocket Error (getaddrinfo ENOTFOUND web.whatsapp.com)', { statusCode: 408 }), false, false, { events: [], qrEnd: 'error', error: 'WebSocket Error (getaddrinfo ENOTFOUND web.whatsapp.com)' }],
  ];
  for (const [name, error, linked, wasOpen, expected] of table) {
    it(`closed: ${name}`, () => assertPartial(closeOutcome(error, { linked, wasOpen }), expected));
  }
});

describe('outgoing contents', () => {
  it('text with mentions, media, revoke and edit take WhatsApp shapes that its protobuf accepts', () => {
    const table = [
      [{ kind: 'text', text: 'hi' }, { conversation: 'hi' }],
      [
        { kind: 'extendedText', text: 'hi @861', context: { mentioned: ['861@s.whatsapp.net'] } },
        { extendedTextMessage: { text: 'hi @861', contextInfo: { mentionedJid: ['861@s.whatsapp.net'] } } },
      ],
      [
        { kind: 'protocol', protocol: 'revoke', target: { chat: GROUP, sender: ALICE, id: 'T9', fromMe: false } },
        { protocolMessage: { key: { remoteJid: GROUP, fromMe: false, id: 'T9', participant: ALICE }, type: 'REVOKE' } },
      ],
      [
        { kind: 'protocol', protocol: 'edit', target: { chat: ALICE, id: 'T8', fromMe: true }, editedText: 'new' },
        { protocolMessage: { key: { remoteJid: ALICE, fromMe: true, id: 'T8' }, type: 'MESSAGE_EDIT', editedMessage: { conversation: 'new' } } },
      ],
    ];
    for (const [content, expected] of table) {
      const encoded = proto.Message.encode(proto.Message.fromObject(outgoingMessage(content))).finish();
      const back = proto.Message.toObject(proto.Message.decode(encoded), { enums: String });
      assertPartial(back, expected);
    }
  });

  it('an uploaded image goes out with its keys as bytes, and round-trips through the reader', () => {
    const content = {
      kind: 'media',
      media: 'image',
      caption: 'look',
      mimeType: 'image/png',
      url: mediaFields.url,
      directPath: mediaFields.directPath,
      mediaKey: mediaFields.mediaKey.toString('base64'),
      fileEncSha256: mediaFields.fileEncSha256.toString('base64'),
      fileSha256: mediaFields.fileSha256.toString('base64'),
      fileLength: 12345,
      context: { forwarded: false, mentioned: [] },
    };
    const message = real({ key, message: outgoingMessage(content) });
    assertPartial(translateMessage(message).content, { ...content, context: { forwarded: false } });
  });

  it('a kind that cannot be sent is refused as a bad request', () => {
    assert.throws(() => outgoingMessage({ kind: 'other', type: 'x' }), (e) => e.wire?.kind === 'badRequest');
    assert.throws(() => outgoingMessage({ kind: 'media', media: 'hologram' }), (e) => e.wire?.kind === 'badRequest');
  });
});
