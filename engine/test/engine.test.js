import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, it } from 'node:test';

import { proto } from '@whiskeysockets/baileys';
import boom from '@hapi/boom';

import { programKeys } from '../src/auth.js';
import { FakeWorld, useWorld } from './fake-socket.js';
import { Harness, settle } from './harness.js';

const { Boom } = boom;

const ME = '8613911111111';
const ALICE = '8613800138000';
const BOB = '8613900139000';
const GROUP = '120363041234567890@g.us';
const jid = (phone) => `${phone}@s.whatsapp.net`;

let world;
let h;

beforeEach(() => {
  world = useWorld(new FakeWorld());
  h = new Harness();
  world.now = () => h.now;
});

afterEach(() => h.engine.shutdown());

describe('linking', () => {
  it('by QR code: codes rotate, the scan links the device, the store gets it, and the account connects', async () => {
    await h.ok('connect', { creds: null });
    const first = await h.event('qr');
    assert.equal(first.timeoutMs, 60000);
    world.latest().showQr();
    await h.until(() => h.names().filter((n) => n === 'qr').length === 2);
    const second = h.events.filter((e) => e.event === 'qr')[1];
    assert.equal(second.timeoutMs, 20000);
    assert.notEqual(second.code, first.code);

    world.scan(second.code, ME, 'Shop');
    const connected = await h.event('connected');
    assert.equal(connected.pushName, 'Shop');
    assert.deepEqual(h.names(), ['qr', 'qr', 'pairSuccess', 'qrEnd', 'connected']);
    assert.equal(h.events.find((e) => e.event === 'pairSuccess').id, `${ME}:7@s.whatsapp.net`);
    assert.equal(h.events.find((e) => e.event === 'qrEnd').reason, 'success');
    assert.deepEqual(h.store.device, { id: `${ME}:7@s.whatsapp.net`, lid: '', pushName: 'Shop', businessName: '', platform: 'android' });
    // The device registers under the operating-system name it was given, as a
    // desktop unless told otherwise.
    assert.deepEqual(world.sockets[0].config.browser.slice(0, 2), ['Brasswick', 'Desktop']);
    assert.equal(world.sockets.length, 2, 'WhatsApp asked the linked device to connect again');
  });

  it('by phone pairing code: the request names the companion as asked and the confirmation links', async () => {
    await h.ok('connect', { creds: null, osName: 'Brasswick', platformType: 1 });
    await h.event('qr');
    assert.deepEqual(world.sockets[0].config.browser.slice(0, 2), ['Brasswick', 'Chrome']);
    const { code } = await h.ok('pairPhone', { phone: ME, clientType: 1, displayName: 'Chrome (Windows)' });
    assert.equal(code, 'PAIR-0001');
    const asked = world.log.find((l) => l.op === 'requestPairingCode');
    assert.deepEqual([asked.phone, asked.browser[0], asked.browser[1]], [ME, 'Windows', 'Chrome']);
    assert.equal(world.sockets[0].config.browser[0], 'Brasswick', 'the device name is back after the request');
    world.confirm('PAIR0001', 'Phone');
    await h.event('connected');
    assert.equal(h.store.device.id, `${ME}:7@s.whatsapp.net`);
  });

  it('a pairing code is refused before the connection is up and for a linked device', async () => {
    const early = await h.call('pairPhone', { phone: ME });
    assert.equal(early.error.kind, 'notConnected');
    await h.link(ME, world);
    const linked = await h.call('pairPhone', { phone: ME });
    assert.equal(linked.ok, false);
  });

  it('a QR channel ends with "timeout" when WhatsApp stops showing codes; without a network the attempts go on with back-off', async () => {
    await h.ok('connect', { creds: null });
    await h.event('qr');
    world.latest().end(new Boom('QR refs attempts ended', { statusCode: 408 }));
    assert.deepEqual((await h.event('qrEnd')).reason, 'timeout');

    const from = h.events.length;
    const offline = () => new Boom('WebSocket Error (getaddrinfo EAI_AGAIN web.whatsapp.com)', { statusCode: 408 });
    world.failNext = offline();
    await h.ok('connect', { creds: null }, 'a2');
    const failed = await h.event('connectError', from, 'a2');
    assert.equal(failed.error, 'WebSocket Error (getaddrinfo EAI_AGAIN web.whatsapp.com)');
    // Each wait twice the last, up to a minute; the outage is reported once.
    const attempts = () => world.sockets.filter((sock) => sock.config.browser === world.latest().config.browser).length;
    const waits = [1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000];
    for (const wait of waits) {
      const sockets = world.sockets.length;
      world.failNext = offline();
      h.advance(wait - 1);
      await settle();
      assert.equal(world.sockets.length, sockets, `no attempt before ${wait} ms`);
      h.advance(1);
      await settle();
      assert.equal(world.sockets.length, sockets + 1, `an attempt after ${wait} ms`);
    }
    assert.ok(attempts() > 0);
    assert.deepEqual(h.names('a2'), ['connectError']);
    // The network is back: the next attempt shows a code.
    h.advance(60_000);
    await h.event('qr', from, 'a2');
  });
});

describe('a linked account', () => {
  beforeEach(async () => {
    world.addGroup(GROUP, 'Team', [{ phone: ME, admin: 'admin' }, { phone: ALICE, admin: 'superadmin' }, { phone: BOB }]);
    await h.link(ME, world);
  });

  it('resumes from its stored credentials without a new scan', async () => {
    const resumed = new Harness();
    try {
      await resumed.ok('connect', { creds: h.store.creds });
      await resumed.event('connected');
      assert.deepEqual(resumed.names(), ['connected']);
    } finally {
      resumed.engine.shutdown();
    }
  });

  it('a dropped connection reports Disconnected and comes back after the back-off', async () => {
    const from = h.events.length;
    world.latest().end(new Boom('Connection Lost', { statusCode: 408 }));
    await h.event('disconnected', from);
    const sockets = world.sockets.length;
    h.advance(999);
    assert.equal(world.sockets.length, sockets);
    h.advance(1);
    await h.event('connected', from);
    assert.equal(world.sockets.length, sockets + 1);
  });

  it('failed reconnection attempts wait twice as long each time', async () => {
    const from = h.events.length;
    world.failNext = new Error('getaddrinfo ENOTFOUND web.whatsapp.com');
    world.latest().end(new Boom('Connection Lost', { statusCode: 408 }));
    await h.event('disconnected', from);
    h.advance(1000);
    await settle();
    const sockets = world.sockets.length;
    h.advance(1999);
    assert.equal(world.sockets.length, sockets);
    h.advance(1);
    await h.event('connected', from);
  });

  const endings = [
    ['the phone removed the device', new Boom('Stream Errored (conflict)', { statusCode: 401 }), { event: 'loggedOut', onConnect: false, reason: 401 }],
    ['another session took over', new Boom('Stream Errored (conflict)', { statusCode: 440 }), { event: 'streamReplaced' }],
  ];
  for (const [name, error, expected] of endings) {
    it(`${name}: reported once, no reconnection`, async () => {
      const from = h.events.length;
      world.latest().end(error);
      const e = await h.event(expected.event, from);
      for (const [k, v] of Object.entries(expected)) assert.deepEqual(e[k], v);
      const sockets = world.sockets.length;
      h.advance(120_000);
      await settle();
      assert.equal(world.sockets.length, sockets);
    });
  }

  // [name, failure data, status, the event, whether the engine tries again]
  const refusals = [
    ['temporary ban', { reason: '402', code: '101', expire: '3600' }, 402, { event: 'temporaryBan', code: 101, expireSeconds: 3600 }, false],
    ['forbidden (403), a ban', { reason: '403' }, 403, { event: 'connectFailure', reason: 403 }, false],
    ['connect failure 406', { reason: '406', message: 'unknown' }, 406, { event: 'connectFailure', reason: 406, message: 'unknown' }, false],
    ['client outdated', { reason: '405' }, 405, { event: 'clientOutdated' }, false],
    ['WhatsApp fails for now (500)', { reason: '500' }, 500, { event: 'connectError', error: 'Connection Failure (500)' }, true],
    ['WhatsApp unavailable (503)', { reason: '503' }, 503, { event: 'connectError', error: 'Connection Failure (503)' }, true],
  ];
  for (const [name, data, status, expected, retried] of refusals) {
    it(`connecting refused (${name}): ${retried ? 'tried again after the back-off' : 'not tried again'}`, async () => {
      const other = new Harness();
      try {
        world.failNext = new Boom('Connection Failure', { statusCode: status, data });
        await other.ok('connect', { creds: h.store.creds });
        const e = await other.event(expected.event);
        for (const [k, v] of Object.entries(expected)) assert.deepEqual(e[k], v);
        const sockets = world.sockets.length;
        other.advance(1000);
        await settle();
        assert.equal(world.sockets.length, sockets + (retried ? 1 : 0));
        if (retried) await other.event('connected');
      } finally {
        other.engine.shutdown();
      }
    });
  }

  it('an outage is reported once however many attempts fail, whatever each says', async () => {
    const from = h.events.length;
    world.latest().end(new Boom('Connection Lost', { statusCode: 408 }));
    for (let wait = 1000; wait <= 8000; wait *= 2) {
      const says = wait % 4000 ? 'EAI_AGAIN' : 'ENOTFOUND';
      world.failNext = new Boom(`WebSocket Error (getaddrinfo ${says} web.whatsapp.com)`, { statusCode: 408 });
      h.advance(wait);
      await settle();
    }
    assert.deepEqual(h.names().slice(from), ['disconnected', 'connectError']);
    h.advance(16_000);
    await h.event('connected', from);
  });

  it('reconnecting hands the new socket the same caches, and the old socket nothing of the account', async () => {
    const first = world.latest();
    for (let i = 0; i < 3; i++) {
      const from = h.events.length;
      world.latest().end(new Boom('Connection Lost', { statusCode: 408 }));
      h.advance(1000);
      await h.event('connected', from);
    }
    const last = world.latest();
    assert.notEqual(first, last);
    for (const name of ['msgRetryCounterCache', 'userDevicesCache', 'callOfferCache', 'placeholderResendCache']) {
      assert.ok(first.config[name], name);
      assert.equal(first.config[name], last.config[name], name);
    }
    assert.equal(first.config.auth.keys, last.config.auth.keys);
  });

  it('logs out: WhatsApp is told, nothing more is reported, and requests then need a device', async () => {
    const from = h.events.length;
    await h.ok('logout');
    assert.ok(world.log.some((l) => l.op === 'logout'));
    await settle();
    assert.deepEqual(h.names().slice(from), []);
    assert.equal((await h.call('groups')).error.kind, 'noDevice');
  });

  it('sends text with mentions as WhatsApp expects it', async () => {
    const sent = await h.ok('sendMessage', {
      chat: GROUP,
      content: { kind: 'extendedText', text: `hi @${ALICE}`, context: { mentioned: [jid(ALICE)] } },
    });
    const relayed = world.log.find((l) => l.op === 'relayMessage');
    assert.equal(relayed.messageId, sent.id);
    assert.equal(relayed.jid, GROUP);
    const m = relayed.message.extendedTextMessage;
    assert.deepEqual([m.text, m.contextInfo.mentionedJid], [`hi @${ALICE}`, [jid(ALICE)]]);
  });

  it('uploads a file and sends it as an image message that carries the upload', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'engine-'));
    try {
      const file = join(dir, 'photo.png');
      writeFileSync(file, Buffer.alloc(70_000, 7));
      const up = await h.ok('upload', { path: file, kind: 'image', mimeType: 'image/png' });
      assert.equal(world.log.find((l) => l.op === 'upload').mediaType, 'image');
      assert.equal(up.fileLength, 70_000);
      assert.equal(Buffer.from(up.mediaKey, 'base64').length, 32);
      assert.match(up.url, /^https:\/\/mmg\.whatsapp\.net\//);
      await h.ok('sendMessage', { chat: GROUP, content: { kind: 'media', media: 'image', caption: 'new stock', ...up } });
      const image = world.log.find((l) => l.op === 'relayMessage').message.imageMessage;
      assert.equal(image.caption, 'new stock');
      assert.equal(image.directPath, up.directPath);
      assert.equal(Buffer.from(image.mediaKey).toString('base64'), up.mediaKey);

      const missing = await h.call('upload', { path: join(dir, 'gone.mp4'), kind: 'video' });
      assert.equal(missing.error.kind, 'badRequest');

      // Only a regular file itself: a link is not followed, a FIFO not waited on.
      const secret = join(dir, 'config.json');
      writeFileSync(secret, '{"password":"pw"}');
      symlinkSync(secret, join(dir, 'link.pdf'));
      mkdirSync(join(dir, 'folder.pdf'));
      execFileSync('mkfifo', [join(dir, 'pipe.pdf')]);
      const uploads = world.log.filter((l) => l.op === 'upload').length;
      for (const name of ['link.pdf', 'folder.pdf', 'pipe.pdf']) {
        const refused = await h.call('upload', { path: join(dir, name), kind: 'document' });
        assert.equal(refused.error?.kind, 'badRequest', name);
      }
      assert.equal(world.log.filter((l) => l.op === 'upload').length, uploads);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it('a sent photo carries the preview made from its file', async () => {
    const { default: sharp } = await import('sharp');
    const dir = mkdtempSync(join(tmpdir(), 'engine-'));
    try {
      const file = join(dir, 'photo.png');
      writeFileSync(file, await sharp({ create: { width: 640, height: 480, channels: 3, background: '#c03' } }).png().toBuffer());
      const up = await h.ok('upload', { path: file, kind: 'image', mimeType: 'image/png' });
      await h.ok('sendMessage', { chat: GROUP, content: { kind: 'media', media: 'image', ...up } });
      const image = world.log.find((l) => l.op === 'relayMessage').message.imageMessage;
      const preview = await sharp(Buffer.from(image.jpegThumbnail)).metadata();
      assert.equal(preview.format, 'jpeg');
      assert.ok(preview.width <= 32 && preview.width > 0, `a small preview, ${preview.width} wide`);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  // What WhatsApp does with a revoke or an edit the engine sends.
  const moderation = [
    ['an admin deletes a member\'s message', BOB, false, 'revoke', '8', true],
    ['the account deletes its own message', ME, true, 'revoke', '7', true],
    ['the account edits its own message', ME, true, 'edit', '1', false],
  ];
  for (const [name, author, fromMe, protocol, attribute, revoked] of moderation) {
    it(`${name}: the stanza carries "edit" ${attribute}`, async () => {
      let id = 'OWN1';
      if (fromMe) world.messages.set(id, { chat: GROUP, fromPhone: ME, sender: jid(ME), revoked: false });
      else id = world.deliver(GROUP, author, { conversation: 'buy cheap followers' });
      const target = { chat: GROUP, sender: jid(author), id, fromMe };
      await h.ok('sendMessage', { chat: GROUP, content: { kind: 'protocol', protocol, target, editedText: 'fixed' } });
      const relayed = world.log.find((l) => l.op === 'relayMessage');
      const p = relayed.message.protocolMessage;
      assert.deepEqual([p.key.id, p.key.participant, p.key.fromMe, relayed.attrs.edit], [id, jid(author), fromMe, attribute]);
      assert.equal(world.messages.get(id).revoked, revoked);
    });
  }

  it('shows and withdraws the typing indicator', async () => {
    await h.ok('presence', { chat: GROUP, state: 'composing', media: 'text' });
    await h.ok('presence', { chat: GROUP, state: 'paused', media: 'text' });
    assert.deepEqual(
      world.log.filter((l) => l.op === 'sendPresenceUpdate').map((l) => l.type),
      ['composing', 'paused'],
    );
  });

  it('lists joined groups and one group, and learns the LIDs members carry', async () => {
    world.lids.set(BOB, '424242');
    world.groups.get(GROUP).participants[2] = world.participant(BOB);
    const { groups } = await h.ok('groups');
    assert.deepEqual(groups.map((g) => g.name), ['Team']);
    const { group } = await h.ok('groupInfo', { group: GROUP });
    assert.deepEqual(group.participants.map((p) => [p.jid, p.isAdmin, p.isSuperAdmin, p.lid]), [
      [jid(ME), true, false, ''],
      [jid(ALICE), true, true, ''],
      [jid(BOB), false, false, '424242@lid'],
    ]);
    await settle();
    assert.ok(h.asks.some((a) => a.op === 'lids' && a.pairs.some(([l, p]) => l === '424242@lid' && p === jid(BOB))));
    const unknown = await h.call('groupInfo', { group: '1@g.us' });
    assert.deepEqual(unknown.error, { kind: 'status', status: 404, text: 'item-not-found' });
  });

  it('changes participants with one answer per member, and is refused without admin rights', async () => {
    const { participants } = await h.ok('participants', { group: GROUP, members: [jid(BOB), jid('1')], action: 'remove' });
    assert.deepEqual(participants, [{ jid: jid(BOB), error: 0 }, { jid: jid('1'), error: 404 }]);
    await h.ok('participants', { group: GROUP, members: [jid(BOB)], action: 'add' });
    await h.ok('participants', { group: GROUP, members: [jid(BOB)], action: 'promote' });
    assert.equal(world.groups.get(GROUP).participants.find((p) => p.id === jid(BOB)).admin, 'admin');

    world.groups.get(GROUP).participants[0].admin = null;
    const refused = await h.call('participants', { group: GROUP, members: [jid(BOB)], action: 'demote' });
    assert.deepEqual(refused.error, { kind: 'status', status: 403, text: 'not-authorized' });
  });

  it('lists and answers join requests', async () => {
    world.groups.get(GROUP).requests = [{ jid: jid('861'), time: 1_700_000_050 }, { jid: jid('862'), time: 1_700_000_060 }];
    const { requests } = await h.ok('joinRequests', { group: GROUP });
    assert.deepEqual(requests, [{ jid: jid('861'), requestedAt: 1_700_000_050 }, { jid: jid('862'), requestedAt: 1_700_000_060 }]);
    const { participants } = await h.ok('joinRequestsUpdate', { group: GROUP, requesters: [jid('861'), jid('999')], action: 'approve' });
    assert.deepEqual(participants.map((p) => p.error), [0, 404]);
    await h.ok('joinRequestsUpdate', { group: GROUP, requesters: [jid('862')], action: 'reject' });
    assert.ok(world.isMember(GROUP, '861'));
    assert.ok(!world.isMember(GROUP, '862'));
  });

  it('switches announce mode and replaces the description', async () => {
    await h.ok('announce', { group: GROUP, announce: true });
    await h.ok('topic', { group: GROUP, topic: 'Be kind' });
    const g = world.groups.get(GROUP);
    assert.deepEqual([g.announce, g.desc], [true, 'Be kind']);
  });

  it('reports group messages with their sender and content, and records push names and LIDs', async () => {
    const from = h.events.length;
    world.lids.set(ALICE, '777');
    world.deliver(GROUP, ALICE, { conversation: 'hello all' }, { pushName: 'Alice' });
    const e = await h.event('message', from);
    assert.deepEqual([e.info.chat, e.info.sender, e.info.senderAlt, e.info.pushName], [GROUP, jid(ALICE), '777@lid', 'Alice']);
    assert.deepEqual(e.content, { kind: 'text', text: 'hello all' });
    await settle();
    assert.ok(h.asks.some((a) => a.op === 'contacts' && a.contacts[0].pushName === 'Alice'));
    assert.ok(h.asks.some((a) => a.op === 'lids' && a.pairs[0][0] === '777@lid' && a.pairs[0][1] === jid(ALICE)));
  });

  it('reports membership changes and a joined group, in the order they happened', async () => {
    const from = h.events.length;
    const sock = world.latest();
    sock.ev.emit('group-participants.update', { id: GROUP, author: jid(ALICE), participants: [jid('1'), jid('2')], action: 'add' });
    sock.ev.emit('groups.update', [{ id: GROUP, announce: true, author: jid(ALICE) }]);
    sock.ev.emit('groups.upsert', [{ id: '5@g.us', subject: 'New', participants: [] }]);
    await settle();
    const got = h.events.slice(from);
    assert.deepEqual(got.map((e) => e.event), ['groupChanged', 'groupChanged', 'joinedGroup']);
    assert.deepEqual(got[0].join, [jid('1'), jid('2')]);
    assert.equal(got[1].announce, true);
    assert.equal(got[2].info.name, 'New');
  });

  it('a request past its deadline is answered with "context deadline exceeded"', async () => {
    world.hold.add('groupMetadata');
    const id = h.nextId++;
    h.engine.handleLine(JSON.stringify({ type: 'call', id, account: 'a1', op: 'groupInfo', deadlineMs: 50, args: { group: GROUP } }));
    await settle();
    assert.ok(!h.answers.has(id));
    h.advance(50);
    await h.until(() => h.answers.has(id));
    assert.deepEqual(h.answers.get(id).error, { kind: 'timeout', text: 'context deadline exceeded' });
  });
});

describe('LID-addressed groups', () => {
  const LIDS = { [ME]: '1001', [ALICE]: '2002', [BOB]: '3003' };
  const lid = (phone) => `${LIDS[phone]}@lid`;
  const learnt = (l, p) => h.asks.some((a) => a.op === 'lids' && a.pairs.some(([x, y]) => x === l && y === p));

  beforeEach(async () => {
    for (const [phone, l] of Object.entries(LIDS)) world.lids.set(phone, l);
    world.addGroup(GROUP, 'Team', [{ phone: ME, admin: 'admin' }, { phone: ALICE, admin: 'superadmin' }, { phone: BOB }], {
      addressingMode: 'lid',
    });
    await h.link(ME, world);
  });

  it('a member known by LID comes with the phone number beside it, and the pair is kept first', async () => {
    const from = h.events.length;
    world.deliver(GROUP, ALICE, { conversation: 'hi' }, { pushName: 'Alice' });
    const e = await h.event('message', from);
    assert.deepEqual([e.info.sender, e.info.senderAlt], [lid(ALICE), jid(ALICE)]);
    const pairAsk = h.asks.findIndex((a) => a.op === 'lids' && a.pairs.some(([l]) => l === lid(ALICE)));
    assert.ok(pairAsk >= 0);
    assert.ok(learnt(lid(ALICE), jid(ALICE)));
  });

  it('the group lists its members by LID with their phone numbers, and the engine sends into it from the metadata it has', async () => {
    const { group } = await h.ok('groupInfo', { group: GROUP });
    assert.equal(group.isLidAddressed, true);
    assert.deepEqual(group.participants.map((p) => [p.jid, p.phoneNumber]), [
      [lid(ME), jid(ME)],
      [lid(ALICE), jid(ALICE)],
      [lid(BOB), jid(BOB)],
    ]);
    await settle();
    assert.ok(learnt(lid(BOB), jid(BOB)));
    await h.ok('sendMessage', { chat: GROUP, content: { kind: 'text', text: 'rules' } });
    const relayed = world.log.find((l) => l.op === 'relayMessage');
    assert.deepEqual([relayed.attrs.addressing_mode, relayed.cachedMetadata], ['lid', true]);
    assert.equal(world.log.filter((l) => l.op === 'groupMetadata').length, 1, 'no second query for the send');
  });

  it('a member who joins is named by LID, and the phone number beside it is kept before the change is reported', async () => {
    const from = h.events.length;
    const asked = h.asks.length;
    world.latest().ev.emit('group-participants.update', {
      id: GROUP,
      author: lid(ALICE),
      participants: [{ id: '4004@lid', phoneNumber: jid('8613700137000'), admin: null }],
      action: 'add',
    });
    const e = await h.event('groupChanged', from);
    assert.deepEqual(e.join, ['4004@lid']);
    assert.ok(h.asks.slice(asked).some((a) => a.op === 'lids' && a.pairs[0][0] === '4004@lid'));
  });

  it('the pairs Baileys\' LID mapping store writes reach the program\'s store', async () => {
    await world.latest().config.auth.keys.set({ 'lid-mapping': { 8613700137000: '5005', '5005_reverse': '8613700137000' } });
    await settle();
    assert.ok(learnt('5005@lid', jid('8613700137000')));
  });
});

describe('messages delivered after a reconnection (the offline batch)', () => {
  beforeEach(async () => {
    world.addGroup(GROUP, 'Team', [{ phone: ME, admin: 'admin' }, { phone: ALICE }, { phone: BOB }]);
    await h.link(ME, world);
  });

  it('recent ones reach the program like live ones, once each; older ones are history', async () => {
    const from = h.events.length;
    world.latest().end(new Boom('Connection Lost', { statusCode: 408 }));
    world.deliver(GROUP, ALICE, { conversation: 'from yesterday' });
    h.now += 11 * 60_000;
    const recent = [world.deliver(GROUP, BOB, { conversation: 'spam link' }), world.deliver(GROUP, ALICE, { conversation: 'hi' })];
    h.now += 60_000;
    // The batch comes again after a second drop before it was acknowledged.
    const waiting = world.away.get(ME).slice();
    h.advance(1000);
    await h.event('connected', from);
    await h.until(() => h.events.filter((e) => e.event === 'message').length >= 2);
    world.away.set(ME, waiting);
    world.latest().end(new Boom('Connection Lost', { statusCode: 408 }));
    h.advance(1000);
    await h.until(() => h.names().filter((n) => n === 'connected').length >= 3);
    await new Promise((r) => setTimeout(r, 250));
    const messages = h.events.slice(from).filter((e) => e.event === 'message');
    assert.deepEqual(messages.map((e) => e.info.id), recent);
  });
});

describe('what else the account hears and keeps', () => {
  beforeEach(async () => {
    world.addGroup(GROUP, 'Team', [{ phone: ME, admin: 'admin' }, { phone: ALICE, admin: 'superadmin' }, { phone: BOB }]);
    await h.link(ME, world, 'a1', 'Shop');
  });

  it('a change of the account\'s own name is reported', async () => {
    const from = h.events.length;
    world.latest().rename('Shop 2');
    const e = await h.event('pushName', from);
    assert.deepEqual([e.user, e.oldName, e.newName], [jid(ME), 'Shop', 'Shop 2']);
  });

  it('listing the groups changes none of them, and a real change afterwards is reported', async () => {
    const from = h.events.length;
    await h.ok('groups');
    await h.ok('groups');
    await new Promise((r) => setTimeout(r, 150));
    assert.deepEqual(h.names().slice(from), []);
    world.groups.get(GROUP).subject = 'Crew';
    await h.ok('groups');
    const e = await h.event('groupChanged', from);
    assert.equal(e.name, 'Crew');
  });

  it('a message the account sent can be had again for a retry; one never sent cannot', async () => {
    const sent = await h.ok('sendMessage', { chat: GROUP, content: { kind: 'text', text: 'hello' } });
    const getMessage = world.latest().config.getMessage;
    assert.deepEqual(await getMessage({ remoteJid: GROUP, id: sent.id }), proto.Message.fromObject({ conversation: 'hello' }));
    assert.equal(await getMessage({ remoteJid: GROUP, id: 'NEVER' }), undefined);
  });
});

describe('a pairing code that was never typed', () => {
  it('is forgotten before the next attempt, which registers anew instead of being refused as logged out', async () => {
    await h.ok('connect', { creds: null });
    await h.event('qr');
    await h.ok('pairPhone', { phone: ME, clientType: 1, displayName: 'Chrome (Windows)' });
    const asked = world.log.find((l) => l.op === 'requestPairingCode');
    assert.deepEqual([asked.platformId, asked.display], ['1', 'Chrome (Windows)']);
    world.latest().end(new Boom('QR refs attempts ended', { statusCode: 408 }));
    await h.event('qrEnd');
    await settle();
    assert.ok(h.store.creds.me, 'the code left an identity in the stored credentials');
    // The program tries again with what it stored.
    h.engine.handleLine(JSON.stringify({ type: 'call', id: 900, account: 'a1', op: 'disconnect', deadlineMs: 1000, args: {} }));
    const from = h.events.length;
    await h.ok('connect', { creds: h.store.creds });
    await h.event('qr', from);
    assert.ok(!h.names().includes('loggedOut'));
    await settle();
    assert.equal(h.store.creds.me, undefined);
  });
});

describe('the program\'s lines', () => {
  it('garbage, unknown types and unknown requests do not stop the engine', async () => {
    h.engine.handleLine('not json');
    h.engine.handleLine('[1,2]');
    h.engine.handleLine('{"type":"nonsense"}');
    assert.equal((await h.call('ping', {}, '')).ok, true);
    const unknown = await h.call('formatDisk');
    assert.equal(unknown.error.kind, 'badRequest');
    const answer = await h.call('groups');
    assert.equal(answer.error.kind, 'noDevice');
  });
});

describe('signal keys kept by the program', () => {
  it('bytes and app-state keys come back as Baileys wrote them', async () => {
    const kept = new Map();
    const keys = programKeys(async (op, data) => {
      if (op === 'keys.set') {
        for (const [kind, values] of Object.entries(data.data)) {
          for (const [id, v] of Object.entries(values)) kept.set(`${kind}/${id}`, JSON.stringify(v));
        }
        return {};
      }
      const values = {};
      for (const id of data.ids) if (kept.has(`${data.kind}/${id}`)) values[id] = JSON.parse(kept.get(`${data.kind}/${id}`));
      return { values };
    });
    const session = new Uint8Array([1, 2, 3, 250]);
    await keys.set({
      session: { 'alice.0': session, gone: null },
      'app-state-sync-key': { AAA: { keyData: Buffer.from('k'), timestamp: 5 } },
    });
    const got = await keys.get('session', ['alice.0', 'gone']);
    assert.deepEqual(Object.keys(got), ['alice.0']);
    assert.deepEqual([...got['alice.0']], [...session]);
    const app = (await keys.get('app-state-sync-key', ['AAA'])).AAA;
    assert.ok(app instanceof proto.Message.AppStateSyncKeyData);
    assert.equal(Buffer.from(app.keyData).toString(), 'k');
  });
});
