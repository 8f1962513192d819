'use strict';
// A scripted session on the simulated network, compared byte for byte with the
// recording in recorded/session.txt: every answer of the panel's API (good and
// bad input), what the program did on the network, its log lines about the
// group and the data files it wrote, with only times and dates masked. A change
// that alters what the program answers, sends or stores shows up here, however
// it came about. BW_RECORD=1 writes the recording anew from the program run.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { Program, waitFor } = require('./harness');

const RECORDING = path.join(__dirname, 'recorded', 'session.txt');
const GROUP = '120363000000000501';
const OWNER = '8613900139000';
const ACCOUNT_PHONE = '8613800138001';
const ASKER = '447700000001';
const SPAMMER = '447700000002';
const NEWCOMER = '447700000003';

const WORLD = {
  serial: 100000,
  phones: [
    { number: OWNER, pushName: '群主' },
    { number: ACCOUNT_PHONE, pushName: '运营一号', account: 'r1' },
    { number: ASKER, pushName: '提问的人' },
    { number: SPAMMER, pushName: '发广告的人' },
    { number: NEWCOMER, pushName: '新来的人' },
  ],
  groups: [
    {
      id: GROUP,
      subject: '录制群',
      creator: OWNER,
      members: [
        { number: OWNER, admin: true, owner: true },
        { number: ACCOUNT_PHONE, admin: true },
        { number: ASKER },
        { number: SPAMMER },
      ],
    },
  ],
};

// Times and dates differ from run to run, and so do message ids (random, as
// WhatsApp's are): each id is named by the order it first appears in, so an id
// used twice (a message and its revocation) still reads the same twice.
class Transcript {
  constructor() {
    this.lines = [];
    this.ids = new Map();
  }
  masked(text) {
    return text
      .replace(/\d{4}-\d{2}-\d{2}/g, '<date>')
      .replace(/\b\d{2}:\d{2}:\d{2}\b/g, '<time>')
      .replace(/"(at|addedAt|join_time|since)": ?\d+/g, '"$1":<time>')
      .replace(/\b(?:3A|3EB0)[0-9A-F]{14,}\b/g, (id) => {
        if (!this.ids.has(id)) this.ids.set(id, `<message ${this.ids.size + 1}>`);
        return this.ids.get(id);
      });
  }
  add(title, text) {
    this.lines.push(`== ${this.masked(title)}`, this.masked(text.replace(/\n$/, '')), '');
  }
  text() {
    return this.lines.join('\n');
  }
}

async function ask(program, transcript, method, route, body, rawBody) {
  const opts = { method, headers: { Authorization: `Bearer e2e-bearer-token` } };
  if (body !== undefined || rawBody !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = rawBody !== undefined ? rawBody : JSON.stringify(body);
  }
  const res = await fetch(program.origin + route, opts);
  const text = await res.text();
  const type = res.headers.get('content-type') || '';
  const shown = rawBody !== undefined ? rawBody : body !== undefined ? JSON.stringify(body) : '';
  transcript.add(`${method} ${route} ${shown}`.trimEnd(), `${res.status} ${type}\n${text}`);
  return text ? JSON.parse(text) : null;
}

// Waits until the network log holds an entry that `match` accepts, and answers
// the entries since `since`.
async function networkDid(program, since, match, what) {
  return waitFor(async () => {
    const log = await program.sim(`log?since=${since}`);
    return log.entries.some(match) && log;
  }, what);
}

test('a scripted session answers, sends and stores what it did when recorded', async () => {
  const program = await Program.start({ accounts: [{ id: 'r1', name: '录制号' }], simnet: WORLD });
  const t = new Transcript();
  try {
    await program.link('r1');
    const groups = await waitFor(async () => {
      const list = await program.api('GET', '/api/a/r1/groups');
      return list.length === 1 && list;
    }, 'the group list');
    const gid = groups[0].group_id;

    await ask(program, t, 'GET', '/api/accounts');
    await ask(program, t, 'GET', '/api/config/accounts');
    await ask(program, t, 'GET', '/api/a/r1/groups');
    await ask(program, t, 'GET', `/api/a/r1/groups/${gid}/members`);
    await ask(program, t, 'GET', '/api/a/r1/settings');

    // Bad input: each refused with its message, nothing changed.
    await ask(program, t, 'PUT', '/api/a/r1/settings', undefined, '{"managedGroups": [');
    await ask(program, t, 'PUT', '/api/a/r1/settings', {
      rules: [{ id: 'bad', enabled: true, type: 'reply', match: 'regex', keyword: '(', reply: 'x' }],
    });
    await ask(program, t, 'PUT', '/api/a/r1/settings', { managedGroups: 'all' });
    await ask(program, t, 'GET', '/api/a/nobody/settings');
    await ask(program, t, 'GET', '/api/no/such/route');
    await ask(program, t, 'POST', '/api/sim/post', { group: GROUP, from: ASKER, kind: 'telegram', text: 'x' });
    await ask(program, t, 'POST', '/api/blacklist', { qq: 'many' });

    await ask(program, t, 'PUT', '/api/a/r1/settings', {
      managedGroups: [gid],
      rules: [
        { id: 'price', enabled: true, type: 'reply', match: 'contains', keyword: '价格', reply: '{at} 价格请看群公告' },
      ],
      adBlock: { enabled: true, link: true, recall: true, warn: '{at} 请勿发广告链接' },
      welcome: { enabled: true, message: '欢迎 {at} 入群，先看群公告' },
    });
    await ask(program, t, 'GET', '/api/a/r1/settings');

    let since = 0;
    const sent = (text) => (e) => e.account === 'r1' && typeof e.text === 'string' && e.text.includes(text);
    await ask(program, t, 'POST', '/api/sim/post', { group: GROUP, from: ASKER, text: '请问价格多少？' });
    let log = await networkDid(program, since, sent('价格请看群公告'), 'the keyword reply');
    since = log.next;
    await ask(program, t, 'POST', '/api/sim/post', { group: GROUP, from: SPAMMER, text: '优惠 https://spam.example.com 快来' });
    log = await networkDid(program, since, sent('请勿发广告链接'), 'the warning');
    since = log.next;
    await ask(program, t, 'POST', '/api/sim/members', { group: GROUP, add: [NEWCOMER] });
    log = await networkDid(program, since, sent('欢迎'), 'the welcome');
    since = log.next;

    await ask(program, t, 'POST', '/api/blacklist', { qq: [Number(SPAMMER)], reason: '发广告' });
    await ask(program, t, 'GET', '/api/blacklist');
    await ask(program, t, 'GET', `/api/a/r1/activity?gid=${gid}`);
    await ask(program, t, 'GET', '/api/accounts');
    // What the program did on the network, in order; its reads (the group
    // list, a group's information) are left out, as when they come depends on
    // its caches' timing.
    const done = (await program.sim('log?since=0')).entries
      .filter((e) => e.kind !== 'joined_groups' && e.kind !== 'group_info')
      .map(({ seq, at, ...rest }) => JSON.stringify(rest));
    t.add('what the program did on the network', done.join('\n'));
    const groupLines = program
      .log()
      .split('\n')
      .filter((line) => line.includes(`[${gid}]`));
    t.add('log lines about the group', groupLines.join('\n'));

    await program.end();
    for (const name of ['settings-r1.json', 'stats-r1.json', 'activity-r1.json', 'global.json']) {
      const file = path.join(program.dir, 'data', name);
      t.add(`data/${name}`, fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '(none)');
    }
  } finally {
    await program.stop();
  }

  if (process.env.BW_RECORD === '1') {
    fs.mkdirSync(path.dirname(RECORDING), { recursive: true });
    fs.writeFileSync(RECORDING, t.text());
    return;
  }
  assert.strictEqual(t.text(), fs.readFileSync(RECORDING, 'utf8'));
});
