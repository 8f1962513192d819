'use strict';
// The views that edit one account's settings: keyword rules, protection and
// joining, checked against what the server stored.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Program, launchBrowser, openPanel, nextDialog, toastText, waitFor, waitView, screenshot } = require('./harness');

async function openView(page, view) {
  await page.locator(`.nav-btn[data-tab="${view}"]`).click();
  await waitView(page, view);
}

function settings(program) {
  return program.api('GET', '/api/a/a1/settings');
}

// The bodies of the settings saves the page sends.
function recordSaves(page) {
  const bodies = [];
  page.on('request', (r) => {
    if (r.method() === 'PUT' && r.url().endsWith('/settings')) bodies.push(r.postDataJSON());
  });
  return bodies;
}

describe('settings views', () => {
  let program;
  let browser;

  before(async () => {
    browser = await launchBrowser();
    program = await Program.start({ accounts: [{ id: 'a1', name: '工作号' }] });
    await program.link('a1');
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  it('asks before dropping rules without keyword and keeps the order set with the arrows', async () => {
    await program.api('PUT', '/api/a/a1/settings', { rules: [] });
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' } });
    await openView(page, 'rules');
    assert.equal(await page.locator('#ruleRows').textContent(), '还没有规则');
    for (let i = 0; i < 3; i += 1) await page.locator('#ruleAdd').click();
    const rule = (i) => page.locator(`#ruleRows .rule[data-i="${i}"]`);
    await rule(0).locator('[data-k="keyword"]').fill('价格');
    await rule(0).locator('[data-k="reply"]').fill('请看群描述');
    await rule(1).locator('[data-k="type"]').selectOption('ban');
    assert.equal(await rule(1).locator('[data-k="reply"]').getAttribute('placeholder'), '警告语（可留空）');
    await rule(1).locator('[data-k="keyword"]').fill('代购');
    await rule(1).locator('[data-k="recall"]').uncheck();
    assert.equal(await rule(0).locator('[data-move="-1"]').isDisabled(), true);
    assert.equal(await rule(2).locator('[data-move="1"]').isDisabled(), true);
    await rule(0).locator('[data-move="1"]').click();
    await page.locator('#ruleCooldown').fill('30');
    await screenshot(page, 'rules-1440');

    const asked = nextDialog(page);
    await page.locator('#ruleSave').click();
    assert.equal(await asked, '有 1 条规则没填关键词，保存时会被丢弃，继续？');
    await toastText(page, '规则已保存');
    const saved = await settings(program);
    assert.deepEqual(
      saved.rules.map((r) => [r.type, r.keyword, r.reply, r.recall]),
      [
        ['ban', '代购', '', false],
        ['reply', '价格', '请看群描述', true],
      ]
    );
    assert.equal(saved.autoReplyCooldown, 30);
    await waitFor(async () => (await page.locator('#ruleRows .rule').count()) === 2, 'the redraw from the answer');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('keeps the draft when the server refuses a bad pattern', async () => {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' } });
    await openView(page, 'rules');
    await page.locator('#ruleAdd').click();
    const last = page.locator('#ruleRows .rule').last();
    await last.locator('[data-k="match"]').selectOption('regex');
    await last.locator('[data-k="keyword"]').fill('(未闭合');
    await page.locator('#ruleSave').click();
    const toast = page.locator('#toast');
    await waitFor(async () => (await toast.textContent()).startsWith('正则无效：'), 'the refusal');
    assert.match(await toast.getAttribute('class'), /bad/);
    assert.equal(await page.locator('#ruleRows .rule').last().locator('[data-k="keyword"]').inputValue(), '(未闭合');
    assert.equal((await settings(program)).rules.length, 2);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('keeps an unsaved rule draft over a reconnection', async () => {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' } });
    await openView(page, 'rules');
    await page.locator('#ruleAdd').click();
    await page.locator('#ruleRows .rule').last().locator('[data-k="keyword"]').fill('还没保存');
    // The reconnection reloads the group list.
    const reloaded = page.waitForResponse((r) => r.url().endsWith('/api/a/a1/groups'));
    await program.sim('fault', { account: 'a1', kind: 'drop' });
    await reloaded;
    assert.equal(await page.locator('#ruleRows .rule').last().locator('[data-k="keyword"]').inputValue(), '还没保存');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('saves protection and joining as the server gives them back, never sending the mute fields', async () => {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' } });
    const bodies = recordSaves(page);
    await openView(page, 'protect');
    await page.locator('#spamOn').check();
    await page.locator('#spamWindow').fill('20');
    await page.locator('#spamMax').fill('8');
    await page.locator('#spamRepeat').fill('0');
    await page.locator('#adOn').check();
    await page.locator('#adForward').check();
    await page.locator('#adDomains').fill('Example.com\n\n  www.shop.cn/ \n');
    await page.locator('#adWarn').fill('{at} 别发广告');
    await page.locator('#nbOn').check();
    await page.locator('#nbMinutes').fill('30');
    await page.locator('#whiteList').fill('8613700137001\n8613700137002');
    await screenshot(page, 'protect-1440');
    await page.locator('#protectSave').click();
    await toastText(page, '防护设置已保存');

    await openView(page, 'join');
    await page.locator('#joinOn').check();
    await page.locator('#joinSave').click();
    await toastText(page, '入群审核已保存');
    await page.locator('#welcomeOn').check();
    await page.locator('#welcomeText').fill('欢迎 {at}！');
    await page.locator('#welcomeSave').click();
    await toastText(page, '欢迎设置已保存');

    const s = await settings(program);
    const cases = [
      ['antiSpam', { enabled: s.antiSpam.enabled, windowSec: s.antiSpam.windowSec, maxMsgs: s.antiSpam.maxMsgs, repeatMax: s.antiSpam.repeatMax }, { enabled: true, windowSec: 20, maxMsgs: 8, repeatMax: 0 }],
      ['adBlock', { enabled: s.adBlock.enabled, forward: s.adBlock.forward, allowDomains: s.adBlock.allowDomains, warn: s.adBlock.warn }, { enabled: true, forward: true, allowDomains: ['example.com', 'shop.cn'], warn: '{at} 别发广告' }],
      ['newbie', { enabled: s.newbie.enabled, noLinkMinutes: s.newbie.noLinkMinutes }, { enabled: true, noLinkMinutes: 30 }],
      ['whitelist', s.whitelist, [8613700137001, 8613700137002]],
      ['joinReview', { enabled: s.joinReview.enabled, keywords: s.joinReview.keywords, noMatch: s.joinReview.noMatch }, { enabled: true, keywords: [], noMatch: 'ignore' }],
      ['welcome', s.welcome, { enabled: true, message: '欢迎 {at}！' }],
    ];
    for (const [name, got, wanted] of cases) assert.deepEqual(got, wanted, name);
    assert.equal(bodies.length, 3);
    assert.ok(!JSON.stringify(bodies).includes('muteSeconds'));
    assert.equal(bodies[1].joinReview.rejectReason, '');

    await openView(page, 'protect');
    assert.equal(await page.locator('#adDomains').inputValue(), 'example.com\nshop.cn');
    await page.locator('#whiteList').fill('99999999999999999');
    await page.locator('#protectSave').click();
    assert.match(await toastText(page, '号码无效：99999999999999999'), /bad/);
    assert.equal(bodies.length, 3);
    await page.locator('#whiteList').fill('+86 137 0013 7001\nabc\n8613700137002');
    await page.locator('#protectSave').click();
    await toastText(page, '防护设置已保存（忽略 1 个无效号码）');
    assert.deepEqual(bodies[3].whitelist, [8613700137001, 8613700137002]);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
