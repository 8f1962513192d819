// The panel under load, beside a minimal Node server as the yardstick. Run by
// hand after building (the load generator is build/http_load, made with the
// benchmarks):
//   node bench/panel_load.mjs [seconds per run]        (default 5)
// Starts the program on the simulated network with 10 linked accounts and the
// reference server (bench/reference_server.mjs) answering the same bytes of
// GET /api/accounts behind the same token check. With 64 status streams open
// on each, the same generator asks both over 1, 4 and 16 keep-alive
// connections and the script prints requests per second, p50, p99 and each
// server's CPU time per request (from /proc). Then, with 256 status streams
// open on the panel, it drops an account's connection 40 times and prints how
// long the status event took to reach each stream and all of them.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { Program, freePort, TOKEN } = require('../tests/e2e/harness.js');

const SECONDS = Number(process.argv[2]) || 5;
const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const LOAD = process.env.BW_HTTP_LOAD || path.join(ROOT, 'build', 'http_load');
const TICK = 100; // clock ticks per second in /proc
const ACCOUNTS = 10;

function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(rest[11]) + Number(rest[12])) / TICK;
}

function generate(args) {
  return JSON.parse(execFileSync(LOAD, args.map(String), { encoding: 'utf8', maxBuffer: 1 << 20 }));
}

function world() {
  const phones = [];
  for (let a = 1; a <= ACCOUNTS; a++) phones.push({ number: `86138001380${String(a).padStart(2, '0')}`, pushName: `运营${a}`, account: `b${a}` });
  return { serial: 100000, phones, groups: [] };
}

async function startReference(token, route, bodyFile) {
  const port = await freePort();
  const child = spawn(process.execPath, [path.join(ROOT, 'bench', 'reference_server.mjs'), port, token, route, bodyFile], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  await new Promise((resolve, reject) => {
    child.stdout.once('data', resolve);
    child.once('exit', () => reject(new Error('the reference server ended')));
  });
  return { port, child };
}

if (!fs.existsSync(LOAD)) {
  console.error(`${LOAD} is missing: build with -DBW_BENCH=ON (ninja -C build http_load)`);
  process.exit(2);
}
const accounts = Array.from({ length: ACCOUNTS }, (_, i) => ({ id: `b${i + 1}`, name: `运营号${i + 1}` }));
const program = await Program.start({ accounts, simnet: world() });
let reference = null;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'bw-load-'));
try {
  for (const { id } of accounts) await program.link(id);
  const route = '/api/accounts';
  const body = Buffer.from(await (await program.fetch('GET', route)).arrayBuffer());
  const bodyFile = path.join(tmp, 'body.json');
  fs.writeFileSync(bodyFile, body);
  reference = await startReference(TOKEN, route, bodyFile);
  const servers = [
    { name: 'Brasswick', port: program.port, pid: program.child.pid },
    { name: 'Node http', port: reference.port, pid: reference.child.pid },
  ];

  console.log(`GET ${route}: ${body.length} bytes, ${SECONDS} s per run, 64 status streams open`);
  console.log('connections  server      req/s     p50 ms   p99 ms   CPU µs/req  errors  reconnects');
  const rows = {};
  for (const connections of [1, 4, 16]) {
    for (const s of servers) {
      const cpu0 = cpuSeconds(s.pid);
      const r = generate(['get', s.port, route, TOKEN, connections, SECONDS, 64]);
      const cpuPerRequest = ((cpuSeconds(s.pid) - cpu0) * 1e6) / Math.max(1, r.requests);
      rows[`${connections}/${s.name}`] = r;
      console.log(
        `${String(connections).padEnd(13)}${s.name.padEnd(12)}${r.rps.toFixed(0).padStart(7)}  ${(r.p50_us / 1000).toFixed(2).padStart(8)} ${(r.p99_us / 1000).toFixed(2).padStart(8)}  ${cpuPerRequest.toFixed(1).padStart(10)}  ${String(r.errors).padStart(6)}  ${String(r.reconnects).padStart(10)}`
      );
    }
    const ratio = rows[`${connections}/Brasswick`].rps / rows[`${connections}/Node http`].rps;
    console.log(`${''.padEnd(13)}Brasswick / Node: ${ratio.toFixed(2)}×`);
  }

  const f = generate(['fanout', program.port, TOKEN, 256, 40, ...accounts.map((a) => a.id)]);
  console.log(`status event to ${f.streams} open streams (${f.rounds} drops of an account's connection, timed from the request):`);
  console.log(`  each stream  p50 ${(f.each_p50_us / 1000).toFixed(2)} ms, p99 ${(f.each_p99_us / 1000).toFixed(2)} ms`);
  console.log(`  first stream p50 ${(f.first_p50_us / 1000).toFixed(2)} ms, p99 ${(f.first_p99_us / 1000).toFixed(2)} ms`);
  console.log(`  all streams  p50 ${(f.all_p50_us / 1000).toFixed(2)} ms, p99 ${(f.all_p99_us / 1000).toFixed(2)} ms`);
} finally {
  if (reference) reference.child.kill();
  await program.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
