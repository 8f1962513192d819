'use strict';
// The lead log downloaded as a CSV file: the account's own file name, the
// byte-order mark, and a message with a comma, quotes and a formula-looking
// start coming back as it was written (guarded by an apostrophe).
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { Program, launchBrowser, openPanel, waitFor, waitView } = require('./harness');

describe('lead export', () => {
  let program;
  let browser;

  before(async () => {
    browser = await launchBrowser();
    ({ program } = await Program.startManaging(['读书交流群'], { leads: { enabled: true, keywords: ['报价'] } }));
    await program.sim('post', { group: '读书交流群', from: '8613700137002', text: '=报价, 说"多少"' });
    await waitFor(async () => (await program.api('GET', '/api/a/a1/leads')).length === 1, 'the lead to be recorded');
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  it('downloads the lead log as CSV', async () => {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' } });
    await page.locator('.nav-btn[data-tab="leads"]').click();
    await waitView(page, 'leads');
    const download = page.waitForEvent('download');
    await page.locator('#leadExport').click();
    const file = await download;
    assert.match(file.suggestedFilename(), /^leads-a1-\d{8}\.csv$/);
    const text = fs.readFileSync(await file.path(), 'utf8');
    assert.ok(text.startsWith('\ufeff时间,群号,群名,号码,成员,关键词,内容\r\n'), text);
    assert.match(text, /\r\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d+,读书交流群,8613700137002,王芳,报价,"'=报价, 说""多少"""\r\n$/);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
