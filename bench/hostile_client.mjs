// The operator's panel while hostile clients on this machine try to lock them
// out. Run by hand after building:
//   node bench/hostile_client.mjs [seconds per section]        (default 10)
// Starts the program on the simulated network in a temporary folder, then runs
// its sections in order, each printing its own lines. The attack sections hold
// their crowds open for the whole section (a connection the program closes is
// opened again at once) while the operator, on the side, signs in over a new
// connection again and again and asks GET /api/accounts over a kept-alive one
// and over new ones; each prints p50, p99 and the longest time, and the
// failures (no answer, or a status other than 200). Goal: p99 at most 5 ms and
// no failures with any crowd.
//
// Crowds, none signed in:
//   slow body  PUT or POST /api/a/a1/settings declaring a 100,000,000-byte
//              body, then sending one byte of it every 5 s;
//   idle       a connection that never sends anything.
//
// Further measurements are sections too: an async function (program, seconds)
// that prints its lines, added to SECTIONS below (or imported from here:
// startProgram, operatorLatency, startCrowd and printLatency are exported).
import { fork } from 'node:child_process';
import net from 'node:net';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

import { measureSignInGuesses, printSignInGuesses } from './sign_in_guesses.mjs';

const require = createRequire(import.meta.url);
const { Program } = require('../tests/e2e/harness.js');

const SECONDS = Number(process.argv[2]) || 10;  // (when not a crowd's process)
const ACCOUNT = 'a1';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function startProgram() {
  return Program.start({ accounts: [{ id: ACCOUNT, name: '运营号' }] });
}

function residentMb(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/^VmRSS:\s+(\d+)/m.exec(status)[1]) / 1024;
}

// Connections of one kind, kept at `count` until stop().
export class Crowd {
  constructor(port, count, kind) {
    this.port = port;
    this.count = count;
    this.kind = kind;
    this.sockets = new Set();
    this.running = false;
    this.opened = 0;
    this.statuses = new Map(); // first answer's status -> connections
  }

  async start() {
    this.running = true;
    // In batches, so that the listening socket's backlog is never what refuses.
    for (let i = 0; i < this.count; i += 100) {
      await Promise.all(Array.from({ length: Math.min(100, this.count - i) }, (_, j) => this.open(i + j)));
    }
  }

  open(n) {
    return new Promise((resolve) => {
      const socket = net.connect(this.port, '127.0.0.1');
      this.sockets.add(socket);
      this.opened++;
      let timer = null;
      let head = '';
      socket.on('connect', () => {
        resolve();
        if (this.kind !== 'slow') return;
        const method = n % 2 === 0 ? 'PUT' : 'POST';
        socket.write(
          `${method} /api/a/${ACCOUNT}/settings HTTP/1.1\r\nHost: 127.0.0.1:${this.port}\r\n` +
            'Content-Type: application/json\r\nContent-Length: 100000000\r\n\r\n{'
        );
        timer = setInterval(() => socket.write(' '), 5000);
      });
      socket.on('data', (data) => {
        if (head === null) return;
        head += data.toString('latin1');
        const line = /^HTTP\/1\.[01] (\d+)/.exec(head);
        if (line) {
          this.statuses.set(line[1], (this.statuses.get(line[1]) || 0) + 1);
          head = null;
        }
      });
      socket.on('error', () => {});
      socket.on('close', () => {
        clearInterval(timer);
        this.sockets.delete(socket);
        resolve();
        if (this.running) setImmediate(() => this.open(n));
      });
    });
  }

  stop() {
    this.running = false;
    for (const s of this.sockets) s.destroy();
  }

  summary() {
    const answers = [...this.statuses].map(([status, n]) => `${n}×${status}`).join(', ') || 'none';
    return `${this.count} ${this.kind}: ${this.opened} opened in all, answers ${answers}`;
  }
}

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// One request; resolves with [milliseconds, status (0: no answer), headers].
function timed(port, options, body) {
  return new Promise((resolve) => {
    const start = process.hrtime.bigint();
    const done = (status, headers = {}) => resolve([Number(process.hrtime.bigint() - start) / 1e6, status, headers]);
    const req = http.request({ host: '127.0.0.1', port, timeout: 10000, ...options }, (res) => {
      res.on('data', () => {});
      res.on('end', () => done(res.statusCode, res.headers));
      res.on('error', () => done(0));
    });
    req.on('timeout', () => req.destroy());
    req.on('error', () => done(0));
    req.end(body);
  });
}

// Cookies the program sets on sign-in, other than the session itself, are
// sent back on later sign-ins, as a browser would.
function keptCookies(jar, headers) {
  for (const cookie of headers['set-cookie'] || []) {
    const [pair] = cookie.split(';');
    const name = pair.slice(0, pair.indexOf('='));
    if (name !== 'sid') jar.set(name, pair);
  }
}

// The operator for `seconds`: after every ten requests for the account list
// (nine kept-alive, one on a new connection), a sign-in on a new connection.
export async function operatorLatency(program, seconds) {
  const port = program.port;
  const jar = new Map();
  const signIn = async () => {
    const cookie = [...jar.values()].join('; ');
    const [ms, status, headers] = await timed(
      port,
      {
        method: 'POST',
        path: '/api/login',
        agent: false,
        headers: { 'Content-Type': 'application/json', ...(cookie ? { Cookie: cookie } : {}) },
      },
      JSON.stringify({ password: program.password })
    );
    keptCookies(jar, headers);
    const sid = (headers['set-cookie'] || []).map((c) => c.split(';')[0]).find((c) => c.startsWith('sid='));
    return { ms, ok: status === 200 && sid !== undefined, sid };
  };
  const first = await signIn();
  if (!first.ok) throw new Error('the operator could not sign in');
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const results = { 'sign-in': [], 'accounts, kept-alive': [], 'accounts, new connection': [] };
  const failures = { 'sign-in': 0, 'accounts, kept-alive': 0, 'accounts, new connection': 0 };
  let sid = first.sid;
  const end = Date.now() + seconds * 1000;
  for (let n = 0; Date.now() < end; n++) {
    if (n % 10 === 9) {
      const s = await signIn();
      results['sign-in'].push(s.ms);
      if (s.ok) sid = s.sid;
      else failures['sign-in']++;
    }
    const fresh = n % 10 === 0;
    const name = fresh ? 'accounts, new connection' : 'accounts, kept-alive';
    const [ms, status] = await timed(port, {
      method: 'GET',
      path: '/api/accounts',
      agent: fresh ? false : agent,
      headers: { Cookie: sid },
    });
    results[name].push(ms);
    if (status !== 200) failures[name]++;
  }
  agent.destroy();
  return Object.entries(results).map(([name, times]) => ({ name, times: times.sort((a, b) => a - b), failures: failures[name] }));
}

export function printLatency(rows) {
  for (const { name, times, failures } of rows) {
    const f = (ms) => ms.toFixed(2).padStart(7);
    console.log(
      `  ${name.padEnd(26)} ${String(times.length).padStart(6)} × p50 ${f(percentile(times, 50))} ms  p99 ${f(percentile(times, 99))} ms  max ${f(times[times.length - 1])} ms  failures ${failures}`
    );
  }
}

// A crowd in a process of its own, so that its event loop is not the
// operator's: resolves once it is open, with a function that stops it and
// resolves with its summary.
export function startCrowd(port, count, kind) {
  const child = fork(new URL(import.meta.url).pathname, ['--crowd', port, count, kind]);
  return new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('message', () =>
      resolve(
        () =>
          new Promise((done) => {
            child.once('message', done);
            child.send('stop');
          })
      )
    );
  });
}

async function underAttack(program, seconds, title, crowds) {
  console.log(`${title}:`);
  const started = Date.now();
  const stops = [];
  for (const [count, kind] of crowds) stops.push(await startCrowd(program.port, count, kind));
  if (stops.length > 0) console.log(`  crowds open in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  try {
    printLatency(await operatorLatency(program, seconds));
  } finally {
    for (const stop of stops) console.log(`  ${await stop()}`);
  }
  console.log(`  program: ${residentMb(program.child.pid).toFixed(0)} MB resident`);
  await sleep(500);
}

export const SECTIONS = [
  async (program, seconds) => underAttack(program, seconds, 'no crowd', []),
  async (program, seconds) => underAttack(program, seconds, '64 slow bodies', [[64, 'slow']]),
  async (program, seconds) =>
    underAttack(program, seconds, '500 slow bodies and 3000 idle connections', [
      [500, 'slow'],
      [3000, 'idle'],
    ]),
  // More than the program keeps open (4096): each newcomer closes the one idle
  // longest, which at once comes back.
  async (program, seconds) => underAttack(program, seconds, '5000 idle connections', [[5000, 'idle']]),
  // Another start of the program, of its own.
  async (_program, seconds) => printSignInGuesses(await measureSignInGuesses({ seconds: 2 * seconds })),
];

const main = path.resolve(process.argv[1] || '') === path.resolve(new URL(import.meta.url).pathname);
if (main && process.argv[2] === '--crowd') {
  const crowd = new Crowd(Number(process.argv[3]), Number(process.argv[4]), process.argv[5]);
  await crowd.start();
  process.send('open');
  process.once('message', () => {
    crowd.stop();
    process.send(crowd.summary(), () => process.exit(0));
  });
} else if (main) {
  const program = await startProgram();
  try {
    console.log(`${SECONDS} s per section`);
    for (const section of SECTIONS) await section(program, SECONDS);
  } finally {
    await program.stop();
  }
}
