'use strict';
// The overview: onboarding without accounts, the figures and cards of all
// accounts, what is coming up in the next 30 days, and the newest leads.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Program, launchBrowser, openPanel, waitFor, waitView, screenshot } = require('./harness');

const DAY_MS = 86400000;

function pad(n) {
  return String(n).padStart(2, '0');
}

// Local "YYYY-MM-DD HH:MM" of the program's time zone, `days` from now.
function startIn(days, hour = 20) {
  const d = new Date(Date.now() + days * DAY_MS);
  const local = new Date(d.toLocaleString('en-US', { timeZone: 'Asia/Shanghai' }));
  return `${local.getFullYear()}-${pad(local.getMonth() + 1)}-${pad(local.getDate())} ${pad(hour)}:00`;
}

describe('overview without accounts', () => {
  let program;
  let browser;

  before(async () => {
    browser = await launchBrowser();
    program = await Program.start();
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  it('shows the greeting and the onboarding card only, and the blacklist still works', async () => {
    const page = await openPanel(browser, program);
    await page.locator('#tab-overview .onboard').waitFor();
    assert.equal(await page.locator('#tab-overview > .card').count(), 2);
    assert.match(await page.locator('#tab-overview h2').textContent(), /^(夜深了|早上好|中午好|下午好|晚上好)，今天也要顺顺利利$/);
    assert.match(await page.locator('#tab-overview .hello .muted').textContent(), /^\d{4} 年 \d{1,2} 月 \d{1,2} 日 星期[日一二三四五六]$/);
    await screenshot(page, 'overview-empty-1440');
    await page.locator('[data-go="system"]').click();
    await waitView(page, 'system');
    await page.locator('.nav-btn[data-tab="blacklist"]').click();
    await waitFor(async () => (await page.locator('#blackRows').textContent()) === '黑名单为空', 'the empty blacklist');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('overview of two accounts', () => {
  let program;
  let browser;

  before(async () => {
    browser = await launchBrowser();
    program = await Program.start({
      accounts: [
        { id: 'a1', name: '工作号' },
        { id: 'a2', name: '备用号' },
      ],
    });
    await program.link('a1');
    const groups = await program.api('GET', '/api/a/a1/groups');
    const inTwoDays = new Date(Date.now() + 2 * DAY_MS).toLocaleString('en-US', { timeZone: 'Asia/Shanghai' });
    const d = new Date(inTwoDays);
    await program.api('PUT', '/api/a/a1/settings', {
      managedGroups: groups.slice(0, 2).map((g) => g.group_id),
      lives: [
        { enabled: true, title: '三天后的直播', start: startIn(3), remind: [10] },
        { enabled: true, title: '每周分享会', start: startIn(-10), weekly: true, remind: [10] },
        { enabled: true, title: '四十天后的直播', start: startIn(40), remind: [10] },
        { enabled: false, title: '关掉的直播', start: startIn(1), remind: [10] },
      ],
      reminders: [
        { enabled: true, qq: 8613700137001, name: '张伟', kind: 'birthday', date: `${pad(d.getMonth() + 1)}-${pad(d.getDate())}`, time: '09:00', message: '生日快乐' },
      ],
      leads: { enabled: true, keywords: ['报价'] },
    });
    await program.sim('post', { group: '读书交流群', from: '8613700137002', text: '请问报价多少？' });
    await waitFor(async () => (await program.api('GET', '/api/a/a1/leads')).length === 1, 'the lead to be recorded');
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  it('sums the accounts, lists what comes within 30 days and the newest lead', async () => {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' } });
    await page.locator('#tab-overview .figures').waitFor();
    const figures = await page.locator('#tab-overview .figure').evaluateAll((els) =>
      els.map((el) => [el.querySelector('.muted').textContent, el.querySelector('b').textContent])
    );
    assert.deepEqual(figures, [
      ['在线账号', '1 / 2'],
      ['托管群', '2'],
      ['今日群通知', '0'],
      ['今日商机', '1'],
    ]);
    const items = await page.locator('#tab-overview .item').evaluateAll((els) =>
      els.map((el) => [el.querySelector('b').textContent, el.querySelector('.muted').textContent, el.querySelector('.chip').textContent])
    );
    assert.deepEqual(
      items.map((i) => i[0]).sort(),
      ['三天后的直播', '张伟 的生日', '每周分享会'].sort()
    );
    assert.deepEqual(items.find((i) => i[0] === '张伟 的生日').slice(1), ['工作号 · 公历', '私信']);
    assert.deepEqual(items.find((i) => i[0] === '三天后的直播').slice(1), ['工作号 · 开播提醒', '直播']);
    const lead = page.locator('#tab-overview .lead');
    assert.equal(await lead.count(), 1);
    assert.match(await lead.textContent(), /报价.*工作号.*群：读书交流群.*（8613700137002）.*请问报价多少？/);
    const cards = page.locator('#tab-overview .acc-card');
    assert.match(await cards.nth(0).textContent(), /工作号.* · 托管 2 群 · 今日 0 条/);
    assert.match(await cards.nth(1).getAttribute('class'), /dim/);
    await screenshot(page, 'overview-full-1440');

    await page.locator('.top-tools [data-lang-btn]').click();
    assert.equal(await page.locator('#tab-overview .figure .muted').first().textContent(), 'Online accounts');
    await screenshot(page, 'overview-full-en-1440');
    assert.deepEqual(await page.evaluate(() => I18N.missing), []);
    await page.locator('.top-tools [data-lang-btn]').click();

    await cards.nth(1).click();
    await waitView(page, 'groups');
    await page.locator('.acc-tab.on[data-acc="a2"]').waitFor();
    await waitFor(async () => (await page.locator('#groupRows').textContent()) === '账号未连接', 'the groups of account 2');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('follows accounts being linked and signed out without being opened again', async () => {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a2' } });
    const online = () => page.locator('#tab-overview .figure').first().locator('b').textContent();
    await waitFor(async () => (await online()) === '1 / 2', 'one account online');
    await program.link('a2');
    await waitFor(async () => (await online()) === '2 / 2', 'the newly linked account counted');
    assert.doesNotMatch(await page.locator('#tab-overview .acc-card').nth(1).getAttribute('class'), /dim/);
    assert.match(await page.locator('#accBar').textContent(), /（8613800138002）/);

    await program.sim('fault', { account: 'a2', kind: 'logout' });
    await waitFor(async () => (await online()) === '1 / 2', 'the signed-out account no longer counted');
    // Its phone is no longer the account's.
    await waitFor(async () => !(await page.locator('#accBar').textContent()).includes('8613800138002'), 'the old phone gone from the bar');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
