'use strict';
// Drives the real program (simulated WhatsApp network) and Debian's Chromium for
// the page tests. Each program runs in a temporary folder of its own, with its
// own runtime and config folders and its own process group, so a program that
// the page restarts is stopped with it.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '../..');
const BINARY = process.env.BW_BINARY || path.join(ROOT, 'build', 'brasswick');
const CHROMIUM = process.env.BW_CHROMIUM || '/usr/bin/chromium';
const TZ = 'Asia/Shanghai';
const PASSWORD = 'e2e 面板密码';
const TOKEN = 'e2e-bearer-token';
// A loaded two-core machine can be slow; conditions are waited for, never slept on.
const WAIT_MS = 30000;

// playwright-core gives every launch a fresh temporary --user-data-dir.
const BROWSER_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function waitFor(check, what, timeout = WAIT_MS) {
  const end = Date.now() + timeout;
  let last = null;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
      last = null;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) {
      throw new Error(`timed out waiting for ${what}` + (last ? `: ${last.message}` : ''));
    }
    await sleep(100);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function groupAlive(pgid) {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch {
    return false;
  }
}

class Program {
  // accounts: [{id, name}]; simnet: optional world written as data/simnet.json;
  // args: the program's switches (on the simulated network unless told
  // otherwise); env: added to the program's environment.
  static async start({ accounts = [], simnet = null, args = ['--simulate', '--background'], env = {} } = {}) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bw-e2e-'));
    const port = await freePort();
    const config = { accounts, panel: { host: '127.0.0.1', port, password: PASSWORD, apiToken: TOKEN } };
    fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify(config, null, 2));
    fs.mkdirSync(path.join(dir, 'data'));
    if (simnet) fs.writeFileSync(path.join(dir, 'data', 'simnet.json'), JSON.stringify(simnet));
    for (const sub of ['runtime', 'config']) fs.mkdirSync(path.join(dir, sub), { mode: 0o700 });
    const program = new Program(dir, port, Program.spawnIn(dir, args, env));
    try {
      await waitFor(async () => (await program.fetch('GET', '/api/accounts')).ok, 'the program to listen');
    } catch (e) {
      await program.stop();
      throw e;
    }
    return program;
  }

  // Starts the program in the folder of a program made by start().
  static spawnIn(dir, args = ['--simulate', '--background'], env = {}) {
    const log = fs.openSync(path.join(dir, 'program.log'), 'a');
    const child = spawn(BINARY, args, {
      cwd: dir,
      detached: true,
      stdio: ['ignore', log, log],
      env: {
        ...process.env,
        TZ,
        XDG_RUNTIME_DIR: path.join(dir, 'runtime'),
        XDG_CONFIG_HOME: path.join(dir, 'config'),
        ...env,
      },
    });
    fs.closeSync(log);
    return child;
  }

  constructor(dir, port, child) {
    this.dir = dir;
    this.port = port;
    this.child = child;
    this.url = `http://127.0.0.1:${port}/`;
    this.origin = `http://127.0.0.1:${port}`;
    this.password = PASSWORD;
  }

  log() {
    try {
      return fs.readFileSync(path.join(this.dir, 'program.log'), 'utf8');
    } catch {
      return '';
    }
  }

  fetch(method, route, body, headers = {}) {
    const opts = { method, headers: { Authorization: `Bearer ${TOKEN}`, ...headers } };
    if (body !== undefined) {
      opts.headers['Content-Type'] = 'application/json';
      opts.body = JSON.stringify(body);
    }
    return fetch(this.origin + route, opts);
  }

  // The bearer-token API: the answer's JSON, or a thrown error with its text.
  async api(method, route, body) {
    const res = await this.fetch(method, route, body);
    const data = await res.json().catch(() => ({}));
    if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${data.error || ''}`);
    return data;
  }

  // Stores a file in the media store as the capture view does; answers `id` and `size`.
  async upload(type, bytes) {
    const res = await fetch(this.origin + '/api/media', {
      method: 'POST',
      headers: { Authorization: `Bearer ${TOKEN}`, 'Content-Type': type },
      body: bytes,
    });
    const data = await res.json().catch(() => ({}));
    if (!res.ok) throw new Error(`upload: ${res.status} ${data.error || ''}`);
    return data;
  }

  sim(action, body) {
    return this.api(body === undefined ? 'GET' : 'POST', `/api/sim/${action}`, body);
  }

  async status(id) {
    const list = await this.api('GET', '/api/accounts');
    return list.find((s) => s.id === id);
  }

  async waitState(id, wanted) {
    return waitFor(async () => {
      const s = await this.status(id);
      return s && wanted(s) && s;
    }, `account ${id} to reach the wanted state`);
  }

  // Links an account by letting its phone scan the QR code it shows (nothing to
  // do when it is linked already).
  async link(id) {
    const now = await this.status(id);
    if (now && now.connected) return now;
    await this.waitState(id, (s) => s.state === 'qr' && s.qr);
    await this.sim('scan', { account: id });
    return this.waitState(id, (s) => s.connected);
  }

  // The program most views are tested on: one account "a1" linked to the
  // simulated network and managing the groups named `manage`, with `settings`
  // beside them. Also gives the account's groups, name -> number.
  static async startManaging(manage, settings = {}) {
    const program = await Program.start({ accounts: [{ id: 'a1', name: '工作号' }] });
    await program.link('a1');
    const list = await program.api('GET', '/api/a/a1/groups');
    const groups = Object.fromEntries(list.map((g) => [g.group_name, g.group_id]));
    await program.api('PUT', '/api/a/a1/settings', { managedGroups: manage.map((name) => groups[name]), ...settings });
    return { program, groups };
  }

  async stop() {
    await this.end();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // Ends the program and keeps its folder.
  async end() {
    const pgid = this.child.pid;
    if (pgid && groupAlive(pgid)) {
      process.kill(-pgid, 'SIGTERM');
      const end = Date.now() + 10000;
      while (groupAlive(pgid) && Date.now() < end) await sleep(50);
      if (groupAlive(pgid)) process.kill(-pgid, 'SIGKILL');
    }
  }
}

// A real 2×2 PNG, so the preview has something to draw.
function tinyPng() {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const head = Buffer.alloc(13);
  head.writeUInt32BE(2, 0);
  head.writeUInt32BE(2, 4);
  head[8] = 8;
  head[9] = 2;
  const rows = Buffer.from([0, 255, 0, 0, 0, 128, 255, 0, 0, 128, 255, 255, 200, 0]);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', head),
    chunk('IDAT', zlib.deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// `extraArgs`: further Chromium switches, such as its fake microphone.
function launchBrowser(extraArgs = []) {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...BROWSER_FLAGS, ...extraArgs] });
}

// A page on the panel. Every request the page makes is kept in `requests`,
// uncaught script errors in `errors`. `storage` seeds local storage before the
// first load; `init` runs in every document before its own scripts.
async function openPanel(browser, program, opts = {}) {
  const context = await browser.newContext({
    viewport: opts.viewport || { width: 1440, height: 900 },
    colorScheme: opts.colorScheme || 'light',
    locale: opts.locale || 'zh-CN',
    timezoneId: TZ,
  });
  const storage = opts.storage || {};
  if (Object.keys(storage).length) {
    // Only before the first load, so a reload keeps what the page stored.
    await context.addInitScript((entries) => {
      if (sessionStorage.getItem('e2e-seeded')) return;
      sessionStorage.setItem('e2e-seeded', '1');
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
  }
  if (opts.init) await context.addInitScript(opts.init);
  const page = await context.newPage();
  page.requests = [];
  page.errors = [];
  page.on('request', (r) => page.requests.push(r.url()));
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.setDefaultTimeout(WAIT_MS);
  // routes: {pattern: handler}, in place before the page loads.
  for (const [pattern, handler] of Object.entries(opts.routes || {})) await page.route(pattern, handler);
  await page.goto(program.url);
  if (opts.signIn !== false) await signIn(page, program.password);
  return page;
}

async function signIn(page, password) {
  await page.locator('#loginPassword').fill(password);
  await page.locator('#loginPassword').press('Enter');
  await page.locator('#app').waitFor({ state: 'visible' });
}

// Answers the next native dialog with `accept` and resolves to its message.
function nextDialog(page, accept = true) {
  return new Promise((resolve) => {
    page.once('dialog', async (d) => {
      const message = d.message();
      if (accept) await d.accept();
      else await d.dismiss();
      resolve(message);
    });
  });
}

async function toastText(page, wanted) {
  const toast = page.locator('#toast');
  await waitFor(async () => (await toast.isVisible()) && (await toast.textContent()) === wanted, `toast “${wanted}”`);
  return toast.getAttribute('class');
}

// Waits until the named view is the one shown (an empty view has no size, so
// the hidden attribute decides, not visibility).
function waitView(page, name) {
  return page.locator(`#tab-${name}:not([hidden])`).waitFor({ state: 'attached' });
}

// Saves a screenshot as <dir>/<name>.png (dir: BW_SHOTS unless given) and
// returns its path; without a folder it does nothing.
async function screenshot(page, name, dir = process.env.BW_SHOTS) {
  if (!dir) return null;
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${name}.png`);
  await page.evaluate(() => document.fonts.ready);
  // A view fades in when drawn; the picture shows it as it ends up.
  await page.screenshot({ path: file, animations: 'disabled' });
  return file;
}

module.exports = {
  Program,
  launchBrowser,
  openPanel,
  signIn,
  nextDialog,
  toastText,
  waitView,
  screenshot,
  waitFor,
  tinyPng,
  freePort,
  TOKEN,
};
