'use strict';
// The moderation log as the operator sees it, here where the program keeps no
// log: the view, the rules and the overview stay quiet.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Program, launchBrowser, openPanel, waitFor, waitView } = require('./harness');

const SETTINGS = {
  autoReplyCooldown: 0,
  rules: [
    { enabled: true, type: 'reply', match: 'contains', keyword: '价格', reply: '请看群描述', groups: [] },
    { enabled: true, type: 'ban', match: 'contains', keyword: '代购', reply: '', recall: true, groups: [] },
    { enabled: true, type: 'reply', match: 'exact', keyword: '从没人问', reply: '好的', groups: [] },
  ],
  adBlock: { enabled: true, link: true, card: false, forward: false, allowDomains: [], recall: true, warn: '' },
};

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
    assert.equal(await page.locator('#modRows').textContent(), '还没有处理记录');
    await page.locator('.nav-btn[data-tab="rules"]').click();
    await waitView(page, 'rules');
    await waitFor(async () => page.requests.some((u) => u.endsWith('/rules/hits')), 'the hits asked for');
    assert.equal(await page.locator('#ruleRows .rule-hits:not([hidden])').count(), 0);
    assert.equal(await page.locator('#toast').isHidden(), true, 'no error toast');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
