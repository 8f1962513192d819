'use strict';
// Scheduled private messages: contacts from the address book, next-date chips
// (only the answer to the last edit counts), the preview and saving.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Program, launchBrowser, openPanel, toastText, waitFor, waitView, screenshot } = require('./harness');

// "MM-DD" and the chip's "M月D日" of the program's local date `days` from now.
function localDay(days) {
  const d = new Date(new Date(Date.now() + days * 86400000).toLocaleString('en-US', { timeZone: 'Asia/Shanghai' }));
  const pad = (n) => String(n).padStart(2, '0');
  return { date: `${pad(d.getMonth() + 1)}-${pad(d.getDate())}`, label: `${d.getMonth() + 1}月${d.getDate()}日` };
}

describe('scheduled private messages', () => {
  let program;
  let browser;
  let self;

  before(async () => {
    browser = await launchBrowser();
    program = await Program.start({ accounts: [{ id: 'a1', name: '工作号' }] });
    self = (await program.link('a1')).selfId;
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  async function open() {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' } });
    await page.locator('.acc-tab.on[data-acc="a1"]').waitFor();
    await page.locator('.nav-btn[data-tab="remind"]').click();
    await waitView(page, 'remind');
    await page.locator('#rmRows').waitFor();
    return page;
  }

  it('fills a name from a loaded contact and shows the next dates of the rows', async () => {
    const stranger = '8613700137099';
    await program.sim('contacts', { owner: String(self), phone: stranger, name: '<img src=x onerror="window.hit=1">阿姨' });
    const page = await open();
    assert.match(await page.locator('#rmRows').textContent(), /^还没有定时私信/);
    await page.locator('#rmContacts').click();
    const friends = await program.api('GET', '/api/a/a1/friends');
    await toastText(page, `已读取 ${friends.length} 个联系人，在手机号框里输入可搜索选择`);
    assert.equal(await page.locator('#rmPeople option').count(), friends.length);

    await page.locator('#rmAdd').click();
    const row = page.locator('#rmRows .remind').first();
    await row.locator('[data-k="qq"]').fill(stranger);
    assert.equal(await row.locator('[data-k="name"]').inputValue(), '<img src=x onerror="window.hit=1">阿姨');

    const chip = row.locator('.next-chip');
    const today = localDay(0);
    const later = localDay(3);
    const cases = [
      [today.date, `今天（${today.label}）`],
      [later.date, `3 天后（${later.label}）`],
      ['13-01', '日期格式不对'],
    ];
    for (const [date, want] of cases) {
      await row.locator('[data-k="date"]').fill(date);
      await waitFor(async () => (await chip.textContent()) === want, `the chip “${want}”`);
    }
    assert.match(await chip.getAttribute('class'), /bad/);
    await page.locator('#rmRows .remind [data-k="lunar"]').selectOption('1');
    const lunarRow = page.locator('#rmRows .remind').first();
    assert.equal(await lunarRow.locator('[data-k="date"]').getAttribute('placeholder'), '农历 MM-DD');
    await lunarRow.locator('[data-k="date"]').fill('08-15');
    await waitFor(async () => /^农历八月十五 · \d+ 天后（\d+月\d+日）$/.test(await lunarRow.locator('.next-chip').textContent()), 'the lunar chip');
    await screenshot(page, 'remind-1440');
    assert.equal(await page.evaluate(() => window.hit), undefined);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('shows only the answer to the last of quick edits', async () => {
    const page = await open();
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let calls = 0;
    await page.route('**/api/reminders/next', async (route) => {
      calls += 1;
      if (calls === 1) await held;
      await route.continue();
    });
    await page.locator('#rmAdd').click();
    const row = page.locator('#rmRows .remind').first();
    await row.locator('[data-k="date"]').fill('13-13');
    await waitFor(() => calls === 1, 'the first request');
    const later = localDay(2);
    await row.locator('[data-k="date"]').fill(later.date);
    await waitFor(async () => (await row.locator('.next-chip').textContent()) === `2 天后（${later.label}）`, 'the last answer');
    // The held answer ("日期格式不对") arrives late and is dropped.
    const late = page.waitForResponse('**/api/reminders/next');
    release();
    await (await late).finished();
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    assert.equal(await row.locator('.next-chip').textContent(), `2 天后（${later.label}）`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('previews a row with a busy button and saves the rows', async () => {
    const page = await open();
    await page.locator('#rmAdd').click();
    const row = page.locator('#rmRows .remind').first();
    await row.locator('[data-k="name"]').fill('妈妈');
    await row.locator('[data-k="qq"]').fill(String(self));
    await row.locator('[data-k="message"]').fill('{name}，节日快乐！');
    // A date the server cannot read: its own words in red, the row kept.
    await row.locator('[data-k="date"]').fill('3月8日');
    const refused = await program.fetch('POST', '/api/a/a1/reminders/preview', await page.evaluate(() => views.remind.state.draft[0]));
    assert.equal(refused.status, 400);
    const { error } = await refused.json();
    await row.locator('[data-preview]').click();
    assert.match(await toastText(page, error), /bad/);
    assert.equal(await row.locator('[data-k="date"]').inputValue(), '3月8日');
    await row.locator('[data-k="date"]').fill('03-08');
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route('**/reminders/preview', async (route) => {
      await held;
      await route.continue();
    });
    const button = row.locator('[data-preview]');
    await button.click();
    await waitFor(async () => (await button.textContent()) === '生成中…' && (await button.isDisabled()), 'the busy button');
    release();
    await waitFor(async () => (await page.locator('#askTitle').textContent()) === '预览（不会发送）', 'the preview');
    assert.equal(await page.locator('#askText').inputValue(), '妈妈，节日快乐！');
    assert.equal(await page.locator('#askHint').textContent(), '有多条用 --- 分隔时，每次随机选一条。');
    await page.locator('#askCancel').click();
    assert.equal(await button.textContent(), '预览');
    await page.locator('#rmSave').click();
    await toastText(page, '定时私信已保存');
    const [saved] = (await program.api('GET', '/api/a/a1/settings')).reminders;
    assert.deepEqual([saved.name, saved.qq, saved.date, saved.time, saved.kind, saved.lunar, saved.useAI], ['妈妈', Number(self), '03-08', '08:00', 'birthday', false, false]);
    assert.ok(saved.id);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
