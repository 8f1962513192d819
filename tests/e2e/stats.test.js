'use strict';
// The statistics view over messages posted on the demo network: today's row,
// the bars against the largest day, the rankings and the empty state.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { Program, launchBrowser, openPanel, waitFor, waitView, screenshot } = require('./harness');

const ZHANG = '8613700137001';
const WANG = '8613700137002';

function today() {
  const parts = new Intl.DateTimeFormat('en-CA', { timeZone: 'Asia/Shanghai', year: 'numeric', month: '2-digit', day: '2-digit' }).format(new Date());
  return parts.slice(5);
}

describe('statistics view', () => {
  let program;
  let browser;
  let badminton;

  before(async () => {
    browser = await launchBrowser();
    let groups;
    ({ program, groups } = await Program.startManaging(['读书交流群', '周末羽毛球']));
    badminton = groups['周末羽毛球'];
    const posts = [ZHANG, ZHANG, ZHANG, WANG];
    for (const from of posts) await program.sim('post', { group: '读书交流群', from, text: '大家好' });
    await waitFor(async () => {
      const report = await program.api('GET', '/api/a/a1/activity?gid=0');
      return report.days.length && report.days[0].msgs === posts.length;
    }, 'the posts to be counted');
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  async function open(viewport) {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' }, viewport });
    await waitFor(async () => (await page.locator('.nav-btn[data-tab="stats"]').count()) > 0, 'the navigation');
    await page.locator('.nav-btn[data-tab="stats"]').click();
    await waitView(page, 'stats');
    return page;
  }

  const rankRows = (page, id) =>
    page.locator(`#${id} li`).evaluateAll((items) => items.map((li) => Array.from(li.children).map((c) => c.textContent)));

  it('shows today, the rankings and the number of people who posted', async () => {
    const page = await open();
    await waitFor(async () => (await page.locator('#statsDays tr').count()) > 0 && (await page.locator('#statsDays td.mono').count()) > 0, 'the day rows');
    const first = await page.locator('#statsDays tr').first().locator('td').allTextContents();
    assert.deepEqual(first, [today(), '4', '0', '0']);
    const width = await page.locator('#statsDays tr').first().locator('.stat-bar i').getAttribute('style');
    assert.equal(width, 'width:100%', 'the largest day fills the bar');
    const wanted = [
      ['1', '张伟', ZHANG, '3 条'],
      ['2', '王芳', WANG, '1 条'],
    ];
    assert.deepEqual(await rankRows(page, 'statsToday'), wanted);
    assert.deepEqual(await rankRows(page, 'statsWeek'), wanted);
    assert.equal(await page.locator('#statsSpeakers').textContent(), '（共 2 人发过言）');
    await screenshot(page, 'stats-1440');

    // A managed group without posts; the choice is kept across a redraw.
    await page.locator('#statsGroup').selectOption(String(badminton));
    await waitFor(async () => (await page.locator('#statsToday li').textContent()) === '暂无数据', 'the empty ranking');
    assert.equal(await page.locator('#statsSpeakers').textContent(), '（共 0 人发过言）');
    await page.locator('.nav-btn[data-tab="groups"]').click();
    await page.locator('.nav-btn[data-tab="stats"]').click();
    await waitView(page, 'stats');
    assert.equal(await page.locator('#statsGroup').inputValue(), String(badminton));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('downloads the day rows of the chosen group', async () => {
    const page = await open();
    await page.locator('#statsDays td.mono').first().waitFor();
    const exported = async () => {
      const download = page.waitForEvent('download');
      await page.locator('#statsExport').click();
      const file = await download;
      const lines = fs.readFileSync(await file.path(), 'utf8').split('\r\n');
      return { name: file.suggestedFilename(), lines };
    };
    const all = await exported();
    assert.match(all.name, /^activity-a1-\d{8}\.csv$/);
    assert.equal(all.lines[0], '\ufeff日期,发言,入群,退群');
    assert.equal(all.lines.length, 16, 'the header, 14 days and the final line end');
    assert.match(all.lines[1], new RegExp(`^\\d{4}-${today()},4,0,0$`));
    await page.locator('#statsGroup').selectOption(String(badminton));
    const one = await exported();
    assert.match(one.name, new RegExp(`^activity-a1-${badminton}-\\d{8}\\.csv$`));
    assert.match(one.lines[1], /,0,0,0$/);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('looks right on a phone-sized window and in English', async () => {
    const page = await open({ width: 390, height: 844 });
    await page.locator('#statsToday li').first().waitFor();
    await page.locator('#statsGroup').scrollIntoViewIfNeeded();
    await screenshot(page, 'stats-390');
    await page.evaluate(() => window.I18N.setLang('en'));
    await waitFor(async () => (await page.locator('#statsSpeakers').textContent()) === '(2 people posted)', 'English');
    await page.setViewportSize({ width: 1440, height: 900 });
    await screenshot(page, 'stats-en-1440');
    assert.deepEqual(await page.evaluate(() => window.I18N.missing), []);
    await page.context().close();
  });
});
