'use strict';
// The whole chain against the WhatsApp stand-in (engine/test/standin/): the
// real program without --simulate, its engine on Baileys' own socket pointed at
// the stand-in on 127.0.0.1 through its environment (the loopback address and
// the preload that trusts the stand-in's root key; nothing in config.json). A
// fake phone links the account by reading the QR code the panel serves; then
// the automation of a managed group acts on what members' phones send, and the
// members' phones decrypt what the account sends.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const jsQR = require('jsqr');
const { PNG } = require('pngjs');
const { Program, waitFor } = require('./harness');

const STANDIN = path.resolve(__dirname, '../../engine/test/standin');
const ME = '8613911111111';
const ME_LID = '99011111111';
const ALICE = '8613800138000';
const BOB = '8613900139000';
const MALLORY = '8613700137666';
const GROUP = '120363041234567890@g.us';
// A group whose members WhatsApp names by LID, with their phone alongside.
const LID_GROUP = '120363049999999999@g.us';

describe('the program against the WhatsApp stand-in', () => {
  let server;
  let world;
  let program;
  let alice;
  let bob;

  before(async () => {
    const { StandIn } = await import(path.join(STANDIN, 'server.js'));
    const { World, member } = await import(path.join(STANDIN, 'world.js'));
    const { MemberPhone } = await import(path.join(STANDIN, 'member.js'));
    const { Phone } = await import(path.join(STANDIN, 'phone.js'));
    server = await StandIn.start();
    world = new World(server);
    world.group({
      id: GROUP,
      subject: '读书交流群',
      members: [member(ME, ME_LID, 'superadmin'), member(ALICE, '11100000001'), member(BOB, '11100000002')],
    });
    world.group({
      id: LID_GROUP,
      subject: '团购 LID 群',
      addressing: 'lid',
      members: [member(ME, ME_LID, 'superadmin'), member(ALICE, '11100000001'), member(BOB, '11100000002')],
    });
    world.mallory = member(MALLORY, '11100000666');
    alice = new MemberPhone(world, world.find(world.groups.get(GROUP), ALICE), 'Alice');
    bob = new MemberPhone(world, world.find(world.groups.get(GROUP), BOB), 'Bob');
    await Promise.all([alice.stored, bob.stored]);

    program = await Program.start({
      accounts: [{ id: 'a1', name: '工作号' }],
      args: ['--background'],
      env: { BRASSWICK_WA_SERVER: server.url, NODE_OPTIONS: `--import=${path.join(STANDIN, 'trust-root.js')}` },
    });
    await program.waitState('a1', (s) => s.state === 'qr' && s.qr);
    // The phone reads the code the panel shows.
    const res = await program.fetch('GET', '/api/a/a1/qr.png');
    const png = PNG.sync.read(Buffer.from(await res.arrayBuffer()));
    const code = jsQR(new Uint8ClampedArray(png.data), png.width, png.height);
    assert.ok(code, 'the QR code reads');
    await new Phone(server, ME, { name: 'Shop', lid: ME_LID }).scan(code.data);
    await program.waitState('a1', (s) => s.connected);

    const groups = await waitFor(async () => {
      const list = await program.api('GET', '/api/a/a1/groups');
      return list.length && list;
    }, 'the group list');
    const ids = groups.filter((g) => ['读书交流群', '团购 LID 群'].includes(g.group_name)).map((g) => g.group_id);
    assert.equal(ids.length, 2);
    await program.api('PUT', '/api/a/a1/settings', {
      managedGroups: ids,
      autoReplyCooldown: 0,
      rules: [{ enabled: true, type: 'reply', match: 'contains', keyword: '价格', reply: '请看群描述', groups: [] }],
      adBlock: {
        enabled: true,
        link: true,
        card: false,
        forward: false,
        allowDomains: [],
        recall: true,
        warn: '{at} 请勿发送广告',
      },
    });
    await program.api('POST', '/api/blacklist', { qq: [Number(MALLORY)], reason: '' });
  });

  after(async () => {
    await program?.stop();
    await server?.close();
  });

  const g = (id = GROUP) => world.groups.get(id);
  // A phone that failed to decrypt says so at once.
  const at = (phone, test) =>
    waitFor(() => {
      if (world.errors.length) throw world.errors[0];
      return phone.received.find(test);
    }, 'a message at the phone');

  // Each case with another offender: a member is warned once a minute.
  for (const [group, offender, watcher, sender] of [
    [GROUP, () => alice, () => bob, `${ALICE}@s.whatsapp.net`],
    [LID_GROUP, () => bob, () => alice, '11100000002@lid'],
  ]) {
    it(`revokes a member's link as the group's admin and warns them with a mention (${group === GROUP ? 'phone' : 'LID'} addressing)`, async () => {
      const id = await offender().sendToGroup(g(group), { conversation: '看看 https://shop.example.com/sale 便宜' });
      const revoke = await at(watcher(), (r) => r.message.protocolMessage?.key?.id === id);
      assert.equal(revoke.group, group);
      assert.equal(revoke.node.attrs.edit, '8');
      assert.equal(revoke.message.protocolMessage.key.participant, sender);
      const warning = await at(
        watcher(),
        (r) => r.group === group && /请勿发送广告/.test(r.message.extendedTextMessage?.text || ''),
      );
      // The mention names the member as the group does.
      assert.equal(warning.message.extendedTextMessage.text, `@${sender.split('@')[0]} 请勿发送广告`);
      assert.deepEqual(warning.message.extendedTextMessage.contextInfo.mentionedJid, [sender]);
    });
  }

  it('answers a keyword in the group', async () => {
    await bob.sendToGroup(g(), { conversation: '请问价格多少' });
    const reply = await at(alice, (r) => (r.message.conversation || r.message.extendedTextMessage?.text) === '请看群描述');
    assert.equal(reply.group, GROUP);
  });

  it('removes a blacklisted member who joins', async () => {
    // Joining by the group's invite link.
    world.change(g(), world.mallory, 'add', [world.mallory]);
    await waitFor(() => !world.find(g(), MALLORY), 'the blacklisted member removed');
    assert.ok(server.sent('iq', (n) => n.attrs.xmlns === 'w:g2' && n.content?.[0]?.tag === 'remove').length === 1);
  });
});
