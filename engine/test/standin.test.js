// The engine on Baileys' own socket against the WhatsApp stand-in on
// 127.0.0.1 (test/standin/): linking, the connection's failures, groups and
// messages as they cross the wire.

import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, it } from 'node:test';

import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import https from 'node:https';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

import { Curve, makeWASocket, proto } from '@whiskeysockets/baileys';

import { Harness, settle } from './harness.js';
import { ME, ME_LID, engineProcess, link, standInWithEngine, stop, trustRoot } from './standin/engine.js';
import { MEDIA_CERT, MediaHost } from './standin/media.js';
import { MemberPhone } from './standin/member.js';
import { certificateChain } from './standin/noise.js';
import { ROOT } from './standin/root-key.js';
import { NO_ANSWER } from './standin/server.js';
import { World, member } from './standin/world.js';

const curve = createRequire(import.meta.url)('libsignal/src/curve.js');

// The engine's uploads in this process go to the stand-in's media host.
https.globalAgent.options.ca = readFileSync(MEDIA_CERT);

let t;

beforeEach(async () => {
  t = await standInWithEngine();
});

afterEach(() => stop(t));

// Waits a little and answers whether the engine opened a new connection.
async function reconnectedWithin(server, known, ms = 300) {
  await new Promise((resolve) => setTimeout(resolve, ms));
  return [...server.connections].some((c) => !known.has(c));
}

describe('linking by QR code against the stand-in', () => {
  it('the phone scans, the device signs, restarts, logs in, uploads its pre-keys, and the account is connected', async () => {
    const { server, h } = t;
    const { device } = await link(server, h);
    assert.deepEqual(h.names(), ['qr', 'pairSuccess', 'qrEnd', 'connected']);
    assert.match(h.events[0].code, /^https:\/\/wa\.me\/settings\/linked_devices#2@/);
    assert.deepEqual(h.store.device, {
      id: `${ME}:7@s.whatsapp.net`,
      lid: device.lid,
      pushName: '',
      businessName: '',
      platform: 'android',
    });
    const [login] = server.live(device.jid);
    assert.equal(String(login.payload.username), ME, 'the second connection logs in as the linked device');
    assert.ok(device.preKeys.length >= 5, 'its one-time pre-keys reached the server');
    // Every query of the start-up was answered; nothing is left waiting.
    const queries = server.sent('iq', (n) => n.attrs.type === 'get' || n.attrs.type === 'set').map((n) => n.attrs.xmlns);
    for (const ns of ['encrypt', 'passive', 'abt', 'blocklist', 'privacy']) assert.ok(queries.includes(ns), ns);
  });

  it('a second engine with the credentials and keys the program stored logs in without a QR code', async () => {
    const { server, h } = t;
    const { device } = await link(server, h);
    const store = h.store;
    h.engine.shutdown();
    await server.until(() => server.live(device.jid).length === 0, 'the first engine gone');
    const again = new Harness({ makeSocket: makeWASocket, serverUrl: server.url, waitMs: 10_000, now: Date.now() });
    again.store = store;
    await again.ok('connect', { creds: store.creds });
    await again.event('connected');
    assert.deepEqual(again.names(), ['connected']);
    again.engine.shutdown();
  });

  it('a pairing code asked for and never typed: the next connection registers again instead of logging in', async () => {
    const { server, h } = t;
    await h.ok('connect', { creds: null });
    await h.event('qr');
    const { code } = await h.ok('pairPhone', { phone: ME });
    assert.match(code, /^[A-Z0-9]{4}-[A-Z0-9]{4}$/);
    await server.until(
      () => server.sent('iq', (n) => n.content?.[0]?.tag === 'link_code_companion_reg').length,
      'the pairing request',
    );
    const [first] = [...server.connections];
    first.end();
    await h.event('qrEnd');
    const from = h.events.length;
    h.advance(2000);
    await h.event('qr', from);
    const second = [...server.connections].find((c) => c !== first);
    assert.ok(second.payload.devicePairingData, 'a registration, not a login');
    assert.ok(!h.names().includes('loggedOut'));
  });
});

describe('routing info against the stand-in', () => {
  it('the edge routing WhatsApp hands out is kept in the stored credentials and sent ahead of the next connection', async () => {
    const { server, h } = t;
    const { device } = await link(server, h);
    const routing = Buffer.from('0805080a', 'hex');
    const [conn] = server.live(device.jid);
    conn.send({
      tag: 'ib',
      attrs: { from: 's.whatsapp.net' },
      content: [{ tag: 'edge_routing', attrs: {}, content: [{ tag: 'routing_info', attrs: {}, content: routing }] }],
    });
    await h.until(() => h.store.creds?.routingInfo);
    const from = h.events.length;
    conn.end();
    await h.event('disconnected', from);
    h.advance(2000);
    await h.event('connected', from);
    const [again] = server.live(device.jid);
    assert.deepEqual(again.reader.routingInfo, routing);
  });
});

describe('closed connections against the stand-in', () => {
  // How the stand-in ends a linked device's connection, what the account
  // reports, and whether the engine connects again.
  const cases = [
    {
      name: 'the phone removed the device (stream error 401)',
      close: (c) => c.streamError([], { code: '401' }),
      events: ['loggedOut'],
      again: 'no',
    },
    { name: 'a restart asked for (515)', close: (c) => c.streamError([], { code: '515' }), events: [], again: 'now' },
    {
      name: 'a replaced session (440)',
      close: (c) => c.streamError([{ tag: 'conflict', attrs: { type: 'replaced' } }]),
      events: ['streamReplaced'],
      again: 'no',
    },
    {
      name: 'a lost connection (408)',
      close: (c) => c.streamError([], { code: '408' }),
      events: ['disconnected'],
      again: 'later',
    },
    { name: 'the socket closed (428)', close: (c) => c.end(), events: ['disconnected'], again: 'later' },
    {
      name: 'a stream error WhatsApp does not explain (500)',
      close: (c) => c.streamError([{ tag: 'xml-not-well-formed', attrs: {} }]),
      events: ['disconnected'],
      again: 'later',
    },
    {
      name: 'WhatsApp unavailable (503)',
      close: (c) => c.streamError([], { code: '503' }),
      events: ['disconnected'],
      again: 'later',
    },
    // Failures at login, after the connection dropped.
    {
      name: 'login refused for a removed device (failure 401)',
      login: (c) => c.failure(401),
      events: ['disconnected', 'loggedOut'],
      again: 'no',
    },
    {
      name: 'login forbidden (failure 403)',
      login: (c) => c.failure(403),
      events: ['disconnected', 'connectFailure'],
      again: 'no',
    },
    {
      name: 'login failing with WhatsApp busy (failure 503) is tried again',
      login: (c) => c.failure(503),
      events: ['disconnected', 'connectError'],
      again: 'later',
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const { server, h } = t;
      const { device } = await link(server, h);
      const from = h.events.length;
      const [conn] = server.live(device.jid);
      if (c.login) {
        server.onLogin = (login) => {
          server.onLogin = null;
          c.login(login);
          return true;
        };
        conn.end();
        await h.event('disconnected', from);
        h.advance(2000);
      } else {
        c.close(conn);
      }
      for (const name of c.events) await h.event(name, from);
      await settle();
      const known = new Set(server.connections);
      if (c.again === 'now') {
        await h.event('connected', from);
      } else if (c.again === 'later') {
        assert.equal(h.timers.size, 1, 'a reconnection is due');
        h.advance(120_000);
        await h.event('connected', from);
      } else {
        assert.equal(h.timers.size, 0, 'no reconnection is due');
        assert.equal(await reconnectedWithin(server, known), false);
      }
      const names = h
        .names()
        .slice(from)
        .filter((n) => n !== 'connected');
      assert.deepEqual(names, c.events);
      if (c.events.includes('loggedOut')) assert.equal(h.engine.sessions.get('a1').creds, null, 'the credentials are dropped');
    });
  }

  it("every socket of an account, across restarts, gets the account's same caches (no new ones per socket)", async () => {
    const { server, h } = t;
    const configs = [];
    h.engine.makeSocket = (config) => {
      configs.push(config);
      return makeWASocket(config);
    };
    await link(server, h);
    for (let i = 0; i < 5; i++) {
      const from = h.events.length;
      server.live()[0].streamError([], { code: '515' });
      await h.event('connected', from);
    }
    assert.equal(configs.length, 7);
    for (const name of ['msgRetryCounterCache', 'userDevicesCache', 'callOfferCache', 'placeholderResendCache']) {
      assert.ok(configs[0][name], name);
      assert.ok(
        configs.every((c) => c[name] === configs[0][name]),
        name,
      );
    }
  });

  it('a query that never answers ends with the call deadline; the connection stays up', async () => {
    const { server, h } = t;
    server.handlers['w:g2'] = () => NO_ANSWER;
    await link(server, h);
    const pending = h.call('groups', {}, 'a1', 20_000);
    await server.until(() => server.sent('iq', (n) => n.attrs.xmlns === 'w:g2').length, 'the groups query');
    h.advance(20_000);
    const answer = await pending;
    assert.equal(answer.error.kind, 'timeout');
    assert.equal(server.live().length, 1);
  });
});

describe('the engine process against the stand-in', () => {
  const event = (name) => (l) => l.type === 'event' && l.event === name;
  const connect = { type: 'call', id: 1, account: 'a1', op: 'connect', deadlineMs: 5000, args: { creds: null } };

  it("told the loopback address and trusting the root key through the preload, it shows the stand-in's QR codes", async () => {
    const e = engineProcess({ BRASSWICK_WA_SERVER: t.server.url, NODE_OPTIONS: `--import=${trustRoot}` });
    e.send(connect);
    const qr = await e.next(event('qr'));
    assert.ok(t.server.refs.has(qr.code.split('#')[1].split(',')[0]), 'a ref the stand-in handed out');
    e.child.stdin.end();
    assert.equal(await e.exited, 0);
  });

  it('refuses an address off the loopback as its only line', async () => {
    for (const address of [t.server.url.replace('127.0.0.1', '192.0.2.1'), t.server.url.replace('ws:', 'wss:'), 'nonsense']) {
      const e = engineProcess({ BRASSWICK_WA_SERVER: address, NODE_OPTIONS: `--import=${trustRoot}` });
      const fatal = await e.next((l) => l.type === 'fatal');
      assert.equal(
        fatal.text,
        `BRASSWICK_WA_SERVER must be a ws:// address on the loopback (127.0.0.1, localhost or [::1]), not "${address}"`,
      );
      assert.equal(await e.exited, 70);
      assert.deepEqual(e.lines, [fatal]);
    }
    assert.equal(t.server.connections.size, 0);
  });
});

describe("the stand-in's certificate chain", () => {
  // Baileys 7.0.0-rc14's own Curve.verify answers true for any well-formed
  // signature, so its handshake cannot tell; a sound check can.
  it('holds under the stand-in root key and under no other', () => {
    const chain = proto.CertChain.decode(certificateChain(Curve.generateKeyPair()));
    const sound = (key, message, signature) => curve.verifySignature(Buffer.concat([Buffer.from([5]), key]), message, signature);
    assert.equal(sound(ROOT.public, chain.intermediate.details, chain.intermediate.signature), true);
    assert.equal(sound(Curve.generateKeyPair().public, chain.intermediate.details, chain.intermediate.signature), false);
    const intermediate = proto.CertChain.NoiseCertificate.Details.decode(chain.intermediate.details);
    assert.equal(intermediate.issuerSerial, 0);
    assert.equal(sound(intermediate.key, chain.leaf.details, chain.leaf.signature), true);
  });
});

describe('groups against the stand-in', () => {
  const ALICE = member('8613800138000', '11100000001');
  const BOB = member('8613900139000', '11100000002');
  const CAROL = member('8613700137000', '11100000003');
  const PN_GROUP = '120363041234567890@g.us';
  const LID_GROUP = '120363049999999999@g.us';
  let world;

  async function linkedAdmin() {
    const { server, h } = t;
    world = new World(server);
    const me = member(ME, ME_LID, 'superadmin');
    world.group({ id: PN_GROUP, subject: 'Shop news', members: [me, { ...ALICE }], desc: 'Welcome' });
    world.group({
      id: LID_GROUP,
      subject: 'Buyers',
      addressing: 'lid',
      members: [{ ...me }, { ...ALICE, admin: 'admin' }, { ...BOB }],
      requests: [{ ...CAROL }],
    });
    await link(server, h);
    return { server, h };
  }

  it('lists the participating groups as WhatsApp names their members, by phone or by LID, and the store learns each LID', async () => {
    const { h } = await linkedAdmin();
    const { groups } = await h.ok('groups');
    const byJid = Object.fromEntries(groups.map((g) => [g.jid, g]));
    assert.equal(byJid[PN_GROUP].isLidAddressed, false);
    assert.equal(byJid[PN_GROUP].topic, 'Welcome');
    assert.deepEqual(
      byJid[PN_GROUP].participants.map((p) => [p.jid, p.lid, p.isSuperAdmin]),
      [
        [`${ME}@s.whatsapp.net`, `${ME_LID}@lid`, true],
        [ALICE.phone, ALICE.lid, false],
      ],
    );
    assert.equal(byJid[LID_GROUP].isLidAddressed, true);
    assert.deepEqual(
      byJid[LID_GROUP].participants.map((p) => [p.jid, p.phoneNumber, p.isAdmin]),
      [
        [`${ME_LID}@lid`, `${ME}@s.whatsapp.net`, true],
        [ALICE.lid, ALICE.phone, true],
        [BOB.lid, BOB.phone, false],
      ],
    );
    const learnt = h.asks.filter((a) => a.op === 'lids').flatMap((a) => a.pairs);
    for (const m of [ALICE, BOB])
      assert.ok(
        learnt.some(([lid, phone]) => lid === m.lid && phone === m.phone),
        m.lid,
      );
    const { group } = await h.ok('groupInfo', { group: LID_GROUP });
    assert.equal(group.name, 'Buyers');
  });

  // A request of the linked admin, what it answers, what the group is then,
  // and the change the account reports once WhatsApp's notification arrives.
  const changes = [
    {
      op: 'participants',
      args: { group: LID_GROUP, action: 'remove', members: [BOB.lid] },
      answer: { participants: [{ jid: BOB.lid, error: 0 }] },
      event: { leave: [BOB.lid] },
      check: (g) => !world.find(g, BOB.lid),
    },
    {
      op: 'participants',
      args: { group: PN_GROUP, action: 'add', members: [BOB.phone] },
      answer: { participants: [{ jid: BOB.phone, error: 0 }] },
      event: { join: [BOB.phone] },
      check: (g) => !!world.find(g, BOB.phone),
    },
    {
      op: 'participants',
      args: { group: LID_GROUP, action: 'promote', members: [BOB.lid] },
      answer: { participants: [{ jid: BOB.lid, error: 0 }] },
      event: { promote: [BOB.lid] },
      check: (g) => world.find(g, BOB.lid).admin === 'admin',
    },
    {
      op: 'participants',
      args: { group: LID_GROUP, action: 'demote', members: [ALICE.lid] },
      answer: { participants: [{ jid: ALICE.lid, error: 0 }] },
      event: { demote: [ALICE.lid] },
      check: (g) => !world.find(g, ALICE.lid).admin,
    },
    {
      op: 'joinRequestsUpdate',
      args: { group: LID_GROUP, action: 'approve', requesters: [CAROL.lid] },
      answer: { participants: [{ jid: CAROL.lid, error: 0 }] },
      event: { join: [CAROL.lid] },
      check: (g) => !!world.find(g, CAROL.lid) && !g.requests.length,
    },
    {
      op: 'announce',
      args: { group: PN_GROUP, announce: true },
      answer: {},
      event: { announce: true },
      check: (g) => g.announce,
    },
    {
      op: 'topic',
      args: { group: PN_GROUP, topic: 'Opening hours 9-5' },
      answer: {},
      event: { topic: 'Opening hours 9-5' },
      check: (g) => g.desc === 'Opening hours 9-5',
    },
  ];
  for (const c of changes) {
    it(
      `${c.op} ${c.args.action ?? ''}`.trim() + ` in a ${c.args.group === LID_GROUP ? 'LID' : 'phone'}-addressed group`,
      async () => {
        const { h } = await linkedAdmin();
        await h.ok('groups');
        const from = h.events.length;
        assert.deepEqual(await h.ok(c.op, c.args), c.answer);
        assert.ok(c.check(world.groups.get(c.args.group)), 'the world changed');
        const changed = await h.event('groupChanged', from);
        for (const [k, v] of Object.entries(c.event)) assert.deepEqual(changed[k], v, k);
        assert.equal(changed.group, c.args.group);
      },
    );
  }

  it('a rejected join request leaves the group as it was and the request gone', async () => {
    const { h } = await linkedAdmin();
    await h.ok('groups');
    const answer = await h.ok('joinRequestsUpdate', { group: LID_GROUP, action: 'reject', requesters: [CAROL.lid, BOB.lid] });
    assert.deepEqual(answer.participants, [
      { jid: CAROL.lid, error: 0 },
      { jid: BOB.lid, error: 404 },
    ]);
    const g = world.groups.get(LID_GROUP);
    assert.deepEqual([g.requests.length, !!world.find(g, CAROL.lid)], [0, false]);
    assert.deepEqual((await h.ok('joinRequests', { group: LID_GROUP })).requests, []);
  });

  it('a member who is not an admin is refused, member by member', async () => {
    const { server, h } = t;
    world = new World(server);
    world.group({ id: PN_GROUP, subject: 'Shop news', members: [member(ME, ME_LID), { ...ALICE }] });
    await link(server, h);
    const { participants } = await h.ok('participants', { group: PN_GROUP, action: 'remove', members: [ALICE.phone] });
    assert.deepEqual(participants, [{ jid: ALICE.phone, error: 403 }]);
  });

  it('lists pending join requests, and a change made on a phone reaches the account as WhatsApp names the members', async () => {
    const { h } = await linkedAdmin();
    await h.ok('groups');
    const { requests } = await h.ok('joinRequests', { group: LID_GROUP });
    assert.deepEqual(requests, [{ jid: CAROL.lid, requestedAt: 1700000100 }]);
    const from = h.events.length;
    const g = world.groups.get(LID_GROUP);
    world.change(g, world.find(g, ALICE.lid), 'add', [{ ...CAROL }]);
    const changed = await h.event('groupChanged', from);
    assert.deepEqual([changed.join, changed.sender], [[CAROL.lid], ALICE.lid]);
    await h.until(() =>
      h.asks.some((a) => a.op === 'lids' && a.pairs.some(([lid, phone]) => lid === CAROL.lid && phone === CAROL.phone)),
    );
  });
});

describe('messages against the stand-in', () => {
  const ALICE = member('8613800138000', '11100000001');
  const BOB = member('8613900139000', '11100000002');
  const GROUPS = { pn: '120363041234567890@g.us', lid: '120363049999999999@g.us' };
  let world;
  let media;
  let alice;
  let bob;

  async function linkedWithMembers() {
    const { server, h } = t;
    world = new World(server);
    media = await MediaHost.start(server);
    for (const [addressing, id] of Object.entries(GROUPS)) {
      world.group({
        id,
        subject: `Group ${addressing}`,
        addressing,
        members: [member(ME, ME_LID, 'superadmin'), { ...ALICE }, { ...BOB }],
      });
    }
    alice = new MemberPhone(world, ALICE, 'Alice');
    bob = new MemberPhone(world, BOB, 'Bob');
    await Promise.all([alice.stored, bob.stored]);
    await link(server, h);
    await h.ok('groups');
    return { server, h };
  }

  afterEach(() => media?.close());

  const messages = (h, from = 0) => h.events.slice(from).filter((e) => e.event === 'message');

  for (const addressing of ['pn', 'lid']) {
    const group = GROUPS[addressing];
    const [sender, alt] = addressing === 'lid' ? [ALICE.lid, ALICE.phone] : [ALICE.phone, ALICE.lid];

    it(`in a ${addressing}-addressed group: text, mentions, an image, a reaction and a revoke from a member's phone arrive decrypted`, async () => {
      const { h } = await linkedWithMembers();
      const g = world.groups.get(group);
      const first = await alice.sendToGroup(g, { conversation: 'hello' });
      await alice.sendToGroup(g, {
        extendedTextMessage: { text: `hi @${ME}`, contextInfo: { mentionedJid: [`${ME}@s.whatsapp.net`] } },
      });
      const picture = await media.put(readFileSync(new URL('../../public/favicon.png', import.meta.url)), randomBytes(32));
      await alice.sendToGroup(g, { imageMessage: { ...picture, mimetype: 'image/png', caption: 'our shop' } });
      await alice.sendToGroup(g, { reactionMessage: { key: { remoteJid: group, id: first, participant: sender }, text: '👍' } });
      await alice.sendToGroup(g, {
        protocolMessage: { type: 0, key: { remoteJid: group, id: first, fromMe: true, participant: sender } },
      });
      await h.until(() => messages(h).length === 5);
      const got = messages(h);
      for (const m of got) {
        assert.deepEqual([m.info.chat, m.info.sender, m.info.senderAlt, m.info.pushName], [group, sender, alt, 'Alice']);
      }
      assert.deepEqual(got[0].content, { kind: 'text', text: 'hello' });
      assert.deepEqual(got[1].content.context.mentioned, [`${ME}@s.whatsapp.net`]);
      assert.equal(got[2].content.kind, 'media');
      assert.deepEqual(
        [got[2].content.media, got[2].content.caption, got[2].content.directPath],
        ['image', 'our shop', picture.directPath],
      );
      assert.deepEqual([got[3].content.kind, got[3].content.emoji, got[3].content.target.id], ['reaction', '👍', first]);
      assert.deepEqual([got[4].content.kind, got[4].content.protocol, got[4].content.target.id], ['protocol', 'revoke', first]);
    });

    it(`in a ${addressing}-addressed group: text, mentions and an uploaded image from the engine are decrypted by every member's phone`, async () => {
      const { server, h } = await linkedWithMembers();
      await h.ok('sendMessage', { chat: group, content: { kind: 'text', text: 'Welcome!' } });
      await h.ok('sendMessage', {
        chat: group,
        content: {
          kind: 'extendedText',
          text: `@${ALICE.phone.split('@')[0]} please read the rules`,
          context: { mentioned: [ALICE.phone] },
        },
      });
      const picture = fileURLToPath(new URL('../../public/favicon.png', import.meta.url));
      const uploaded = await h.ok('upload', { kind: 'image', path: picture, mimeType: 'image/png' });
      await h.ok('sendMessage', { chat: group, content: { kind: 'media', media: 'image', caption: 'rules', ...uploaded } });
      await server.until(() => alice.received.length === 3 && bob.received.length === 3, 'three messages at each phone');
      for (const phone of [alice, bob]) {
        const [text, mention, image] = phone.received.map((r) => r.message);
        assert.equal(text.conversation, 'Welcome!');
        assert.deepEqual(mention.extendedTextMessage.contextInfo.mentionedJid, [ALICE.phone]);
        assert.equal(image.imageMessage.caption, 'rules');
        assert.deepEqual(await media.open(image.imageMessage), readFileSync(picture), 'the image decrypts to the file');
      }
      assert.equal(media.uploads[0].path.startsWith('/mms/image/'), true);
      const own = addressing === 'lid' ? `${ME_LID}:7@lid` : `${ME}:7@s.whatsapp.net`;
      assert.equal(alice.received[0].from, own);
      assert.deepEqual(world.errors, []);
    });

    it(`in a ${addressing}-addressed group: an admin's revoke of a member's message carries the edit attribute 8`, async () => {
      const { h } = await linkedWithMembers();
      const g = world.groups.get(group);
      const id = await alice.sendToGroup(g, { conversation: 'buy cheap followers at spam.example' });
      await h.until(() => messages(h).length === 1);
      await h.ok('sendMessage', {
        chat: group,
        content: { kind: 'protocol', protocol: 'revoke', target: { chat: group, sender, id, fromMe: false } },
      });
      await t.server.until(() => bob.received.length === 1, 'the revoke at a phone');
      const { message, node } = bob.received[0];
      assert.equal(node.attrs.edit, '8');
      assert.equal(message.protocolMessage.type, proto.Message.ProtocolMessage.Type.REVOKE);
      assert.deepEqual([message.protocolMessage.key.id, message.protocolMessage.key.participant], [id, sender]);
    });
  }

  it('typing in a group goes to WhatsApp as a chat state', async () => {
    const { server, h } = await linkedWithMembers();
    await h.ok('presence', { chat: GROUPS.pn, state: 'composing' });
    await h.ok('presence', { chat: GROUPS.pn, state: 'paused' });
    const states = await server.until(() => server.sent('chatstate').length === 2 && server.sent('chatstate'), 'two chat states');
    assert.deepEqual(
      states.map((s) => [s.attrs.to, s.content[0].tag]),
      [
        [GROUPS.pn, 'composing'],
        [GROUPS.pn, 'paused'],
      ],
    );
  });

  it('the offline batch after a reconnection: recent messages reach the program once each, older ones are history', async () => {
    const { server, h } = await linkedWithMembers();
    const g = world.groups.get(GROUPS.lid);
    const [conn] = server.live();
    const from = h.events.length;
    conn.end();
    await h.event('disconnected', from);
    const now = Math.floor(h.now / 1000);
    await alice.sendToGroup(g, { conversation: 'an hour ago' }, { t: now - 3600 });
    await alice.sendToGroup(g, { conversation: 'a minute ago' }, { t: now - 60 });
    await bob.sendToGroup(g, { conversation: 'just now' }, { t: now });
    h.advance(2000);
    await h.event('connected', from);
    await h.until(() => messages(h, from).length === 2);
    await settle();
    assert.deepEqual(
      messages(h, from).map((m) => m.content.text),
      ['a minute ago', 'just now'],
    );
    const delivered = server.log.filter((e) => e.node.tag === 'ack' || e.node.tag === 'receipt');
    assert.ok(delivered.length > 0, 'the batch was acknowledged');
  });
});
