'use strict';
// The shared blacklist: adding from a pasted list, removing, and the sweep of
// the managed groups of the online accounts.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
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

  it('imports a mixed list line by line, from a paste and from a GBK file, and exports the list', async () => {
    await program.api('POST', '/api/blacklist', { qq: [5], reason: '' });
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' } });
    await page.locator('.nav-btn[data-tab="blacklist"]').click();
    await page.locator('#blackRows tr[data-qq]').first().waitFor();
    await page.locator('#blackImportText').fill('号码,原因\n+86 138 0013 8001,<i>广告</i>\n5,重复\nabc\n\n8613800138002\n+86 138 0013 80O1');
    await page.locator('#blackImportReason').fill('批量');
    await page.locator('#blackImportGo').click();
    assert.match(await toastText(page, '导入完成：新增 2，已在名单中 1，未导入 2'), /bad/);
    const refused = await page.locator('#blackImportResult tbody tr').evaluateAll((rows) =>
      rows.map((r) => Array.from(r.cells).map((c) => c.textContent))
    );
    assert.deepEqual(refused, [
      ['4', 'abc', '不是有效的号码'],
      ['7', '+86 138 0013 80O1', '不是有效的号码'],
    ]);
    assert.equal(await page.locator('#blackRows tr[data-qq="8613800138001"] td:nth-child(2)').textContent(), '<i>广告</i>');
    assert.equal(await page.locator('#blackRows tr[data-qq="8613800138002"] td:nth-child(2)').textContent(), '批量');
    assert.notEqual(await page.locator('#blackImportText').inputValue(), '', 'kept for fixing the refused lines');
    await screenshot(page, 'blacklist-import-1440');

    // A spreadsheet's CSV saved on a Chinese system is GBK: "8613800138003,刷屏".
    const gbk = path.join(program.dir, 'list.csv');
    fs.writeFileSync(gbk, Buffer.concat([Buffer.from('8613800138003,'), Buffer.from('cba2c6c1', 'hex'), Buffer.from('\r\n')]));
    await page.locator('#blackImportFile').setInputFiles(gbk);
    await toastText(page, '已读入 list.csv，确认后点“导入”');
    assert.equal(await page.locator('#blackImportText').inputValue(), '8613800138003,刷屏\n');
    await page.locator('#blackImportGo').click();
    assert.match(await toastText(page, '导入完成：新增 1，已在名单中 0，未导入 0'), /^toast(?! bad)/);
    assert.equal(await page.locator('#blackImportText').inputValue(), '');
    assert.equal(await page.locator('#blackRows tr[data-qq="8613800138003"] td:nth-child(2)').textContent(), '刷屏');

    const download = page.waitForEvent('download');
    await page.locator('#blackExport').click();
    const file = await download;
    assert.match(file.suggestedFilename(), /^blacklist-\d{8}\.csv$/);
    const lines = fs.readFileSync(await file.path(), 'utf8').split('\r\n');
    assert.equal(lines[0], '\ufeff号码,原因,加入时间');
    assert.ok(lines.some((l) => l.startsWith('8613800138001,<i>广告</i>,')), lines.join('\n'));
    assert.ok(lines.some((l) => l.startsWith('8613800138003,刷屏,')), lines.join('\n'));

    await page.locator('#blackImportText').fill('abc\n5');
    await page.locator('#blackImportGo').click();
    await page.locator('#blackImportResult tbody tr').first().waitFor();
    await page.evaluate(() => window.I18N.setLang('en'));
    await waitFor(async () => (await page.locator('#blackImportResult tbody td').nth(2).textContent()) === 'Not a valid number', 'English');
    await screenshot(page, 'blacklist-import-en-1440');
    await page.setViewportSize({ width: 390, height: 844 });
    await page.locator('#blackImportResult').scrollIntoViewIfNeeded();
    await screenshot(page, 'blacklist-import-en-390');
    assert.deepEqual(await page.evaluate(() => window.I18N.missing), []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
