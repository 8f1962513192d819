// The engine process: JSON lines on standard input and output (protocol.js).
// Switches: --wa-version=2.3000.<n> replaces the WhatsApp Web version that the
// pinned Baileys release carries; --socket=<module> makes the sockets with that
// module's makeSocket(config) instead of Baileys' (tests only). The environment
// variable BRASSWICK_WA_SERVER names another chat server for the sockets: a
// ws:// address on this machine's loopback (a test's stand-in for WhatsApp),
// any other value is refused. Nothing here touches Baileys' check of the
// server's certificate (a test trusts its stand-in through a preload of its
// own). The engine ends when its input ends (the program is gone) or on
// "shutdown". Baileys' logging is discarded; a fatal error goes out once as a
// "fatal" line.

import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

import { LineSplitter, encodeLine } from './protocol.js';

const NODE_NEEDED = 20;

const require = createRequire(import.meta.url);

function option(name) {
  const prefix = `--${name}=`;
  const arg = process.argv.slice(2).find((a) => a.startsWith(prefix));
  return arg === undefined ? undefined : arg.slice(prefix.length);
}

function write(line) {
  process.stdout.write(line);
}

function fatal(text) {
  const line = encodeLine({ type: 'fatal', text: String(text).slice(0, 4000) });
  process.stdout.write(line, () => process.exit(70));
}

// The version to announce, or null (after the fatal line) for a malformed one.
function waVersion(builtIn) {
  const given = option('wa-version');
  if (given === undefined || given === '') return builtIn;
  if (!/^2\.\d{4}\.\d{1,12}$/.test(given)) {
    fatal(`invalid WhatsApp version "${given}" (expected 2.3000.<n>)`);
    return null;
  }
  return given.split('.').map(Number);
}

// The chat server named by BRASSWICK_WA_SERVER: undefined when unset (WhatsApp's
// own), null (after the fatal line) for one off the loopback.
function chatServer() {
  const given = process.env.BRASSWICK_WA_SERVER;
  if (given === undefined || given === '') return undefined;
  let url = null;
  try {
    url = new URL(given);
  } catch {
    // Refused below like any other address that is not a loopback one.
  }
  const loopback = url && (url.hostname === 'localhost' || url.hostname === '[::1]' || /^127(\.\d{1,3}){3}$/.test(url.hostname));
  if (url?.protocol === 'ws:' && loopback) return url.href;
  fatal(`BRASSWICK_WA_SERVER must be a ws:// address on the loopback (127.0.0.1, localhost or [::1]), not "${given}"`);
  return null;
}

async function run() {
  const { DEFAULT_CONNECTION_CONFIG, makeWASocket } = await import('@whiskeysockets/baileys');
  const { Engine } = await import('./engine.js');
  const version = waVersion(DEFAULT_CONNECTION_CONFIG.version);
  if (!version) return;
  const serverUrl = chatServer();
  if (serverUrl === null) return;
  let makeSocket = makeWASocket;
  const socketModule = option('socket');
  if (socketModule) makeSocket = (await import(pathToFileURL(socketModule).href)).makeSocket;

  const engine = new Engine({
    write,
    makeSocket,
    version,
    serverUrl,
    baileysVersion: require('@whiskeysockets/baileys/package.json').version,
    exit: () => process.stdout.write('', () => process.exit(0)),
  });

  const splitter = new LineSplitter(
    (line) => engine.handleLine(line),
    () => {},
  );
  process.stdin.on('data', (chunk) => splitter.push(chunk));
  process.stdin.on('end', () => engine.shutdown());
  engine.hello();
}

process.on('uncaughtException', (err) => fatal(err?.stack || err));
// Baileys leaves some background promises unobserved; one failing must not
// end every account's connection.
process.on('unhandledRejection', () => {});

// Baileys needs Node 20; on an older one it would not even load.
const nodeMajor = Number(process.versions.node.split('.')[0]);
if (nodeMajor < NODE_NEEDED) {
  fatal(`Node.js ${process.versions.node} is too old: the engine needs Node.js ${NODE_NEEDED} or later`);
} else {
  await run();
}
