// The message path under a burst: 10 linked accounts in one managed group of
// 1,021 members on the simulated network, each receiving every post. Run by hand
// after building:
//   node bench/message_load.mjs [posts]        (default 5000)
// Posts go in through the simulated network's control route, 8 at a time. Prints
// the posts per second end to end (from the first post until every account has
// counted every post in its activity), the program's CPU time per delivery (one
// post reaching one account), its context switches per delivery, its threads at rest and at the peak of the burst,
// its resident memory at rest, right after the burst and 10 s later, and the
// panel's answer time for GET /api/accounts during the burst (asked from a
// process of its own). Figures only.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { Program, waitFor, TOKEN } = require('../tests/e2e/harness.js');

// Asks GET /api/accounts every 20 ms over one kept-alive connection until its
// input closes, then prints the answer times (ms) as JSON. The first answer,
// which includes setting up the connection, is not counted.
const PROBE = `
const http = require('node:http');
const [origin, token] = process.argv.slice(1);
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
const ask = () => new Promise((resolve, reject) => {
  http.get(origin + '/api/accounts', { agent, headers: { Authorization: 'Bearer ' + token } }, (res) => {
    res.on('data', () => {}).on('end', resolve).on('error', reject);
  }).on('error', reject);
});
const times = [];
let done = false;
process.stdin.on('end', () => (done = true)).resume();
(async () => {
  await ask();
  while (!done) {
    const t0 = performance.now();
    await ask();
    times.push(performance.now() - t0);
    await new Promise((r) => setTimeout(r, 20));
  }
  agent.destroy();
  process.stdout.write(JSON.stringify(times));
})();
`;

const ACCOUNTS = 10;
const MEMBERS = 1010;
const POSTS = Number(process.argv[2]) || 5000;
const PARALLEL = 8;
const TICK = 100; // clock ticks per second in /proc

const pad = (n, width) => String(n).padStart(width, '0');

function world() {
  const owner = '8613900139000';
  const phones = [{ number: owner, pushName: '群主' }];
  const members = [{ number: owner, admin: true, owner: true }];
  for (let a = 1; a <= ACCOUNTS; a++) {
    const number = `86138001380${pad(a, 2)}`;
    phones.push({ number, pushName: `运营${a}`, account: `b${a}` });
    members.push({ number, admin: true });
  }
  for (let i = 0; i < MEMBERS; i++) {
    const number = String(447700000000 + i);
    phones.push({ number, pushName: `群友${i}` });
    members.push({ number });
  }
  return { serial: 100000, phones, groups: [{ id: '120363000000000077', subject: '压测群', creator: owner, members }] };
}

function processFigures(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)[1]);
  // utime and stime are fields 14 and 15, counted after the command's closing parenthesis.
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return { rssMb: field('VmRSS') / 1024, threads: field('Threads'), cpuSeconds: (Number(rest[11]) + Number(rest[12])) / TICK };
}

// Context switches of the threads alive now (a thread that ended takes its
// count with it, so a figure over a period is a lower bound).
function contextSwitches(pid) {
  let n = 0;
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const status = fs.readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      for (const m of status.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)/gm)) n += Number(m[1]);
    } catch {
      // ended meanwhile
    }
  }
  return n;
}

function percentile(values, p) {
  const sorted = [...values].sort((x, y) => x - y);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const accounts = Array.from({ length: ACCOUNTS }, (_, i) => ({ id: `b${i + 1}`, name: `运营号${i + 1}` }));
const program = await Program.start({ accounts, simnet: world() });
try {
  const pid = program.child.pid;
  for (const { id } of accounts) await program.link(id);
  let gid = 0;
  for (const { id } of accounts) {
    const groups = await waitFor(async () => {
      const list = await program.api('GET', `/api/a/${id}/groups`);
      return list.length === 1 && list;
    }, `the group of ${id}`);
    gid = groups[0].group_id;
    await program.api('PUT', `/api/a/${id}/settings`, { managedGroups: [gid] });
  }
  const counted = async (id) => {
    const report = await program.api('GET', `/api/a/${id}/activity?gid=${gid}`);
    return (report.days || []).reduce((n, d) => n + (d.msgs || 0), 0);
  };
  const before = await Promise.all(accounts.map(({ id }) => counted(id)));
  await sleep(2000);
  const rest = processFigures(pid);
  const switchesBefore = contextSwitches(pid);

  let peakThreads = rest.threads;
  let bursting = true;
  const watch = (async () => {
    while (bursting) {
      peakThreads = Math.max(peakThreads, processFigures(pid).threads);
      await sleep(20);
    }
  })();
  // The panel is asked from a process of its own: this one is busy posting, and
  // its own delays would be counted as the panel's.
  const probe = spawn(process.execPath, ['-e', PROBE, program.origin, TOKEN], { stdio: ['pipe', 'pipe', 'inherit'] });
  let probeOut = '';
  probe.stdout.on('data', (d) => (probeOut += d));
  const probed = new Promise((resolve) => probe.once('exit', resolve));

  const t0 = performance.now();
  let next = 0;
  await Promise.all(
    Array.from({ length: PARALLEL }, async () => {
      while (next < POSTS) {
        const i = next++;
        await program.sim('post', { group: '120363000000000077', from: String(447700000000 + (i % MEMBERS)), text: `第 ${i} 条消息` });
      }
    })
  );
  await waitFor(async () => {
    const now = await Promise.all(accounts.map(({ id }) => counted(id)));
    return now.every((n, i) => n - before[i] >= POSTS);
  }, 'every account to count every post', 600000);
  const seconds = (performance.now() - t0) / 1000;
  bursting = false;
  await watch;
  probe.stdin.end();
  await probed;
  const panelTimes = JSON.parse(probeOut);
  const after = processFigures(pid);
  const switches = contextSwitches(pid) - switchesBefore;
  await sleep(10000);
  const settled = processFigures(pid);

  const f1 = (v) => v.toFixed(1);
  console.log(`accounts × members          ${ACCOUNTS} × ${MEMBERS + ACCOUNTS + 1}`);
  console.log(`posts                       ${POSTS} (${PARALLEL} at a time)`);
  console.log(`posts per second            ${f1(POSTS / seconds)} end to end (${f1(seconds)} s), ${f1((POSTS * ACCOUNTS) / seconds)} deliveries`);
  console.log(`CPU per delivery            ${f1(((after.cpuSeconds - rest.cpuSeconds) * 1e6) / (POSTS * ACCOUNTS))} µs (posting included)`);
  console.log(`context switches            ${f1(switches / (POSTS * ACCOUNTS))} per delivery (at least)`);
  console.log(`threads                     ${rest.threads} at rest, ${peakThreads} at the peak`);
  console.log(`resident memory             ${f1(rest.rssMb)} MB at rest, ${f1(after.rssMb)} MB after the burst, ${f1(settled.rssMb)} MB 10 s later`);
  console.log(`GET /api/accounts in burst  p50 ${f1(percentile(panelTimes, 50))} ms, p99 ${f1(percentile(panelTimes, 99))} ms (${panelTimes.length} requests)`);
} finally {
  await program.stop();
}
