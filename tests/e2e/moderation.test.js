'use strict';
// The moderation log as the operator sees it: records that the automation left
// on the simulated network, the record's dialog, the filters, rows arriving
// live (at the top, or behind a bar while the operator is elsewhere), the CSV
// export of what the filters select, paging, the rules' hit counts, the
// overview's counts of today, and a program without the log.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { Program, launchBrowser, openPanel, waitFor, waitView, screenshot } = require('./harness');

const ZHANG = '8613700137001';
const WANG = '8613700137002';
const LIU = '8613700137004';
const CHEN = '8613700137005';

// The date `offset` days from today in the program's and the browser's zone.
function shanghaiDay(offset) {
  const when = new Date(Date.now() + offset * 86400000);
  return new Intl.DateTimeFormat('en-CA', { timeZone: 'Asia/Shanghai', year: 'numeric', month: '2-digit', day: '2-digit' }).format(when);
}

const SETTINGS = {
  autoReplyCooldown: 0,
  rules: [
    { enabled: true, type: 'reply', match: 'contains', keyword: '价格', reply: '请看群描述', groups: [] },
    { enabled: true, type: 'ban', match: 'contains', keyword: '代购', reply: '', recall: true, groups: [] },
    { enabled: true, type: 'reply', match: 'exact', keyword: '从没人问', reply: '好的', groups: [] },
  ],
  adBlock: { enabled: true, link: true, card: false, forward: false, allowDomains: [], recall: true, warn: '' },
};

describe('moderation log', () => {
  let program;
  let browser;
  let groups;

  const records = async (query = '') => (await program.api('GET', `/api/a/a1/moderation${query}`)).records;

  async function post(group, from, text) {
    const before = (await records('?limit=500')).length;
    await program.sim('post', { group, from, text });
    return waitFor(async () => (await records('?limit=500')).length > before && (await records())[0], `the record of “${text}”`);
  }

  before(async () => {
    browser = await launchBrowser();
    ({ program, groups } = await Program.startManaging(['读书交流群', '社区团购 3 群'], SETTINGS));
    // A link deleted where the account is admin, and one it cannot delete.
    await post('读书交流群', ZHANG, '看看 https://shop.example.com/sale 便宜');
    await post('社区团购 3 群', WANG, '链接 https://t.example.org/x');
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  async function open(opts = {}) {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1', ...(opts.storage || {}) }, ...opts });
    await page.locator('.nav-btn[data-tab="moderation"]').click();
    await waitView(page, 'moderation');
    await page.locator('#modRows tr.mod-row').first().waitFor();
    return page;
  }

  // Each shown row as [trigger, action, outcome, member number].
  const rows = (page) =>
    page.locator('#modRows tr.mod-row').evaluateAll((trs) =>
      trs.map((tr) => [
        tr.querySelector('.m-kind').textContent,
        tr.querySelector('.m-action').textContent,
        tr.querySelector('.m-outcome').textContent,
        tr.querySelector('.m-member .mono').textContent,
      ]),
    );

  const shownCount = async (page) => page.locator('#modRows tr.mod-row').count();

  it('lists what the automation did, opens a record and filters', async () => {
    const page = await open();
    assert.deepEqual(await rows(page), [
      ['链接 t.example.org', '撤回', '失败', WANG],
      ['链接 shop.example.com', '撤回', '成功', ZHANG],
    ]);
    assert.equal(await page.locator('#modRows tr.mod-row').first().locator('.m-group').textContent(), '社区团购 3 群');
    await screenshot(page, 'moderation-1440');

    // The failed deletion says why, in full.
    await page.locator('#modRows tr.mod-row').first().click();
    const dialog = page.locator('#modDialog');
    await dialog.waitFor();
    const text = await dialog.textContent();
    assert.match(text, /社区团购 3 群/);
    assert.match(text, /链接 https:\/\/t\.example\.org\/x/);
    const failure = (await records())[0].error;
    assert.ok(failure, 'the record carries its error');
    assert.equal(await dialog.locator('.bad-text').textContent(), failure);
    await screenshot(page, 'moderation-record-1440');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#modMask').isHidden(), true);

    const filter = async (selector, value, wanted) => {
      if (selector === '#modMember' || selector === '#modText') await page.locator(selector).fill(value);
      else await page.locator(selector).selectOption(value);
      await waitFor(async () => JSON.stringify((await rows(page)).map((r) => r[3])) === JSON.stringify(wanted), `the rows of ${selector}=${value}`);
    };
    await filter('#modOutcome', 'failed', [WANG]);
    assert.ok(page.requests.some((u) => u.includes('/moderation?outcome=failed&limit=100')), 'the filter reaches the server');
    await filter('#modOutcome', '', [WANG, ZHANG]);
    await filter('#modMember', `+${ZHANG}`, [ZHANG]);
    await filter('#modMember', '', [WANG, ZHANG]);
    await filter('#modGroup', String(groups['社区团购 3 群']), [WANG]);
    await filter('#modGroup', '', [WANG, ZHANG]);
    await filter('#modText', 'SHOP', [ZHANG]);
    await filter('#modText', '', [WANG, ZHANG]);
    // Local days, the end day included.
    await filter('#modRange', 'today', [WANG, ZHANG]);
    await page.locator('#modRange').selectOption('custom');
    await page.locator('#modTo').fill(shanghaiDay(-1));
    await waitFor(async () => (await rows(page)).length === 0, 'nothing up to yesterday');
    await page.locator('#modFrom').fill(shanghaiDay(0));
    await page.locator('#modTo').fill(shanghaiDay(0));
    await waitFor(async () => (await rows(page)).length === 2, 'today’s rows');
    const since = new Date(`${shanghaiDay(0)}T00:00:00+08:00`).getTime();
    assert.ok(page.requests.some((u) => u.includes(`since=${since}&until=${since + 86400000}`)), 'the day as local midnights');
    await page.locator('#modRange').selectOption('');
    await filter('#modKind', 'banned_word', []);
    assert.equal(await page.locator('#modRows').textContent(), '没有符合条件的记录');
    await page.locator('#modClear').click();
    await waitFor(async () => (await shownCount(page)) === 2, 'all rows again');
    assert.equal(await page.locator('#modText').inputValue(), '');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('adds live rows at the top, or counts them on a bar while filtered or scrolled away', async () => {
    const page = await open();
    const before = await shownCount(page);
    await post('读书交流群', LIU, '有人要代购吗');
    await waitFor(async () => (await shownCount(page)) === before + 1, 'the live row');
    assert.deepEqual((await rows(page))[0], ['违规词 代购', '撤回', '成功', LIU]);
    assert.equal(await page.locator('#modRows tr.mod-row').first().getAttribute('class'), 'mod-row fresh');
    assert.equal(await page.locator('#modNew').isHidden(), true);

    // Filtered: the matching new record waits behind the bar.
    await page.locator('#modKind').selectOption('banned_word');
    await waitFor(async () => (await shownCount(page)) === 1, 'the filtered rows');
    await post('读书交流群', CHEN, '代购找我');
    await waitFor(async () => (await page.locator('#modNew').isVisible()) && (await page.locator('#modNew').textContent()) === '1 条新记录', 'the bar');
    assert.equal(await shownCount(page), 1);
    await page.locator('#modNew').click();
    await waitFor(async () => (await shownCount(page)) === 2, 'the held row shown');
    assert.equal((await rows(page))[0][3], CHEN);
    assert.equal(await page.locator('#modNew').isHidden(), true);

    // Scrolled past the table's top: no jump either.
    await page.locator('#modClear').click();
    await page.setViewportSize({ width: 390, height: 500 });
    await waitFor(async () => (await shownCount(page)) === before + 2, 'all rows');
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    assert.ok(await page.evaluate(() => document.querySelector('.mod-table').getBoundingClientRect().top < 0), 'the table top is scrolled away');
    // Where the last row is on the screen: what the operator reads stays put.
    const lastRowTop = () => page.locator('#modRows tr.mod-row').last().evaluate((tr) => Math.round(tr.getBoundingClientRect().top));
    const reading = await lastRowTop();
    await post('读书交流群', ZHANG, '代购代购');
    await waitFor(async () => (await page.locator('#modNew').textContent()) === '1 条新记录' && (await page.locator('#modNew').isVisible()), 'the bar while scrolled');
    assert.equal(await lastRowTop(), reading);
    assert.equal(await shownCount(page), before + 2);
    await screenshot(page, 'moderation-bar-390');
    await page.locator('#modNew').click();
    await waitFor(async () => (await shownCount(page)) === before + 3, 'the row added');
    assert.ok(await page.evaluate(() => document.querySelector('.mod-table').getBoundingClientRect().top >= 0), 'back at the top');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('exports what the filters select as moderation.csv', async () => {
    const page = await open();
    await page.locator('#modKind').selectOption('link');
    await waitFor(async () => (await shownCount(page)) === 2, 'the link rows');
    const download = page.waitForEvent('download');
    await page.locator('#modExport').click();
    const file = await download;
    assert.match(file.url(), /\/api\/a\/a1\/moderation\.csv\?kind=link$/);
    const csv = fs.readFileSync(await file.path(), 'utf8');
    assert.equal(csv.charCodeAt(0), 0xfeff, 'a BOM for spreadsheets');
    assert.match(csv, /shop\.example\.com/);
    assert.match(csv, /t\.example\.org/);
    assert.doesNotMatch(csv, /代购/);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('pages on with the cursor until the last record', async () => {
    // Pages of two, so that a handful of records takes several.
    const small = (route) => route.continue({ url: route.request().url().replace('limit=100', 'limit=2') });
    const page = await open({ routes: { '**/api/a/a1/moderation?*': small } });
    const all = (await records('?limit=500')).map((r) => String(r.id));
    assert.ok(all.length > 4, 'enough records for three pages');
    const shownIds = () => page.locator('#modRows tr.mod-row').evaluateAll((trs) => trs.map((tr) => tr.getAttribute('data-id')));
    assert.equal((await shownIds()).length, 2);
    while (await page.locator('#modMore').isVisible()) {
      const count = (await shownIds()).length;
      await page.locator('#modMore').click();
      await waitFor(async () => (await shownIds()).length > count || (await page.locator('#modMore').isHidden()), 'the next page');
    }
    assert.deepEqual(await shownIds(), all);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('shows the hits of each rule and today’s counts in the overview, both live', async () => {
    const ids = (await program.api('GET', '/api/a/a1/settings')).rules.map((r) => r.id);
    await post('读书交流群', ZHANG, '价格多少');
    await post('读书交流群', WANG, '问下价格');
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' } });
    await page.locator('.nav-btn[data-tab="rules"]').click();
    await waitView(page, 'rules');
    const hits = (id) => page.locator(`#ruleRows .rule-hits[data-rule="${id}"]`).textContent();
    await waitFor(async () => /^命中：今日 2 次 · 近 7 天 2 次 · 最近 \d\d-\d\d \d\d:\d\d$/.test(await hits(ids[0])), 'the reply rule’s hits');
    assert.match(await hits(ids[1]), /^命中：今日 3 次 · 近 7 天 3 次 · /);
    assert.equal(await hits(ids[2]), '命中：还没有');
    await screenshot(page, 'moderation-rules-1440');
    await post('读书交流群', LIU, '价格');
    await waitFor(async () => (await hits(ids[0])).startsWith('命中：今日 3 次'), 'the hits to follow');

    await page.locator('.nav-btn[data-tab="overview"]').click();
    await waitView(page, 'overview');
    const chip = (action) => page.locator(`.mod-today [data-action="${action}"] b`).textContent();
    await waitFor(async () => (await chip('reply')) === '3', 'the replies of today');
    // The deletion that failed is not counted.
    assert.equal(await chip('delete'), '4');
    assert.equal(await chip('remove'), '0');
    await post('读书交流群', CHEN, '代购');
    await waitFor(async () => (await chip('delete')) === '5', 'the count to follow');
    await screenshot(page, 'moderation-overview-1440');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('names the group of a record by the group list when the record has only the number', async () => {
    // The sweep's removals: one done, one refused where the account is no admin.
    await program.api('POST', `/api/blacklist/${LIU}/sweep`);
    const swept = await waitFor(async () => {
      const found = (await records()).filter((r) => r.kind === 'sweep');
      return found.length === 2 && found;
    }, 'the sweep’s records');
    const page = await open();
    for (const r of swept) {
      const row = page.locator(`#modRows tr.mod-row[data-id="${r.id}"]`);
      const name = Object.keys(groups).find((g) => String(groups[g]) === r.gid);
      assert.equal(await row.locator('.m-group').textContent(), name);
      assert.equal(await row.locator('.m-kind').textContent(), '黑名单清理');
      assert.equal(await row.locator('.m-action').textContent(), '移出成员');
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('looks right on a phone, in the dark and in English', async () => {
    for (const [viewport, colorScheme, lang] of [
      [{ width: 390, height: 844 }, 'dark', 'zh'],
      [{ width: 390, height: 844 }, 'light', 'en'],
      [{ width: 1440, height: 900 }, 'dark', 'en'],
    ]) {
      const page = await open({ viewport, colorScheme, storage: { lang } });
      const name = `moderation-${viewport.width}-${colorScheme}-${lang}`;
      await screenshot(page, name);
      await page.locator('#modRows tr.mod-row').first().click();
      await page.locator('#modDialog').waitFor();
      await screenshot(page, `${name}-record`);
      if (lang === 'en') {
        assert.equal(await page.locator('#modDialog h3').textContent(), 'Record details');
        await page.keyboard.press('Escape');
        await page.locator('.nav-btn[data-tab="rules"]').click();
        await page.locator('#ruleRows .rule-hits:not([hidden])').first().waitFor();
        await page.locator('.nav-btn[data-tab="overview"]').click();
        await page.locator('.mod-today').waitFor();
        assert.deepEqual(await page.evaluate(() => window.I18N.missing), []);
      }
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
  });

});

describe('moderation log where the program keeps none', () => {
  let program;
  let browser;

  before(async () => {
    browser = await launchBrowser();
    ({ program } = await Program.startManaging(['读书交流群'], { rules: SETTINGS.rules }));
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  it('shows an empty view, no counts and no toast', async () => {
    const absent = (route) => route.fulfill({ status: 404, json: { error: 'not found' } });
    const page = await openPanel(browser, program, {
      storage: { curAccount: 'a1' },
      routes: { '**/moderation?*': absent, '**/moderation/today': absent, '**/rules/hits': absent },
    });
    await waitFor(async () => (await page.locator('.acc-card').count()) > 0, 'the overview');
    assert.equal(await page.locator('.mod-today').count(), 0);
    await page.locator('.nav-btn[data-tab="moderation"]').click();
    await waitView(page, 'moderation');
    await waitFor(async () => (await page.locator('#modRows').textContent()) === '还没有处理记录', 'the empty state');
    assert.equal(await page.locator('#modExport').isDisabled(), true);
    assert.equal(await page.locator('#modMore').isHidden(), true);
    await page.locator('#modKind').selectOption('link');
    await waitFor(async () => page.requests.filter((u) => u.includes('/moderation?kind=link')).length === 1, 'the filtered request');
    await waitFor(async () => (await page.locator('#modRows').textContent()) === '还没有处理记录', 'the empty state again');
    await page.locator('.nav-btn[data-tab="rules"]').click();
    await waitView(page, 'rules');
    await waitFor(async () => page.requests.some((u) => u.endsWith('/rules/hits')), 'the hits asked for');
    assert.equal(await page.locator('#ruleRows .rule-hits:not([hidden])').count(), 0);
    assert.equal(await page.locator('#toast').isHidden(), true, 'no error toast');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
