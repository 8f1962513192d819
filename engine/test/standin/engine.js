// The engine of this process (engine/src, driven through its JSON lines as
// harness.js does) on Baileys' real socket, pointed at a stand-in started for
// the test. This process trusts the stand-in's root key as the engine's Node
// does with the preload (trust-root.js).

import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

import { makeWASocket } from '@whiskeysockets/baileys';

import { LineSplitter } from '../../src/protocol.js';

import { Harness } from '../harness.js';
import { Phone } from './phone.js';
import { StandIn } from './server.js';
import './trust-root.js';

export const ME = '8613911111111';
export const ME_LID = '99011111111';

// Baileys leaves timers of ended sockets running (a pre-key upload's
// 30-second time-out, the minute-long time-out of queries still pending at the
// close); in this test process they would only hold it open for a minute
// after its last test.
const setTimer = globalThis.setTimeout;
globalThis.setTimeout = (fn, ms, ...args) => {
  const timer = setTimer(fn, ms, ...args);
  if (ms >= 20_000) timer.unref?.();
  return timer;
};

// A stand-in and an engine on it; `options` go to the stand-in.
export async function standInWithEngine(options = {}) {
  const server = await StandIn.start(options);
  const h = new Harness({ makeSocket: makeWASocket, serverUrl: server.url, waitMs: 10_000, now: Date.now() });
  return { server, h };
}

// Links account `account` by a QR scan on a fake phone of number `number`;
// resolves with the phone and the device record once the account is connected.
export async function link(server, h, { number = ME, lid = ME_LID, account = 'a1', name = 'Shop' } = {}) {
  const from = h.events.length;
  await h.ok('connect', { creds: null }, account);
  const qr = await h.event('qr', from, account);
  const phone = new Phone(server, number, { name, lid });
  const device = await phone.scan(qr.code);
  await h.event('connected', from, account);
  // Logged in on the second connection, start-up queries answered.
  await server.until(
    () => server.live(device.jid).length && server.sent('iq', (n) => n.attrs.xmlns === 'privacy').length,
    'start-up queries',
  );
  return { phone, device };
}

export async function stop({ server, h }) {
  h.engine.shutdown();
  await server.close();
}

const main = fileURLToPath(new URL('../../src/main.js', import.meta.url));
export const trustRoot = fileURLToPath(new URL('./trust-root.js', import.meta.url));

// The engine as the program runs it (its own Node process, Baileys' socket),
// with `env` added to this process's environment. The program's side of the
// store answers every ask and keeps nothing; `next(test)` resolves with the
// first other line that passes `test`.
export function engineProcess(env) {
  const child = spawn(process.execPath, [main], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ...env } });
  const lines = [];
  const waiters = new Set();
  const send = (m) => child.stdin.write(JSON.stringify(m) + '\n');
  const splitter = new LineSplitter(
    (line) => {
      const l = JSON.parse(line);
      if (l.type === 'ask') send({ type: 'reply', id: l.id, ok: true, result: l.op === 'keys.get' ? { values: {} } : {} });
      else lines.push(l);
      for (const w of [...waiters]) w();
    },
    () => {},
  );
  child.stdout.on('data', (c) => splitter.push(c));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const next = (test, ms = 10_000) =>
    new Promise((resolve, reject) => {
      const timer = setTimer(() => reject(new Error(`the engine did not write ${test}`)), ms);
      const check = () => {
        const found = lines.find(test);
        if (!found) return;
        waiters.delete(check);
        clearTimeout(timer);
        resolve(found);
      };
      waiters.add(check);
      check();
    });
  return { child, lines, next, send, exited };
}
