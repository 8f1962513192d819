// How quickly the panel page draws with a full program: 10 linked accounts with
// 200 groups each on the simulated network. Run by hand after building:
//   node bench/panel_paint.mjs
// Prints the navigation-to-tabs and navigation-to-overview times (median of 10
// loads), the groups view and a filter keystroke on 200 groups, the members view
// loading a group of 3200 (3000 rows drawn) and a language switch on it, the
// library of 500 assets and a search keystroke on it, the announcement progress
// redrawn by a status push with 200 results, the language switch on the page
// with the most elements (median of 10 switches each way), and the size of the
// page's eight files together. Figures only; nothing here passes or fails.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { Program, launchBrowser, openPanel, waitFor, waitView } = require('../tests/e2e/harness.js');

const ACCOUNTS = 10;
const GROUPS = 200;
const RUNS = 10;
const CROWD = 3200;
const LIBRARY = 500;
const VIEWS = ['overview', 'groups', 'members', 'rules', 'protect', 'join', 'blacklist', 'broadcast', 'live', 'leads', 'remind', 'library', 'capture', 'stats', 'system'];
const FILES = ['index.html', 'style.css', 'i18n.en.js', 'i18n.js', 'app.js', 'stitcher.js', ...VIEWS.map((v) => `views/${v}.js`), 'favicon.png'];

const pad = (n, width) => String(n).padStart(width, '0');

function world() {
  const owner = '8613900139000';
  const members = Array.from({ length: 12 }, (_, i) => `86137001370${pad(i, 2)}`);
  const phones = [{ number: owner, lid: '200000000000001', pushName: '群主' }];
  members.forEach((number, i) => phones.push({ number, lid: `2100000000000${pad(i, 2)}`, pushName: `成员${i}` }));
  const crowd = Array.from({ length: CROWD }, (_, i) => String(447700000000 + i));
  crowd.forEach((number, i) => phones.push({ number, pushName: `群友${i}` }));
  const groups = [];
  for (let a = 1; a <= ACCOUNTS; a++) {
    const number = `86138001380${pad(a, 2)}`;
    phones.push({ number, lid: `2200000000000${pad(a, 2)}`, pushName: `运营${a}`, account: `b${a}` });
    for (let g = 1; g <= GROUPS; g++) {
      groups.push({
        id: `120363${pad(a, 2)}${pad(g, 4)}00000`,
        subject: `账号${a}的第 ${g} 个群 <${g}>`,
        creator: owner,
        createdMs: 1700000000000,
        members: [
          { number: owner, admin: true, owner: true },
          { number, admin: true },
          ...members.slice(0, 3 + (g % 8)).map((m) => ({ number: m })),
          // The first account's first group is the crowded one of the members view.
          ...(a === 1 && g === 1 ? crowd.map((m) => ({ number: m })) : []),
        ],
      });
    }
  }
  return { serial: 100000, phones, groups };
}

function median(values) {
  const sorted = [...values].sort((x, y) => x - y);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

const ms = (v) => `${v.toFixed(1)} ms`;

const accounts = Array.from({ length: ACCOUNTS }, (_, i) => ({ id: `b${i + 1}`, name: `运营号${i + 1}` }));
const program = await Program.start({ accounts, simnet: world() });
const browser = await launchBrowser();
try {
  for (const { id } of accounts) await program.link(id);
  for (const { id } of accounts) {
    const groups = await waitFor(async () => {
      const list = await program.api('GET', `/api/a/${id}/groups`);
      return list.length === GROUPS && list;
    }, `the groups of ${id}`);
    await program.api('PUT', `/api/a/${id}/settings`, {
      managedGroups: groups.map((g) => g.group_id),
    });
  }

  const first = await openPanel(browser, program);
  const cookies = await first.context().cookies();
  await first.context().close();

  const loads = [];
  const overviews = [];
  for (let i = 0; i < RUNS; i++) {
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN' });
    await context.addCookies(cookies);
    // Timed inside the page, from the start of the navigation to the moment the
    // tabs show every account connected, so the driver's own delays do not count.
    await context.addInitScript((n) => {
      document.addEventListener('DOMContentLoaded', () => {
        const tabs = document.querySelector('#accTabs');
        new MutationObserver((_, observer) => {
          if (tabs.querySelectorAll('.acc-tab .dot.on').length !== n) return;
          window.tabsDrawnAt = performance.now();
          observer.disconnect();
        }).observe(tabs, { childList: true, subtree: true });
        const overview = document.querySelector('#tab-overview');
        new MutationObserver((_, observer) => {
          if (!overview.querySelector('.acc-cards')) return;
          window.overviewDrawnAt = performance.now();
          observer.disconnect();
        }).observe(overview, { childList: true });
      });
    }, ACCOUNTS);
    const page = await context.newPage();
    await page.goto(program.url);
    loads.push(await page.waitForFunction(() => window.tabsDrawnAt).then((h) => h.jsonValue()));
    overviews.push(await page.waitForFunction(() => window.overviewDrawnAt).then((h) => h.jsonValue()));
    await context.close();
  }

  const page = await openPanel(browser, program);
  await page.locator('.acc-tab.on').waitFor();
  const views = await page.locator('.nav-btn').evaluateAll((bs) => bs.map((b) => b.dataset.tab));
  let largest = { view: '', nodes: -1 };
  for (const view of views) {
    await page.locator(`.nav-btn[data-tab="${view}"]`).click();
    await waitView(page, view);
    // Views load their data after the click; let the network settle before counting.
    await page.waitForLoadState('networkidle');
    const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);
    if (nodes > largest.nodes) largest = { view, nodes };
  }
  await page.locator(`.nav-btn[data-tab="${largest.view}"]`).click();
  await page.waitForLoadState('networkidle');
  const switches = { en: [], zh: [] };
  for (let i = 0; i < RUNS; i++) {
    for (const lang of ['en', 'zh']) {
      switches[lang].push(
        await page.evaluate((l) => {
          const t0 = performance.now();
          I18N.setLang(l);
          return performance.now() - t0;
        }, lang)
      );
    }
  }

  // Drawing times include the layout they cause.
  await page.locator('.nav-btn[data-tab="groups"]').click();
  await page.locator('#groupRows tr[data-gid]').first().waitFor();
  const groupDraws = [];
  const keystrokes = [];
  for (let i = 0; i < RUNS; i++) {
    groupDraws.push(
      await page.evaluate(() => {
        go('overview');
        const t0 = performance.now();
        go('groups');
        void document.body.offsetHeight;
        return performance.now() - t0;
      })
    );
    keystrokes.push(
      await page.evaluate((n) => {
        const field = document.querySelector('#groupQ');
        const t0 = performance.now();
        field.value = n % 2 ? '第 1' : '';
        field.dispatchEvent(new Event('input'));
        void document.body.offsetHeight;
        return performance.now() - t0;
      }, i)
    );
  }
  // From the choice of the group to the rows laid out: the members request
  // and its answer of 3200 members, the sort and the drawing.
  const crowded = (await program.api('GET', '/api/a/b1/groups')).find((g) => g.member_count > CROWD);
  const gid = String(crowded.group_id);
  await page.locator('.nav-btn[data-tab="members"]').click();
  await waitView(page, 'members');
  const memberDraws = [];
  for (let i = 0; i < RUNS; i++) {
    memberDraws.push(
      await page.evaluate(async (g) => {
        views.members.state.gid = g;
        const t0 = performance.now();
        await views.members.load();
        void document.body.offsetHeight;
        if (document.querySelectorAll('#memberRows tr[data-uid]').length !== 3000) throw new Error('not 3000 rows');
        return performance.now() - t0;
      }, gid)
    );
  }
  const memberSwitches = [];
  for (let i = 0; i < RUNS; i++) {
    for (const lang of ['en', 'zh']) {
      memberSwitches.push(
        await page.evaluate((l) => {
          const t0 = performance.now();
          I18N.setLang(l);
          void document.body.offsetHeight;
          return performance.now() - t0;
        }, lang)
      );
    }
  }

  for (let i = 0; i < LIBRARY; i++) {
    await program.api('POST', '/api/library', { title: `素材 ${i} <${i}>`, text: `第 ${i} 条常用通知\n周六晚 8 点直播`, media: '' });
  }
  await page.locator('.nav-btn[data-tab="library"]').click();
  await waitFor(async () => (await page.locator('#libGrid .lib-item').count()) === LIBRARY, 'the whole library');
  const libraryDraws = [];
  const libraryKeys = [];
  for (let i = 0; i < RUNS; i++) {
    libraryDraws.push(
      await page.evaluate(() => {
        go('overview');
        const t0 = performance.now();
        go('library');
        void document.body.offsetHeight;
        return performance.now() - t0;
      })
    );
    await page.waitForLoadState('networkidle');
    libraryKeys.push(
      await page.evaluate((n) => {
        const field = document.querySelector('#libSearch');
        const t0 = performance.now();
        field.value = n % 2 ? '' : '第 1';
        field.dispatchEvent(new Event('input'));
        void document.body.offsetHeight;
        return performance.now() - t0;
      }, i)
    );
  }

  await page.locator('.nav-btn[data-tab="broadcast"]').click();
  await page.locator('#bcGroups input').first().waitFor();
  const managed = await page.evaluate(() => state.settings.managedGroups);
  const pushes = [];
  for (let i = 0; i < RUNS; i++) {
    pushes.push(
      await page.evaluate(
        ([ids, n]) => {
          const s = Object.assign({}, state.accounts[state.cur]);
          const done = ids.length - n;
          s.broadcastTask = {
            id: 1, status: 'running', total: ids.length, sent: done, failed: 0, skipped: 0, startedAt: 1,
            results: ids.slice(0, done).map((gid) => ({ gid, ok: true })), current: ids[done],
          };
          const t0 = performance.now();
          onStatus(s);
          void document.body.offsetHeight;
          return performance.now() - t0;
        },
        [managed, i + 1]
      )
    );
  }

  let bytes = 0;
  for (const file of FILES) bytes += (await (await fetch(program.origin + '/' + file)).arrayBuffer()).byteLength;

  console.log(`accounts × groups            ${ACCOUNTS} × ${GROUPS}`);
  console.log(`navigation → tabs (median)   ${ms(median(loads))}   (min ${ms(Math.min(...loads))}, max ${ms(Math.max(...loads))}; budget 500 ms)`);
  console.log(`navigation → overview (median) ${ms(median(overviews))}   (budget 500 ms)`);
  console.log(`groups view, ${GROUPS} groups (median) ${ms(median(groupDraws))}   (budget 100 ms)`);
  console.log(`filter keystroke (median)    ${ms(median(keystrokes))}   (budget 30 ms)`);
  console.log(`members, 3000 of ${CROWD + 2} loaded (median) ${ms(median(memberDraws))}   (budget 300 ms)`);
  console.log(`language on members (median) ${ms(median(memberSwitches))}   (budget 300 ms)`);
  console.log(`library, ${LIBRARY} assets (median) ${ms(median(libraryDraws))}   (budget 300 ms)`);
  console.log(`library search keystroke (median) ${ms(median(libraryKeys))}   (budget 30 ms)`);
  console.log(`progress push, ${GROUPS} groups (median) ${ms(median(pushes))}   (budget 16 ms)`);
  console.log(`largest page                 ${largest.view}, ${largest.nodes} elements`);
  console.log(`switch to English (median)   ${ms(median(switches.en))}`);
  console.log(`switch to Chinese (median)   ${ms(median(switches.zh))}`);
  console.log(`page files together          ${(bytes / 1024).toFixed(1)} KB (budget 400 KB)`);
} finally {
  await browser.close();
  await program.stop();
}
