// The engine: reads the program's lines, runs each call on its account's
// session within the call's deadline, answers it, and passes on the sessions'
// events and store requests ("asks"). Lines it cannot read are dropped: the
// program is the only writer and a bad line means a bug there, not a reason
// to stop every account.

import { PROTOCOL, encodeLine } from './protocol.js';
import { Session } from './session.js';
import { EngineError, translateError } from './translate.js';

const ASK_TIMEOUT_MS = 30_000;

const OPS = [
  'connect',
  'disconnect',
  'pairPhone',
  'logout',
  'sendMessage',
  'presence',
  'upload',
  'groups',
  'groupInfo',
  'participants',
  'joinRequests',
  'joinRequestsUpdate',
  'announce',
  'topic',
];

export class Engine {
  // `write(text)` sends one line; `makeSocket(config)` makes a Baileys socket;
  // `version` is the WhatsApp Web version the sockets announce; `serverUrl`,
  // when given, the chat server they connect to instead of WhatsApp's; `exit()` ends
  // the process after a shutdown; `now()` and `random()` stand in for the
  // clock and the random source in tests.
  constructor({ write, makeSocket, version, serverUrl, baileysVersion, exit, setTimer, clearTimer, now, random }) {
    this.write = write;
    this.makeSocket = makeSocket;
    this.version = version;
    this.serverUrl = serverUrl;
    this.baileysVersion = baileysVersion;
    this.exit = exit;
    this.setTimer = setTimer || ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = clearTimer || ((t) => clearTimeout(t));
    this.now = now || Date.now;
    this.random = random || Math.random;
    this.sessions = new Map();
    this.asks = new Map();
    this.nextAsk = 1;
  }

  hello() {
    this.send({ type: 'hello', protocol: PROTOCOL, baileys: this.baileysVersion, waVersion: this.version });
  }

  send(message) {
    const line = encodeLine(message);
    if (line) {
      this.write(line);
      return true;
    }
    return false;
  }

  emit(account, event, data) {
    this.send({ ...data, type: 'event', account, event });
  }

  ask(account, op, data) {
    const id = this.nextAsk++;
    return new Promise((resolve, reject) => {
      const timer = this.setTimer(() => {
        this.asks.delete(id);
        reject(new EngineError('other', `the program did not answer ${op}`));
      }, ASK_TIMEOUT_MS);
      this.asks.set(id, { resolve, reject, timer });
      if (!this.send({ ...data, type: 'ask', id, account, op })) {
        this.settle(id, false, undefined, { kind: 'other', text: `${op} too large to send` });
      }
    });
  }

  settle(id, ok, result, error) {
    const pending = this.asks.get(id);
    if (!pending) return;
    this.asks.delete(id);
    this.clearTimer(pending.timer);
    if (ok) pending.resolve(result);
    else pending.reject(new EngineError(error?.kind || 'other', String(error?.text || 'refused')));
  }

  session(account) {
    let s = this.sessions.get(account);
    if (!s) {
      s = new Session(this, account);
      this.sessions.set(account, s);
    }
    return s;
  }

  handleLine(line) {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if (!message || typeof message !== 'object') return;
    switch (message.type) {
      case 'call':
        this.call(message);
        break;
      case 'reply':
        this.settle(message.id, !!message.ok, message.result, message.error);
        break;
      case 'shutdown':
        this.shutdown();
        break;
      default:
        break;
    }
  }

  async call({ id, account, op, deadlineMs, args }) {
    const answer = (ok, value) => {
      const sent = this.send(ok ? { type: 'answer', id, ok, result: value ?? {} } : { type: 'answer', id, ok, error: value });
      if (!sent) this.send({ type: 'answer', id, ok: false, error: { kind: 'other', text: 'answer too large' } });
    };
    // The program's check that the engine still runs its event loop.
    if (op === 'ping') {
      answer(true, {});
      return;
    }
    if (typeof account !== 'string' || !account || !OPS.includes(op)) {
      answer(false, { kind: 'badRequest', text: `unknown request ${op}` });
      return;
    }
    const session = this.session(account);
    let timer;
    const deadline = new Promise((_, reject) => {
      timer = this.setTimer(
        () => reject(new EngineError('timeout', 'context deadline exceeded')),
        Math.max(0, Number(deadlineMs) || 0),
      );
    });
    try {
      answer(true, await Promise.race([Promise.resolve().then(() => session[op](args || {})), deadline]));
    } catch (err) {
      answer(false, translateError(err));
    } finally {
      this.clearTimer(timer);
    }
  }

  shutdown() {
    for (const s of this.sessions.values()) s.disconnect();
    this.sessions.clear();
    this.exit();
  }
}
