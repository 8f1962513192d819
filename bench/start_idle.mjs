// Start-up and rest with 10 linked accounts on the simulated network. Run by hand
// after building:
//   node bench/start_idle.mjs [starts]        (default 7)
// Links 10 accounts once, then starts the program again and again in the same
// folder and prints, as median and range: the time from starting the process
// until it answers GET / (the panel's page), until every account is connected
// again, and the resident memory and threads 5 s after that. Figures only.
import fs from 'node:fs';
import net from 'node:net';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { Program, waitFor } = require('../tests/e2e/harness.js');

const ACCOUNTS = 10;
const STARTS = Number(process.argv[2]) || 7;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function processFigures(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)[1]);
  return { rssMb: field('VmRSS') / 1024, threads: field('Threads') };
}

// One GET / on a fresh connection: true once the answer's status line says 200.
function pageAnswers(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let head = '';
    socket.on('connect', () => socket.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`));
    socket.on('data', (chunk) => {
      head += chunk.toString('latin1');
      if (head.includes('\r\n')) {
        socket.destroy();
        resolve(head.startsWith('HTTP/1.1 200'));
      }
    });
    socket.on('error', () => resolve(false));
    socket.on('close', () => resolve(false));
  });
}

function summary(values, unit, digits = 1) {
  const sorted = [...values].sort((a, b) => a - b);
  const f = (v) => v.toFixed(digits);
  return `median ${f(sorted[Math.floor(sorted.length / 2)])} ${unit} (${f(sorted[0])}–${f(sorted.at(-1))})`;
}

const accounts = Array.from({ length: ACCOUNTS }, (_, i) => ({ id: `s${i + 1}`, name: `账号${i + 1}` }));
const t0 = performance.now();
const program = await Program.start({ accounts });
const firstStart = performance.now() - t0;
const allConnected = async () => {
  const list = await program.api('GET', '/api/accounts');
  return list.length === ACCOUNTS && list.every((s) => s.connected);
};
const page = [];
const linked = [];
const rss = [];
const threads = [];
try {
  for (const { id } of accounts) await program.link(id);
  for (let run = 0; run < STARTS; run++) {
    await program.end();
    const start = performance.now();
    program.child = Program.spawnIn(program.dir);
    while (!(await pageAnswers(program.port))) await sleep(1);
    page.push(performance.now() - start);
    await waitFor(allConnected, 'every account to connect again');
    linked.push(performance.now() - start);
    await sleep(5000);
    const rest = processFigures(program.child.pid);
    rss.push(rest.rssMb);
    threads.push(rest.threads);
  }
  console.log(`accounts                    ${ACCOUNTS} linked (demo world), ${STARTS} starts`);
  console.log(`first start, world made     ${firstStart.toFixed(0)} ms until GET /api/accounts answers`);
  console.log(`start until GET / answers   ${summary(page, 'ms')}`);
  console.log(`start until all connected   ${summary(linked, 'ms', 0)}`);
  console.log(`resident memory at rest     ${summary(rss, 'MB')}`);
  console.log(`threads at rest             ${summary(threads, '', 0)}`);
} finally {
  await program.stop();
}
