// The WhatsApp engine's memory over a long run, in two figures sets. Run by hand
// after scripts/setup:
//   node bench/engine_memory.mjs [minutes]        (default 30)
// - offline: 10 unlinked accounts whose every connection fails, on Baileys'
//   own sockets (pointed at a closed port on 127.0.0.1), with the engine's
//   back-off waits on a faked clock, so that `minutes` of retrying pass in
//   seconds; then the accounts are disconnected and connected again until
//   3000 sockets have been made in all, to show that reconnecting grows
//   nothing;
// - idle: 10 linked accounts on the fake WhatsApp of the engine's tests,
//   left alone for `minutes` of faked time (their sessions' timers run)
//   and 60 s of real time.
// Each set runs in a process of its own started with --expose-gc and prints
// the resident memory and the heap in use after a forced collection at 5
// minutes and at the end (goal: at most 150 MB resident, at most 5 MB more at
// the end than at 5 minutes). Figures only; nothing is asserted.
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

const here = fileURLToPath(import.meta.url);
const engineDir = fileURLToPath(new URL('../engine/', import.meta.url));
const ACCOUNTS = 10;
const MB = 1024 * 1024;

function figures() {
  globalThis.gc();
  const m = process.memoryUsage();
  return { rss: m.rss / MB, heap: m.heapUsed / MB, external: m.external / MB };
}

// The engine with the program's side played here: store requests answered from
// memory, events counted, timers on a clock that `advance` moves.
async function makeEngine(makeSocket) {
  const { Engine } = await import(`${engineDir}src/engine.js`);
  const clock = { now: 1_700_000_000_000, timers: new Set() };
  const stores = new Map();
  const events = [];
  let engine;
  const answer = (ask) => {
    let result = {};
    const store = stores.get(ask.account) || stores.set(ask.account, { creds: null, keys: new Map() }).get(ask.account);
    if (ask.op === 'creds') store.creds = ask.creds;
    if (ask.op === 'keys.get') {
      const values = {};
      for (const id of ask.ids) if (store.keys.has(`${ask.kind}/${id}`)) values[id] = store.keys.get(`${ask.kind}/${id}`);
      result = { values };
    }
    if (ask.op === 'keys.set') {
      for (const [kind, values] of Object.entries(ask.data)) {
        for (const [id, v] of Object.entries(values)) {
          if (v === null) store.keys.delete(`${kind}/${id}`);
          else store.keys.set(`${kind}/${id}`, v);
        }
      }
    }
    setImmediate(() => engine.handleLine(JSON.stringify({ type: 'reply', id: ask.id, ok: true, result })));
  };
  engine = new Engine({
    write: (line) => {
      const m = JSON.parse(line);
      if (m.type === 'ask') answer(m);
      if (m.type === 'event') events.push(m.event);
    },
    makeSocket,
    version: [2, 3000, 1],
    baileysVersion: 'bench',
    exit: () => {},
    setTimer: (fn, ms) => {
      const t = { fn, at: clock.now + ms };
      clock.timers.add(t);
      return t;
    },
    clearTimer: (t) => clock.timers.delete(t),
    now: () => clock.now,
  });
  let nextId = 1;
  const call = (account, op, args = {}) =>
    engine.handleLine(JSON.stringify({ type: 'call', id: nextId++, account, op, deadlineMs: 60_000, args }));
  // Moves the clock to the next timer that falls due and runs it.
  const step = () => {
    const due = [...clock.timers].sort((a, b) => a.at - b.at)[0];
    if (!due) return false;
    clock.timers.delete(due);
    clock.now = Math.max(clock.now, due.at);
    due.fn();
    return true;
  };
  return { engine, clock, events, stores, call, step };
}

async function offline(minutes) {
  const { makeWASocket } = await import(`${engineDir}node_modules/@whiskeysockets/baileys/lib/index.js`);
  let sockets = 0;
  const e = await makeEngine((config) => {
    sockets++;
    return makeWASocket({ ...config, waWebSocketUrl: 'ws://127.0.0.1:9/ws/chat', connectTimeoutMs: 2000 });
  });
  const accounts = Array.from({ length: ACCOUNTS }, (_, i) => `a${i + 1}`);
  for (const a of accounts) e.call(a, 'connect', { creds: null });
  const start = e.clock.now;
  let atFive = null;
  // Each refused connection closes its socket at once; the back-off timer is
  // then the only thing left, and the faked clock jumps to it.
  while (e.clock.now - start < minutes * 60_000) {
    await sleep(5);
    if (!atFive && e.clock.now - start >= 5 * 60_000) {
      await sleep(200);
      atFive = { ...figures(), sockets };
    }
    e.step();
  }
  await sleep(500);
  const atEnd = { ...figures(), sockets };
  // Many outages: every reconnection starts the back-off anew.
  const phaseReports = e.events.filter((n) => n === 'connectError').length;
  while (sockets < 3000) {
    const reported = e.events.length;
    for (const a of accounts) {
      e.call(a, 'disconnect');
      e.call(a, 'connect', { creds: e.stores.get(a)?.creds || null });
    }
    // Each account's attempt has failed before the next wave.
    while (e.events.length < reported + accounts.length) await sleep(2);
  }
  await sleep(1000);
  for (const a of accounts) e.call(a, 'disconnect');
  await sleep(500);
  const afterMany = { ...figures(), sockets };
  return { atFive, atEnd, afterMany, reports: phaseReports };
}

async function idle(minutes) {
  const fake = await import(`${engineDir}test/fake-socket.js`);
  const world = fake.useWorld(new fake.FakeWorld());
  const e = await makeEngine(fake.makeSocket);
  world.now = () => e.clock.now;
  const accounts = Array.from({ length: ACCOUNTS }, (_, i) => `a${i + 1}`);
  for (const [i, a] of accounts.entries()) {
    e.call(a, 'connect', { creds: null });
    await sleep(50);
    const sock = world.latest();
    world.scan(sock.qrShown[0], `86139000000${String(i).padStart(2, '0')}`, `Shop ${i}`);
  }
  await sleep(500);
  const start = e.clock.now;
  let atFive = null;
  const realEnd = Date.now() + 60_000;
  while (e.clock.now - start < minutes * 60_000 || Date.now() < realEnd) {
    e.clock.now += 1000;
    while (e.step());
    await sleep(10);
    if (!atFive && e.clock.now - start >= 5 * 60_000) atFive = figures();
  }
  const atEnd = figures();
  return { atFive, atEnd, connected: world.open().length };
}

function show(name, f) {
  return `${name}: ${f.rss.toFixed(1)} MB resident, ${f.heap.toFixed(1)} MB heap, ${f.external.toFixed(1)} MB outside the heap${f.sockets ? `, ${f.sockets} sockets made` : ''}`;
}

const [mode, minutesArg] = process.argv.slice(2);
if (mode === 'offline' || mode === 'idle') {
  const minutes = Number(minutesArg) || 30;
  const result = mode === 'offline' ? await offline(minutes) : await idle(minutes);
  process.stdout.write(JSON.stringify(result) + '\n');
  process.exit(0);
} else {
  const minutes = Number(mode) || 30;
  for (const set of ['offline', 'idle']) {
    const child = spawn(process.execPath, ['--expose-gc', here, set, String(minutes)], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (c) => (out += c));
    await new Promise((resolve) => child.on('exit', resolve));
    const r = JSON.parse(out.trim().split('\n').pop());
    if (set === 'offline') {
      console.log(`10 unlinked accounts retrying offline, ${minutes} minutes on a faked clock:`);
      console.log(`  ${show('at 5 minutes', r.atFive)}`);
      console.log(`  ${show(`at ${minutes} minutes`, r.atEnd)}  (growth ${(r.atEnd.rss - r.atFive.rss).toFixed(1)} MB resident)`);
      console.log(`  ${show('after many outages', r.afterMany)}  (heap per socket ${(((r.afterMany.heap - r.atFive.heap) * 1024) / (r.afterMany.sockets - r.atFive.sockets)).toFixed(2)} KB)`);
      console.log(`  failures reported to the program while retrying: ${r.reports} (one per account)`);
    } else {
      console.log(`10 linked idle accounts (fake WhatsApp), ${minutes} minutes on a faked clock and 60 s real:`);
      console.log(`  ${show('at 5 minutes', r.atFive)}`);
      console.log(`  ${show('at the end', r.atEnd)}  (growth ${(r.atEnd.rss - r.atFive.rss).toFixed(1)} MB resident, ${r.connected} connected)`);
    }
  }
}
