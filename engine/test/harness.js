// The engine in this process, with the program's side played here: answers to
// the engine's store requests from memory, a manual timer for deadlines and
// reconnection delays, and helpers that wait for answers and events. By
// default the sockets are fake-socket.js's; `makeSocket` and `serverUrl` give
// others (Baileys' own against the stand-in), `waitMs` how long a wait lasts.

import { Engine } from '../src/engine.js';
import { makeSocket } from './fake-socket.js';

export class Harness {
  constructor({ makeSocket: make = makeSocket, serverUrl, waitMs = 2000, now = 1_700_000_000_000 } = {}) {
    this.events = [];
    this.asks = [];
    this.answers = new Map();
    this.waiters = [];
    this.nextId = 1;
    this.now = now;
    this.waitMs = waitMs;
    this.timers = new Set();
    this.store = { creds: null, device: null, keys: new Map() };
    this.engine = new Engine({
      write: (line) => this.read(JSON.parse(line)),
      makeSocket: make,
      serverUrl,
      version: [2, 3000, 1],
      baileysVersion: 'test',
      exit: () => {},
      setTimer: (fn, ms) => {
        const t = { fn, at: this.now + ms };
        this.timers.add(t);
        return t;
      },
      clearTimer: (t) => this.timers.delete(t),
      now: () => this.now,
      // The middle of every jittered wait.
      random: () => 0.5,
    });
  }

  read(message) {
    if (message.type === 'answer') this.answers.set(message.id, message);
    if (message.type === 'event') this.events.push(message);
    if (message.type === 'ask') {
      this.asks.push(message);
      queueMicrotask(() => this.answerAsk(message));
    }
    for (const w of [...this.waiters]) {
      if (w.test()) {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        w.resolve();
      }
    }
  }

  answerAsk(ask) {
    let result = {};
    if (ask.op === 'creds') {
      this.store.creds = ask.creds;
      this.store.device = ask.device;
    } else if (ask.op === 'keys.get') {
      const values = {};
      for (const id of ask.ids) {
        const v = this.store.keys.get(`${ask.kind}/${id}`);
        if (v !== undefined) values[id] = v;
      }
      result = { values };
    } else if (ask.op === 'keys.set') {
      for (const [kind, values] of Object.entries(ask.data)) {
        for (const [id, v] of Object.entries(values)) {
          if (v === null) this.store.keys.delete(`${kind}/${id}`);
          else this.store.keys.set(`${kind}/${id}`, v);
        }
      }
    }
    this.engine.handleLine(JSON.stringify({ type: 'reply', id: ask.id, ok: true, result }));
  }

  until(test) {
    if (test()) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const w = { test, resolve };
      this.waiters.push(w);
      setTimeout(() => reject(new Error(`gave up waiting for ${test}`)), this.waitMs).unref();
    });
  }

  // Sends a call; resolves with its answer.
  async call(op, args = {}, account = 'a1', deadlineMs = 5000) {
    const id = this.nextId++;
    this.engine.handleLine(JSON.stringify({ type: 'call', id, account, op, deadlineMs, args }));
    await this.until(() => this.answers.has(id));
    return this.answers.get(id);
  }

  async ok(op, args, account) {
    const answer = await this.call(op, args, account);
    if (!answer.ok) throw new Error(`${op} failed: ${JSON.stringify(answer.error)}`);
    return answer.result;
  }

  // The first event named `name` (after `from`, an index into this.events).
  async event(name, from = 0, account = 'a1') {
    const find = () => this.events.slice(from).find((e) => e.event === name && e.account === account);
    await this.until(() => !!find());
    return find();
  }

  names(account = 'a1') {
    return this.events.filter((e) => e.account === account).map((e) => e.event);
  }

  // Moves the manual clock on, running the timers that fall due in order.
  advance(ms) {
    this.now += ms;
    for (;;) {
      const due = [...this.timers].filter((t) => t.at <= this.now).sort((a, b) => a.at - b.at)[0];
      if (!due) return;
      this.timers.delete(due);
      due.fn();
    }
  }

  // Links account `account` through a QR scan by `phone`; resolves once connected.
  async link(phone, world, account = 'a1', name = 'Operator') {
    const from = this.events.length;
    await this.ok('connect', { creds: null }, account);
    const qr = await this.event('qr', from, account);
    world.scan(qr.code, phone, name);
    await this.event('connected', from, account);
    // The socket has handled its offline batch.
    await settle();
  }
}

// Lets sockets run what they scheduled (setImmediate) and the answers settle.
export function settle() {
  return new Promise((resolve) => setImmediate(() => setImmediate(resolve)));
}
