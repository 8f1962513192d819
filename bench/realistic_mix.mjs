// The message path with what busy groups really post: 10 linked accounts that
// all manage two groups of 1,000 and 10,000 members on the simulated network,
// each with a keyword rule, link protection and lead capture (alerts to the
// group owner's number) on, the reply pause and the send gate as they are.
// One post in 9 carries a link, one a lead keyword, one the rule's keyword.
// An open statistics page asks for the 10,000-member group's activity report
// every 5 s. Every member speaks once before the figures at rest are taken.
// Run by hand after building:
//   node bench/realistic_mix.mjs [seconds per step] [rates...]
// (defaults: 10 s; 1000 2000 3000 4000 5000 6000 7000 posts/s). The program
// runs on cores 0 and 1 (BW_CORES overrides, e.g. BW_CORES=0-3).
// Posts go in through the simulated network's control route at each rate in
// turn until a step drops frames or cannot be posted at its rate. After each
// step a marker post in a third managed group of one member shows, once every
// account has counted it, that each account has handled (or dropped) all
// that came before. Prints per step: the rate asked and reached, how long the
// accounts took to catch up, frames dropped (posts not counted in an account's
// activity), the program's CPU time per delivery (one post reaching one
// account, posting included); then the replies sent and their delay p50/p99,
// the resident memory at rest, at the peak and 60 s after the last step, and
// how long a question asked after that takes to be answered by every account.
// With BW_KEEP set the program's folder (its log) is kept. Figures only.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { Program, waitFor, TOKEN } = require('../tests/e2e/harness.js');

const ACCOUNTS = 10;
const SMALL = 1000;
const LARGE = 10000;
const STEP_SECONDS = Number(process.argv[2]) || 10;
const RATES = process.argv.length > 3 ? process.argv.slice(3).map(Number) : [1000, 2000, 3000, 4000, 5000, 6000, 7000];
const CORES = process.env.BW_CORES || '0,1';
const PARALLEL = 32;
const TICK = 100; // clock ticks per second in /proc
const SETTLE_MS = 60000;

const OWNER = '8613900139000';
const SMALL_GROUP = '120363000000000101';
const LARGE_GROUP = '120363000000000102';
const PROBE_GROUP = '120363000000000103';
const PROBE_MEMBER = '447799999999';
const RULE_KEYWORD = '价格';
const REPLY = '{name} 您好，价格请看群公告';
const LEAD_KEYWORDS = ['报价', '多少钱'];

const pad = (n, width) => String(n).padStart(width, '0');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const smallMember = (i) => String(447700000000 + i);
const largeMember = (i) => String(447710000000 + i);

function world() {
  const phones = [{ number: OWNER, pushName: '群主' }];
  const staff = [{ number: OWNER, admin: true, owner: true }];
  for (let a = 1; a <= ACCOUNTS; a++) {
    const number = `86138001380${pad(a, 2)}`;
    phones.push({ number, pushName: `运营${a}`, account: `b${a}` });
    staff.push({ number, admin: true });
  }
  const group = (id, subject, numbers) => ({ id, subject, creator: OWNER, members: [...staff, ...numbers.map((number) => ({ number }))] });
  const small = Array.from({ length: SMALL }, (_, i) => smallMember(i));
  const large = Array.from({ length: LARGE }, (_, i) => largeMember(i));
  for (const number of [...small, ...large, PROBE_MEMBER]) phones.push({ number, pushName: `群友${number.slice(-6)}` });
  return {
    serial: 100000,
    phones,
    groups: [group(SMALL_GROUP, '千人群', small), group(LARGE_GROUP, '万人群', large), group(PROBE_GROUP, '标记群', [PROBE_MEMBER])],
  };
}

// Post n of the mix: where, from whom and what.
function mixPost(n) {
  const large = n % 11 < 9; // ten of eleven posts in the large group (it has ten times the members)
  const member = Math.floor(n / 11);
  const from = large ? largeMember(member % LARGE) : smallMember(member % SMALL);
  const group = large ? LARGE_GROUP : SMALL_GROUP;
  switch (n % 9) {
    case 0:
      return { group, from, text: `看看这个 https://shop${n % 50}.example.net/item?id=${n} 很便宜` };
    case 1:
      return { group, from, text: `老板，这个${LEAD_KEYWORDS[n % 2]}？第 ${n} 条` };
    case 2:
      return { group, from, text: `请问${RULE_KEYWORD}是多少 (${n})`, question: true };
    default:
      return { group, from, text: `今天天气不错，大家出去走走，第 ${n} 条` };
  }
}

function processFigures(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)[1]);
  // utime and stime are fields 14 and 15, counted after the command's closing parenthesis.
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return { rssMb: field('VmRSS') / 1024, cpuSeconds: (Number(rest[11]) + Number(rest[12])) / TICK };
}

function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((x, y) => x - y);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

const accounts = Array.from({ length: ACCOUNTS }, (_, i) => ({ id: `b${i + 1}`, name: `运营号${i + 1}` }));
const program = await Program.start({ accounts, simnet: world() });
try {
  const pid = program.child.pid;
  execFileSync('taskset', ['-a', '-pc', CORES, String(pid)], { stdio: 'ignore' });
  for (const { id } of accounts) await program.link(id);
  // The lead alerts go to the owner, whom every account's phone knows.
  for (let a = 1; a <= ACCOUNTS; a++) await program.sim('contacts', { owner: `86138001380${pad(a, 2)}`, phone: OWNER, name: '群主' });
  const gids = {};
  for (const { id } of accounts) {
    const groups = await waitFor(async () => {
      const list = await program.api('GET', `/api/a/${id}/groups`);
      return list.length === 3 && list;
    }, `the groups of ${id}`, 120000);
    for (const g of groups) gids[g.group_name] = g.group_id;
    await program.api('PUT', `/api/a/${id}/settings`, {
      managedGroups: groups.map((g) => g.group_id),
      rules: [{ id: 'price', enabled: true, type: 'reply', match: 'contains', keyword: RULE_KEYWORD, reply: REPLY }],
      adBlock: { enabled: true, link: true, card: true, recall: true, warn: '{at} 请勿发送广告' },
      leads: { enabled: true, keywords: LEAD_KEYWORDS, notifyQQ: Number(OWNER), onlyManaged: true },
    });
  }
  const [largeGid, probeGid] = [gids['万人群'], gids['标记群']];

  // Posting over kept-alive connections: the harness's fetch costs this
  // process more than the program's answer.
  const agent = new http.Agent({ keepAlive: true, maxSockets: PARALLEL });
  const post = (body) =>
    new Promise((resolve, reject) => {
      const data = JSON.stringify(body);
      const req = http.request(
        program.origin + '/api/sim/post',
        { method: 'POST', agent, headers: { Authorization: `Bearer ${TOKEN}`, 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } },
        (res) => {
          res.on('data', () => {}).on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error(`post: ${res.statusCode}`))));
        }
      );
      req.on('error', reject);
      req.end(data);
    });
  const msgsIn = async (id, gid) => {
    const report = await program.api('GET', `/api/a/${id}/activity?gid=${gid}`);
    return report.days[0].msgs;
  };
  const counts = (gid) => Promise.all(accounts.map(({ id }) => msgsIn(id, gid)));

  // The program's own sends, read from the network log before it drops them.
  const questions = new Map(); // the asker's name -> times asked (ms), in order
  const replies = [];
  let logSeq = 0;
  const readLog = async () => {
    const log = await program.sim('log?since=' + logSeq);
    for (const e of log.entries) {
      if (e.kind !== 'message' || e.error || !e.text || !e.text.includes('价格请看群公告')) continue;
      const name = e.text.split(' ')[0];
      const asked = (questions.get(name) || []).filter((t) => t <= e.at);
      replies.push({ account: e.account, name, at: e.at, delay: asked.length ? e.at - asked[asked.length - 1] : NaN });
    }
    logSeq = log.next;
  };
  let reading = true;
  const logReader = (async () => {
    while (reading) {
      await readLog();
      await sleep(300);
    }
  })();
  // An open statistics page.
  let paging = true;
  const page = (async () => {
    while (paging) {
      await program.api('GET', `/api/a/b1/activity?gid=${largeGid}`);
      await sleep(5000);
    }
  })();

  let probes = await counts(probeGid);
  // Every account has handled what came before a marker once it counted it.
  const catchUp = () =>
    waitFor(async () => {
      await post({ group: PROBE_GROUP, from: PROBE_MEMBER, text: '标记' });
      const now = await counts(probeGid);
      const done = now.every((c, i) => c > probes[i]);
      if (done) probes = now;
      else await sleep(500);
      return done;
    }, 'every account to catch up', 900000);
  // At rest the program has seen every member speak once, as it has after a
  // day of running: what stays after the burst is then the burst's own.
  const members = [...Array.from({ length: SMALL }, (_, i) => smallMember(i)), ...Array.from({ length: LARGE }, (_, i) => largeMember(i))];
  for (let i = 0; i < members.length; i += PARALLEL) {
    await Promise.all(
      members.slice(i, i + PARALLEL).map((from) => post({ group: from.startsWith('4477000') ? SMALL_GROUP : LARGE_GROUP, from, text: '大家好' }))
    );
  }
  await catchUp();
  await sleep(5000);
  const rest = processFigures(pid);
  let peakRss = rest.rssMb;
  let watching = true;
  const watch = (async () => {
    while (watching) {
      peakRss = Math.max(peakRss, processFigures(pid).rssMb);
      await sleep(100);
    }
  })();

  const ask = (p) => {
    if (!p.question) return;
    const name = `群友${p.from.slice(-6)}`;
    if (!questions.has(name)) questions.set(name, []);
    questions.get(name).push(Date.now());
  };
  // Dropped frames as the program logs them: a line per drop, or a line a
  // minute with the count.
  const droppedSoFar = () => {
    let n = 0;
    for (const m of program.log().matchAll(/待处理的事件太多，(?:丢弃了一条|[^\n]*?丢弃了 (\d+) 条)/g)) n += m[1] ? Number(m[1]) : 1;
    return n;
  };
  const actionsDroppedSoFar = () => {
    let n = 0;
    for (const m of program.log().matchAll(/自动处理排队已满，(?:已丢弃|一分钟内丢弃了 (\d+) 项)/g)) n += m[1] ? Number(m[1]) : 1;
    return n;
  };
  let n = 0;
  const steps = [];
  for (const rate of RATES) {
    const before = processFigures(pid);
    const droppedBefore = droppedSoFar();
    const total = rate * STEP_SECONDS;
    const first = n;
    n += total;
    const t0 = performance.now();
    let next = 0;
    await Promise.all(
      Array.from({ length: PARALLEL }, async () => {
        while (next < total) {
          const i = next++;
          const due = t0 + (i * 1000) / rate;
          const wait = due - performance.now();
          if (wait > 0) await sleep(wait);
          const p = mixPost(first + i);
          ask(p);
          await post({ group: p.group, from: p.from, text: p.text });
        }
      })
    );
    const posted = (performance.now() - t0) / 1000;
    await catchUp();
    const seconds = (performance.now() - t0) / 1000;
    const after = processFigures(pid);
    const dropped = droppedSoFar() - droppedBefore;
    steps.push({ rate, reached: total / posted, seconds, dropped, cpuUs: ((after.cpuSeconds - before.cpuSeconds) * 1e6) / (total * ACCOUNTS) });
    const s = steps[steps.length - 1];
    console.log(
      `step ${String(rate).padStart(5)} posts/s  reached ${s.reached.toFixed(0).padStart(5)}/s, caught up after ${s.seconds.toFixed(1)} s, ` +
        `${dropped ? dropped + ' frames dropped (logged so far)' : 'no drop logged yet'}, CPU per delivery ${s.cpuUs.toFixed(1)} µs`
    );
    if (dropped > 0 || s.seconds > STEP_SECONDS + 2 || s.reached < rate * 0.95) break;
  }
  watching = false;
  await watch;
  const burstEnd = performance.now();

  await sleep(Math.max(0, SETTLE_MS - (performance.now() - burstEnd)));
  const settled = processFigures(pid);

  // A question after the burst: the rule's cooldown has long passed, so every
  // account answers it.
  await readLog();
  const lateName = `群友${smallMember(SMALL - 1).slice(-6)}`;
  const lateAt = Date.now();
  questions.set(lateName, [...(questions.get(lateName) || []), lateAt]);
  await post({ group: SMALL_GROUP, from: smallMember(SMALL - 1), text: `请问${RULE_KEYWORD}怎么算？` });
  const answered = new Map();
  const lateWait = Date.now() + 30000;
  while (answered.size < ACCOUNTS && Date.now() < lateWait) {
    await readLog();
    for (const r of replies) if (r.name === lateName && r.at >= lateAt && !answered.has(r.account)) answered.set(r.account, r.at - lateAt);
    await sleep(200);
  }
  reading = false;
  paging = false;
  await logReader;
  await page;
  agent.destroy();

  // The drops of the last minute are logged by now.
  const dropped = droppedSoFar();
  const passed = (s) => s.dropped === 0 && s.reached >= s.rate * 0.95 && s.seconds <= STEP_SECONDS + 2;
  const handled = steps.filter(passed);
  // Drops logged only after the steps (once a minute) belong to the last one.
  if (dropped > steps.reduce((a, s) => a + s.dropped, 0) && handled.length === steps.length) handled.pop();
  const burstReplies = replies.filter((r) => r.at < lateAt && Number.isFinite(r.delay)).map((r) => r.delay);
  const lateDelays = [...answered.values()];
  const f1 = (v) => (Number.isFinite(v) ? v.toFixed(1) : '—');
  const cpuAll = steps.reduce((a, s) => a + s.cpuUs * s.rate * STEP_SECONDS, 0) / steps.reduce((a, s) => a + s.rate * STEP_SECONDS, 0);
  console.log(`accounts × groups           ${ACCOUNTS} × (${SMALL} + ${LARGE} members), cores ${CORES}`);
  console.log(`posts/s without a drop      ${handled.length ? handled[handled.length - 1].rate : 0} (caught up within 2 s of each step's end)`);
  console.log(`frames dropped              ${dropped} in ${steps.length} steps of ${STEP_SECONDS} s (automatic actions dropped: ${actionsDroppedSoFar()})`);
  console.log(`CPU per delivery            ${f1(cpuAll)} µs over all steps (posting included)`);
  console.log(`replies sent                ${replies.filter((r) => r.at < lateAt).length} in the steps, delay p50 ${f1(percentile(burstReplies, 50) / 1000)} s, p99 ${f1(percentile(burstReplies, 99) / 1000)} s`);
  console.log(`resident memory             ${f1(rest.rssMb)} MB at rest, ${f1(peakRss)} MB at the peak, ${f1(settled.rssMb)} MB ${SETTLE_MS / 1000} s after the burst`);
  console.log(
    `question after the burst    answered by ${answered.size} of ${ACCOUNTS} accounts, slowest after ${f1(lateDelays.length ? Math.max(...lateDelays) / 1000 : NaN)} s`
  );
} finally {
  if (process.env.BW_KEEP) {
    await program.end();
    console.log(`program folder kept: ${program.dir}`);
  } else {
    await program.stop();
  }
}
