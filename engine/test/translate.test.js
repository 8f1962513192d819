import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { proto } from '@whiskeysockets/baileys';
import boom from '@hapi/boom';

import { outgoingMessage, stanzaAttributes } from '../src/outgoing.js';
import {
  closeOutcome,
  groupChanges,
  lidPairs,
  translateContacts,
  translateContent,
  translateError,
  translateGroup,
  translateMessage,
  translateParticipantsUpdate,
} from '../src/translate.js';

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
    // Baileys adds the sender's other identity to the decoded key.
    Object.assign(m.key, { participantAlt: ALICE_LID, addressingMode: 'pn' });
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
    assert.deepEqual(groupChanges(undefined, { id: GROUP, author: ALICE, announce: false, desc: 'new' }), {
      group: GROUP,
      sender: ALICE,
      join: [],
      leave: [],
      promote: [],
      demote: [],
      topic: 'new',
      announce: false,
    });
    assert.equal(groupChanges(undefined, { id: GROUP, ephemeralDuration: 0 }), null);
  });

  it('a group update is news only where it differs from what was known; a fetch that repeats it is none', () => {
    const known = { subject: 'Team', desc: 'Be kind', announce: false, joinApprovalMode: false };
    const fetched = { id: GROUP, subject: 'Team', desc: 'Be kind', announce: false, joinApprovalMode: false, participants: [] };
    const table = [
      ['a fetch of a group never seen before', undefined, fetched, null],
      ['a fetch that repeats what was known', known, fetched, null],
      ['a fetch that shows a new name', known, { ...fetched, subject: 'Crew' }, { name: 'Crew' }],
      ['a live change of the setting', known, { id: GROUP, announce: true, author: ALICE }, { announce: true, sender: ALICE }],
      ['a live report of the same setting', known, { id: GROUP, announce: false }, null],
    ];
    for (const [name, was, update, expected] of table) {
      const got = groupChanges(was, update);
      if (expected === null) assert.equal(got, null, name);
      else assertPartial(got, { group: GROUP, ...expected });
    }
  });
});

describe('errors and closed connections', () => {
  it('refusals keep WhatsApp code and condition', () => {
    const table = [
      [new Boom('not-authorized', { data: 403 }), { kind: 'status', status: 403, text: 'not-authorized' }],
      [new Boom('item-not-found', { data: 404 }), { kind: 'status', status: 404, text: 'item-not-found' }],
      [new Boom('rate-overlimit', { data: 429 }), { kind: 'status', status: 429, text: 'rate-overlimit' }],
      [new Boom('rate-overlimit', { statusCode: 500 }), { kind: 'status', status: 429, text: 'rate-overlimit' }],
      [new Boom('Connection Closed', { statusCode: 428 }), { kind: 'notConnected', text: 'Connection Closed' }],
      [new Boom('Timed Out', { statusCode: 408 }), { kind: 'timeout', text: 'Timed Out' }],
      [Object.assign(new Error('ENOENT: no such file'), { code: 'ENOENT' }), { kind: 'badRequest', text: 'ENOENT: no such file' }],
      [new Error('odd'), { kind: 'other', text: 'odd' }],
    ];
    for (const [err, expected] of table) assert.deepEqual(translateError(err), expected);
  });

  const failure = (status, data = {}) => new Boom('Connection Failure', { statusCode: status, data });
  const noNetwork = new Boom('WebSocket Error (getaddrinfo ENOTFOUND web.whatsapp.com)', { statusCode: 408 });
  // [name, error, {linked, wasOpen, qrActive}, expected]
  const linked = { linked: true, wasOpen: false };
  const open = { linked: true, wasOpen: true };
  const blank = { linked: false, wasOpen: false };
  const table = [
    ['restart after linking', new Boom('Restart Required', { statusCode: 515 }), linked, { events: [], retry: 'now' }],
    ['temporary ban', failure(402, { reason: '402', code: '101', expire: '3600' }), linked, { events: [{ event: 'temporaryBan', code: 101, expireSeconds: 3600 }], retry: undefined }],
    ['connect failure 402 without ban details', failure(402), linked, { events: [{ event: 'connectFailure', reason: 402, message: '' }], retry: undefined }],
    ['forbidden (403): a ban', failure(403), linked, { events: [{ event: 'connectFailure', reason: 403, message: '' }], retry: undefined }],
    ['connect failure 406', failure(406, { message: 'logged out' }), linked, { events: [{ event: 'connectFailure', reason: 406, message: 'logged out' }], retry: undefined }],
    ['WhatsApp fails for now (500)', failure(500), linked, { events: [{ event: 'connectError', error: 'Connection Failure (500)' }], retry: 'later' }],
    ['WhatsApp unavailable (503)', failure(503), linked, { events: [{ event: 'connectError', error: 'Connection Failure (503)' }], retry: 'later' }],
    ['WhatsApp unavailable (503) to a blank device', failure(503), blank, { events: [{ event: 'connectError', error: 'Connection Failure (503)' }], retry: 'later' }],
    ['client outdated', failure(405), linked, { events: [{ event: 'clientOutdated' }], retry: undefined }],
    ['logged out when connecting', failure(401), linked, { events: [{ event: 'loggedOut', onConnect: true, reason: 401 }] }],
    ['device removed on a live connection', new Boom('Stream Errored (conflict)', { statusCode: 401 }), open, { events: [{ event: 'loggedOut', onConnect: false, reason: 401 }] }],
    ['stream replaced', new Boom('Stream Errored (conflict)', { statusCode: 440 }), open, { events: [{ event: 'streamReplaced' }], retry: undefined }],
    ['bad session (500 stream error)', new Boom('Stream Errored (unknown)', { statusCode: 500 }), open, { events: [{ event: 'disconnected', error: 'Stream Errored (unknown)' }], retry: 'later' }],
    ['lost connection', new Boom('Connection Lost', { statusCode: 408 }), open, { events: [{ event: 'disconnected', error: 'Connection Lost' }], retry: 'later' }],
    ['no network before ever connecting', new Error('getaddrinfo ENOTFOUND web.whatsapp.com'), linked, { events: [{ event: 'connectError', error: 'getaddrinfo ENOTFOUND web.whatsapp.com' }], retry: 'later' }],
    ['QR codes ran out', new Boom('QR refs attempts ended', { statusCode: 408 }), { ...blank, qrActive: true }, { events: [], qrEnd: 'timeout', retry: undefined }],
    ['no network while showing codes', noNetwork, { ...blank, qrActive: true }, { events: [], qrEnd: 'error', error: noNetwork.message, retry: 'later' }],
    ['no network before any code', noNetwork, blank, { events: [{ event: 'connectError', error: noNetwork.message }], retry: 'later' }],
  ];
  for (const [name, error, state, expected] of table) {
    it(`closed: ${name}`, () => assertPartial(closeOutcome(error, state), expected));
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

  it('a revoke and an edit carry the stanza attribute WhatsApp acts on, other messages none', () => {
    const target = (chat, fromMe) => ({ chat, sender: ALICE, id: 'T1', fromMe });
    const table = [
      ['an admin revokes a member\'s message in a group', { kind: 'protocol', protocol: 'revoke', target: target(GROUP, false) }, { edit: '8' }],
      ['one revokes one\'s own message in a group', { kind: 'protocol', protocol: 'revoke', target: target(GROUP, true) }, { edit: '7' }],
      ['one revokes one\'s own private message', { kind: 'protocol', protocol: 'revoke', target: target(ALICE, true) }, { edit: '7' }],
      ['an edit', { kind: 'protocol', protocol: 'edit', target: target(GROUP, true), editedText: 'x' }, { edit: '1' }],
      ['a text', { kind: 'text', text: 'hi' }, {}],
    ];
    for (const [name, content, expected] of table) {
      // The attributes are read from the message as Baileys builds it.
      const message = proto.Message.fromObject(outgoingMessage(content));
      assert.deepEqual(stanzaAttributes(message), expected, name);
    }
  });

  it('a kind that cannot be sent is refused as a bad request', () => {
    assert.throws(() => outgoingMessage({ kind: 'other', type: 'x' }), (e) => e.wire?.kind === 'badRequest');
    assert.throws(() => outgoingMessage({ kind: 'media', media: 'hologram' }), (e) => e.wire?.kind === 'badRequest');
  });
});
