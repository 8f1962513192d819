'use strict';
// Event reminders: the state chips, the preview of the lead-time text, new-event
// defaults and saving; lead alerts: keywords, the log with its marks, clearing.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Program, launchBrowser, openPanel, nextDialog, toastText, waitFor, waitView, screenshot } = require('./harness');

function pad(n) {
  return String(n).padStart(2, '0');
}

// Local "YYYY-MM-DD HH:MM" of the program's time zone, `minutes` from now.
function localIn(minutes) {
  const d = new Date(new Date(Date.now() + minutes * 60000).toLocaleString('en-US', { timeZone: 'Asia/Shanghai' }));
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

describe('event reminders and lead alerts', () => {
  let program;
  let browser;
  let groups;

  before(async () => {
    browser = await launchBrowser();
    ({ program, groups } = await Program.startManaging(['读书交流群']));
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  async function open(view) {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' } });
    await page.locator('.acc-tab.on[data-acc="a1"]').waitFor();
    await page.locator(`.nav-btn[data-tab="${view}"]`).click();
    await waitView(page, view);
    return page;
  }

  it('shows the state of each event and previews the text of the earliest reminder', async () => {
    const live = (title, start, weekly, remind = [30]) => ({ id: '', enabled: true, title, start, weekly, remind, groups: [], message: '', atAll: false });
    await program.api('PUT', '/api/a/a1/settings', {
      lives: [
        live('<b>x</b>', localIn(-2 * 24 * 60), false),
        live('正在播', localIn(-30), false),
        live('周末读书', '2026-12-19 20:00', true),
        live('明晚', localIn(24 * 60 + 5), false, [90]),
      ],
    });
    const page = await open('live');
    const chips = page.locator('#liveRows .live-chip');
    await waitFor(async () => (await chips.count()) === 4, 'the rows');
    assert.deepEqual(await chips.allTextContents(), ['已结束', '直播中', '每周六 20:00', '1 天后开播']);
    assert.equal(await page.locator('#liveRows [data-k="title"]').first().inputValue(), '<b>x</b>');
    assert.equal(await page.locator('#liveRows b').count(), 0);

    // Moving the start or ticking "weekly" redraws the chip at once.
    const last = page.locator('#liveRows .live').nth(3);
    const start = localIn(125).replace(' ', 'T');
    await last.locator('[data-k="start"]').fill(start);
    assert.equal(await last.locator('.live-chip').textContent(), '2 小时后开播');
    await last.locator('[data-k="weekly"]').check();
    assert.match(await last.locator('.live-chip').textContent(), /^每周[日一二三四五六] \d\d:\d\d$/);
    await last.locator('[data-k="weekly"]').uncheck();

    // No box offers 90 minutes: the stored lead time of the last event gives it.
    const previews = [
      [null, '1 小时 30 分钟后', 90],
      [[120, 5], '2 小时后', 120],
      [[], '现在', 0],
    ];
    const time = start.slice(11);
    for (const [ticks, left, m] of previews) {
      if (ticks) {
        await last.locator('[data-lead]').evaluateAll((boxes, want) => {
          boxes.forEach((b) => (b.checked = want.includes(Number(b.dataset.lead))));
          boxes[0].dispatchEvent(new Event('change', { bubbles: true }));
        }, ticks);
      }
      await page.locator('#liveRows .live').nth(3).locator('[data-preview]').click();
      await waitFor(async () => (await page.locator('#askTitle').textContent()) === '预览（不会发送）', 'the preview');
      assert.equal(await page.locator('#askText').inputValue(), `【开播提醒】明晚\n${left}开播（${time}），欢迎准时来看！`);
      assert.equal(await page.locator('#askHint').textContent(), `这是开播前 ${m} 分钟那一次的内容。`);
      await page.locator('#askCancel').click();
    }
    await screenshot(page, 'live-1440');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('adds an event with the defaults and saves it', async () => {
    await program.api('PUT', '/api/a/a1/settings', { lives: [] });
    const page = await open('live');
    await waitFor(async () => /^还没有直播/.test(await page.locator('#liveRows').textContent()), 'the empty list');
    await page.locator('#liveAdd').click();
    const row = page.locator('#liveRows .live');
    const ticked = await row.locator('[data-lead]:checked').evaluateAll((boxes) => boxes.map((b) => Number(b.dataset.lead)));
    assert.deepEqual(ticked, [30, 5]);
    assert.match(await row.locator('[data-k="start"]').inputValue(), /^\d{4}-\d\d-\d\dT20:00$/);
    await row.locator('[data-k="title"]').fill('新品发布会');
    await page.locator('#liveSave').click();
    await toastText(page, '开播提醒已保存');
    const [saved] = (await program.api('GET', '/api/a/a1/settings')).lives;
    assert.deepEqual([saved.title, saved.enabled, saved.weekly, saved.remind.slice().sort((a, b) => a - b)], ['新品发布会', true, false, [5, 30]]);
    assert.match(saved.start, /^\d{4}-\d\d-\d\d 20:00$/);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('splits keywords, logs a lead with its keyword marked, and clears the log', async () => {
    const page = await open('leads');
    await page.locator('#leadOn').check();
    await page.locator('#leadWords').fill(' \n,，');
    await page.locator('#leadSave').click();
    assert.match(await toastText(page, '请至少填一个关键词'), /bad/);
    await page.locator('#leadWords').fill('报价，A&B,合作\n\n 怎么买 ');
    await page.locator('#leadSave').click();
    await toastText(page, '商机提醒已保存');
    assert.deepEqual((await program.api('GET', '/api/a/a1/settings')).leads.keywords, ['报价', 'A&B', '合作', '怎么买']);
    await waitFor(async () => (await page.locator('#leadLog').textContent()) === '还没有商机记录。', 'the empty log');

    const text = '<b>请问</b> A&B 的报价是多少？&amp;';
    await program.sim('post', { group: '读书交流群', from: '8613700137004', text });
    await waitFor(async () => (await program.api('GET', '/api/a/a1/leads')).length === 1, 'the lead');
    await page.locator('#leadReload').click();
    const record = page.locator('#leadLog .lead');
    await record.waitFor();
    assert.equal(await record.locator('.lead-text').textContent(), text);
    assert.deepEqual(await record.locator('.lead-text mark').allTextContents(), ['A&B', '报价']);
    assert.equal(await record.locator('.lead-text b').count(), 0);
    assert.match(await record.textContent(), /群：读书交流群（\d+）/);
    await screenshot(page, 'leads-1440');

    const asked = nextDialog(page);
    await page.locator('#leadClear').click();
    assert.equal(await asked, '清空这个号的所有商机记录？');
    await waitFor(async () => (await page.locator('#leadLog').textContent()) === '还没有商机记录。', 'the cleared log');
    assert.deepEqual(await program.api('GET', '/api/a/a1/leads'), []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
