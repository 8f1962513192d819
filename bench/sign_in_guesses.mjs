// Password guessing from this machine against the panel's sign-in throttle. Run
// by hand after building:
//   node bench/sign_in_guesses.mjs [seconds] [addresses]     (default 20, 1000)
// Starts the program on the simulated network in a temporary folder; the
// operator signs in once (the browser keeps its device cookie). Then 32
// guessers send wrong passwords for the given time, each guess on a new
// connection from the next of that many loopback addresses (127.0.0.0/8), while
// the operator signs in every second with the right password, once with the
// device cookie and once from a browser without one. Prints how many guesses
// the program compared (401) and refused unseen (429), the compared guesses
// per second after the first five (the goal: at most 1), and how the
// operator's sign-ins fared. Bounded: it stops by itself after the given time.
//
// Also a module: measureSignInGuesses({ seconds, addresses }) returns the
// figures, for scripts that print several measurements.
import http from 'node:http';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const require = createRequire(import.meta.url);
const { Program } = require('../tests/e2e/harness.js');

const GUESSERS = 32;
const FREE_GUESSES = 5; // the throttle's quick tries before it starts to wait

// One sign-in attempt on a fresh connection from `from`; its status, the
// device cookie it set (if any) and how long it took.
function attempt(port, from, password, deviceCookie) {
  const body = JSON.stringify({ password });
  const headers = { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body), Connection: 'close' };
  if (deviceCookie) headers.Cookie = `device=${deviceCookie}`;
  const started = process.hrtime.bigint();
  return new Promise((resolve) => {
    const req = http.request(
      { host: '127.0.0.1', port, localAddress: from, method: 'POST', path: '/api/login', headers, agent: false },
      (res) => {
        res.resume();
        res.on('end', () => {
          const cookie = (res.headers['set-cookie'] || []).find((c) => c.startsWith('device='));
          resolve({
            status: res.statusCode,
            device: cookie ? cookie.slice('device='.length, cookie.indexOf(';')) : '',
            ms: Number(process.hrtime.bigint() - started) / 1e6,
          });
        });
      },
    );
    req.on('error', () => resolve({ status: 0, device: '', ms: Number(process.hrtime.bigint() - started) / 1e6 }));
    req.end(body);
  });
}

// The n-th of `count` loopback addresses, never 127.0.0.1 (the operator's).
function loopbackAddress(n, count) {
  const k = (n % count) + 2;
  return `127.${(k >> 16) & 255}.${(k >> 8) & 255}.${k & 255}`;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export async function measureSignInGuesses({ seconds = 20, addresses = 1000 } = {}) {
  const program = await Program.start({ accounts: [] });
  try {
    const first = await attempt(program.port, '127.0.0.1', program.password, '');
    if (first.status !== 200 || !first.device) throw new Error(`the operator's first sign-in answered ${first.status}`);
    const device = first.device;

    const guesses = { compared: 0, refused: 0, other: 0, comparedAt: [] };
    const operator = { withDevice: [], withoutDevice: [] };
    const started = Date.now();
    const end = started + seconds * 1000;
    let next = 0;

    const guesser = async () => {
      while (Date.now() < end) {
        const r = await attempt(program.port, loopbackAddress(next++, addresses), 'a wrong guess', '');
        if (r.status === 401) {
          guesses.compared++;
          guesses.comparedAt.push(Date.now() - started);
        } else if (r.status === 429) {
          guesses.refused++;
        } else {
          guesses.other++;
        }
      }
    };
    const signInEverySecond = async () => {
      while (Date.now() + 1000 < end) {
        await sleep(1000);
        operator.withDevice.push(await attempt(program.port, '127.0.0.1', program.password, device));
        operator.withoutDevice.push(await attempt(program.port, '127.0.0.1', program.password, ''));
      }
    };
    await Promise.all([...Array.from({ length: GUESSERS }, guesser), signInEverySecond()]);
    const elapsed = (Date.now() - started) / 1000;

    const afterFree = Math.max(0, guesses.compared - FREE_GUESSES);
    // Sign-ins without a device cookie share the guessers' budget: each one
    // the program compared is a comparison the guessers did not get.
    const ok = (list) => list.filter((r) => r.status === 200).length;
    const ms = (list) => list.map((r) => r.ms).sort((a, b) => a - b);
    const withDeviceMs = ms(operator.withDevice);
    return {
      seconds: elapsed,
      addresses,
      guesses: guesses.compared + guesses.refused + guesses.other,
      compared: guesses.compared,
      refused: guesses.refused,
      otherAnswers: guesses.other,
      comparedPerSecondAfterFirstFive: afterFree / elapsed,
      operatorWithDevice: {
        signedIn: ok(operator.withDevice),
        tries: operator.withDevice.length,
        worstMs: withDeviceMs.length ? withDeviceMs[withDeviceMs.length - 1] : 0,
      },
      operatorWithoutDevice: { signedIn: ok(operator.withoutDevice), tries: operator.withoutDevice.length },
    };
  } finally {
    await program.stop();
  }
}

export function printSignInGuesses(r) {
  console.log(`sign-in guessing: ${GUESSERS} guessers from ${r.addresses} loopback addresses for ${r.seconds.toFixed(1)} s`);
  console.log(`  guesses sent ${r.guesses}: compared ${r.compared}, refused unseen (429) ${r.refused}, other answers ${r.otherAnswers}`);
  console.log(`  compared guesses per second after the first five: ${r.comparedPerSecondAfterFirstFive.toFixed(2)} (goal: at most 1)`);
  console.log(
    `  operator with the device cookie: signed in ${r.operatorWithDevice.signedIn} of ${r.operatorWithDevice.tries}` +
      ` (slowest ${r.operatorWithDevice.worstMs.toFixed(1)} ms)`,
  );
  console.log(`  operator without a device cookie: signed in ${r.operatorWithoutDevice.signedIn} of ${r.operatorWithoutDevice.tries}`);
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const seconds = Number(process.argv[2]) || 20;
  const addresses = Number(process.argv[3]) || 1000;
  const r = await measureSignInGuesses({ seconds, addresses });
  printSignInGuesses(r);
  const met = r.comparedPerSecondAfterFirstFive <= 1 && r.operatorWithDevice.signedIn === r.operatorWithDevice.tries;
  process.exit(met ? 0 : 1);
}
