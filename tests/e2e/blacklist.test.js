'use strict';
// The shared blacklist: adding from a pasted list, removing, and the sweep of
// the managed groups of the online accounts.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Program, launchBrowser, openPanel, nextDialog, toastText, waitFor, waitView, screenshot } = require('./harness');

describe('blacklist', () => {
  let program;
  let browser;

  before(async () => {
    browser = await launchBrowser();
    ({ program } = await Program.startManaging(['读书交流群']));
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  const numbers = (page) => page.locator('#blackRows tr[data-qq] td:first-child').allTextContents();

  it('adds a pasted list, refuses empty or oversized numbers, and removes an entry', async () => {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' } });
    await page.locator('.nav-btn[data-tab="blacklist"]').click();
    await waitView(page, 'blacklist');
    await waitFor(async () => (await page.locator('#blackRows').textContent()) === '黑名单为空', 'the empty list');
    const refusals = [
      ['', '请填写手机号'],
      ['abc', '号码无效：abc'],
      ['99999999999999999', '号码无效：99999999999999999'],
    ];
    for (const [text, message] of refusals) {
      await page.locator('#blackNums').fill(text);
      await page.locator('#blackAdd').click();
      assert.match(await toastText(page, message), /bad/);
    }
    await page.locator('#blackNums').fill('5, 6；7');
    await page.locator('#blackReason').fill('<b>广告</b>');
    await page.locator('#blackAdd').click();
    await toastText(page, '已加入 3 人');
    assert.deepEqual((await numbers(page)).sort(), ['5', '6', '7']);
    assert.equal(await page.locator('#blackNums').inputValue(), '');
    assert.equal(await page.locator('#blackRows tr[data-qq="5"] td:nth-child(2)').textContent(), '<b>广告</b>');
    await screenshot(page, 'blacklist-1440');
    await page.locator('#blackRows tr[data-qq="6"] [data-remove]').click();
    await toastText(page, '已移出黑名单');
    assert.deepEqual((await numbers(page)).sort(), ['5', '7']);
    assert.deepEqual((await program.api('GET', '/api/blacklist')).map((e) => e.qq).sort(), [5, 7]);

    // Numbers as people write them are taken, repeats count once, and what is
    // not a number is dropped with a word.
    await page.locator('#blackNums').fill('+86 137-0013-7009；abc\n7 7');
    await page.locator('#blackAdd').click();
    await toastText(page, '已加入 2 人，忽略 1 个无效号码');
    assert.deepEqual((await numbers(page)).sort(), ['5', '7', '8613700137009']);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('sweeps a blacklisted member out of the managed group', async () => {
    const member = '8613700137004';
    await program.api('POST', '/api/blacklist', { qq: [Number(member)], reason: '' });
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' } });
    await page.locator('.nav-btn[data-tab="blacklist"]').click();
    const sweep = page.locator(`#blackRows tr[data-qq="${member}"] [data-sweep]`);
    await sweep.waitFor();
    // The sweep is held until the busy button has been seen.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route('**/sweep', async (route) => {
      await held;
      await route.continue();
    });
    const asked = nextDialog(page);
    await sweep.click();
    assert.equal(await asked, `在所有在线账号的托管群里查找 ${member} 并移出？群多时需要一些时间。`);
    await waitFor(async () => (await sweep.textContent()) === '查找中…' && (await sweep.isDisabled()), 'the busy button');
    release();
    await toastText(page, '在 1 个群找到：移出 1，失败 0');
    assert.equal(await sweep.textContent(), '从所有群移出');
    const world = await program.sim('state');
    const reading = world.groups.find((g) => g.subject === '读书交流群');
    assert.ok(!reading.members.some((m) => m.phone === member));

    const unknown = page.locator('#blackRows tr[data-qq="5"] [data-sweep]');
    const again = nextDialog(page);
    await unknown.click();
    await again;
    await toastText(page, '没有在任何托管群里找到此人');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
