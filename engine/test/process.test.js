import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { describe, it } from 'node:test';

import { LineSplitter, MAX_LINE, PROTOCOL } from '../src/protocol.js';

const main = fileURLToPath(new URL('../src/main.js', import.meta.url));
const fake = fileURLToPath(new URL('./fake-socket.js', import.meta.url));

// The engine as the program runs it, with the fake socket factory.
function start(...args) {
  return startNode([], ...args);
}

// The same, with options for Node itself.
function startNode(nodeArgs, ...args) {
  const child = spawn(process.execPath, [...nodeArgs, main, `--socket=${fake}`, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  const waiters = [];
  const splitter = new LineSplitter((line) => {
    lines.push(JSON.parse(line));
    for (const w of [...waiters]) w();
  }, () => assert.fail('the engine wrote an oversized line'));
  child.stdout.on('data', (c) => splitter.push(c));
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const next = (test) =>
    new Promise((resolve) => {
      const check = () => {
        const found = lines.find(test);
        if (found) {
          waiters.splice(waiters.indexOf(check), 1);
          resolve(found);
        }
      };
      waiters.push(check);
      check();
    });
  const send = (m) => child.stdin.write(typeof m === 'string' ? m : JSON.stringify(m) + '\n');
  return { child, lines, next, send, exited };
}

describe('the engine process', () => {
  it('greets with its protocol, answers calls, drops bad and oversized lines, and ends with its input', async () => {
    const e = start();
    const hello = await e.next((l) => l.type === 'hello');
    assert.equal(hello.protocol, PROTOCOL);
    assert.equal(hello.baileys, '7.0.0-rc14');
    assert.equal(e.lines[0], hello, 'the hello comes first');

    e.send('garbage\n');
    e.send(`{"type":"call","id":1,"pad":"${'x'.repeat(MAX_LINE)}"}\n`);
    e.send({ type: 'call', id: 2, account: 'a1', op: 'groups', deadlineMs: 1000 });
    const answer = await e.next((l) => l.type === 'answer');
    assert.equal(answer.id, 2, 'the oversized call was never read');
    assert.equal(answer.error.kind, 'noDevice');

    e.send({ type: 'call', id: 3, account: 'a1', op: 'connect', deadlineMs: 1000, args: { creds: null } });
    const qr = await e.next((l) => l.type === 'event' && l.event === 'qr');
    assert.equal(qr.account, 'a1');
    e.child.stdin.end();
    assert.equal(await e.exited, 0);
  });

  it('announces the WhatsApp version it was told to use, and refuses a malformed one', async () => {
    const e = start('--wa-version=2.3000.1234567');
    assert.deepEqual((await e.next((l) => l.type === 'hello')).waVersion, [2, 3000, 1234567]);
    e.child.stdin.end();
    await e.exited;

    const bad = start('--wa-version=latest');
    const fatal = await bad.next((l) => l.type === 'fatal');
    assert.match(fatal.text, /invalid WhatsApp version "latest"/);
    assert.equal(await bad.exited, 70);
    assert.ok(!bad.lines.some((l) => l.type === 'hello'), 'no greeting from an engine that cannot run');
  });
});

describe('an engine started by a Node too old for Baileys', () => {
  it('says so as its only line and stops', async () => {
    // Node 18 as the engine sees it.
    const older = 'data:text/javascript,Object.defineProperty(process, "versions", { value: { ...process.versions, node: "18.19.0" } });';
    const e = startNode([`--import=${older}`]);
    const fatal = await e.next((l) => l.type === 'fatal');
    assert.equal(fatal.text, 'Node.js 18.19.0 is too old: the engine needs Node.js 20 or later');
    assert.equal(await e.exited, 70);
    assert.deepEqual(e.lines, [fatal]);
  });
});

describe('line framing', () => {
  it('splits lines across chunks and drops only the line that passes the cap', () => {
    const got = [];
    let oversize = 0;
    const s = new LineSplitter((l) => got.push(l), () => oversize++, 8);
    s.push(Buffer.from('ab'));
    s.push(Buffer.from('c\n123456789'));
    s.push(Buffer.from('0\nok\n\u00e9\n'));
    assert.deepEqual(got, ['abc', 'ok', '\u00e9']);
    assert.equal(oversize, 1);
  });
});
