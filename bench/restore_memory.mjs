// Memory of the program while it refuses or restores backups. Run by hand after
// building:
//   node bench/restore_memory.mjs
// Starts the program (simulated network, one account), then prints its resident
// memory at rest and its peak while it answers: one restore of a legitimate
// backup as large as the program writes (every list full, ten accounts), one of
// a body of about 19.7 MiB of empty rules ("{}" after "{}"), three of those at
// once, and the body of the most values the caps let in. The peak is the kernel's high-water mark (VmHWM), reset before each
// step. Figures only.
import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { Program } = require('../tests/e2e/harness.js');

// The bearer token of the harness's configuration.
const TOKEN = 'e2e-bearer-token';
const mb = (kb) => (kb / 1024).toFixed(0);

function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)[1]);
  return { rss: field('VmRSS'), peak: field('VmHWM') };
}

// Sets the high-water mark back to the memory in use now.
function resetPeak(pid) {
  fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
}

function emptyRules(bytes) {
  const head = '{"version":1,"accounts":{"one":{"rules":[';
  const count = Math.floor((bytes - head.length - 5) / 3);
  return head + Array(count).fill('{}').join(',') + ']}}}';
}

// Every list at the most the program keeps, with texts of a realistic length.
function fullBackup() {
  const text = (n, i) => `文字${i} `.repeat(n).slice(0, n);
  const groups = Array.from({ length: 20 }, (_, i) => 120363000000000 + i);
  const settings = {
    managedGroups: groups,
    whitelist: Array.from({ length: 2000 }, (_, i) => 8613800000000 + i),
    rules: Array.from({ length: 500 }, (_, i) => ({
      keyword: `关键词${i}`,
      reply: text(300, i),
      groups: groups.slice(0, 3),
    })),
    schedules: Array.from({ length: 50 }, (_, i) => ({
      type: 'notice',
      time: `${String(i % 24).padStart(2, '0')}:30`,
      message: text(500, i),
      groups: groups.slice(0, 5),
    })),
    reminders: Array.from({ length: 300 }, (_, i) => ({
      name: `客户${i}`,
      qq: 8613900000000 + i,
      kind: 'birthday',
      date: '1990-05-01',
      time: '09:00',
      message: text(200, i),
    })),
  };
  const blacklist = Array.from({ length: 10000 }, (_, i) => ({ qq: 8613700000000 + i, reason: text(100, i) }));
  const accounts = {};
  for (let i = 0; i < 10; i++) accounts[i ? `other${i}` : 'one'] = settings;
  return JSON.stringify({ version: 1, exportedAt: '2026-05-01T20:00:00+08:00', accounts, global: { blacklist } });
}

async function restore(program, body) {
  const res = await fetch(program.origin + '/api/restore', {
    method: 'POST',
    headers: { Authorization: `Bearer ${TOKEN}`, 'Content-Type': 'application/json' },
    body,
  });
  const data = await res.json().catch(() => ({}));
  return `${res.status} ${data.error || JSON.stringify(data)}`;
}

const program = await Program.start({ accounts: [{ id: 'one', name: '店铺' }] });
try {
  const pid = program.child.pid;
  const hostile = emptyRules(Math.round(19.7 * 1024 * 1024));
  const full = fullBackup();
  // Rules of 10 000 group numbers each, up to just under a million values.
  const groupsOf = `{"groups":[${Array(10000).fill(1).join(',')}]}`;
  const dense = `{"version":1,"accounts":{"one":{"rules":[${Array(99).fill(groupsOf).join(',')}]}}}`;
  // The legitimate one first: memory once taken is not all given back.
  const steps = [
    [`a full legitimate backup (${(full.length / 1024 / 1024).toFixed(1)} MiB)`, [full]],
    ['one restore of 19.7 MiB of empty rules', [hostile]],
    ['three such restores at once', [hostile, hostile, hostile]],
    [`the most values let in (${(dense.length / 1024 / 1024).toFixed(1)} MiB)`, [dense]],
  ];
  const rest = memory(pid);
  console.log(`resident at rest                          ${mb(rest.rss)} MB`);
  for (const [name, bodies] of steps) {
    resetPeak(pid);
    const before = memory(pid).rss;
    const answers = await Promise.all(bodies.map((b) => restore(program, b)));
    const after = memory(pid);
    console.log(`${name.padEnd(42)}peak ${mb(after.peak)} MB (from ${mb(before)} MB), answered ${answers[0].slice(0, 60)}`);
  }
} finally {
  await program.stop();
}
