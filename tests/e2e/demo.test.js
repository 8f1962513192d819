'use strict';
// The demo phone on the simulated network: a newcomer's whole first session
// with the page alone (link two accounts, manage a group, see a keyword reply,
// a link deleted with its warning and a welcome), the drawer on a phone-sized
// screen, and no trace of it without the simulated network.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Program, launchBrowser, openPanel, toastText, waitFor, waitView, screenshot } = require('./harness');

const GROUP = '读书交流群';

async function openView(page, view) {
  await page.locator(`.nav-btn[data-tab="${view}"]`).click();
  await waitView(page, view);
}

// The drawer's log, newest first, as "what: text" lines.
async function networkLog(page) {
  return page.locator('#demoLog li').evaluateAll((items) =>
    items.map((li) => `${li.querySelector('b')?.textContent || ''}: ${li.querySelector('.demo-what')?.textContent || ''}`)
  );
}

async function waitLogged(page, pattern, what) {
  try {
    await waitFor(async () => (await networkLog(page)).some((line) => pattern.test(line)), what);
  } catch (e) {
    throw new Error(`${e.message}; the drawer shows ${JSON.stringify(await networkLog(page))}`);
  }
}

describe('demo phone', () => {
  let program;
  let browser;

  before(async () => {
    browser = await launchBrowser();
    program = await Program.start({
      accounts: [
        { id: 'a1', name: '工作号' },
        { id: 'a2', name: '客服号' },
      ],
    });
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  it('takes a newcomer from two unlinked accounts to a reply, a deletion and a welcome with the page alone', async () => {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' } });
    for (const id of ['a1', 'a2']) {
      await page.locator(`.acc-tab[data-acc="${id}"]`).click();
      await page.locator('#demoScan').click();
      await toastText(page, '模拟手机已扫码');
      await waitFor(async () => (await page.locator(`.acc-tab[data-acc="${id}"]`).textContent()).includes('861380013800'), `${id} linked`);
      await page.locator('#qrBox').waitFor({ state: 'hidden' });
    }
    await page.locator('.acc-tab[data-acc="a1"]').click();

    await openView(page, 'groups');
    const row = page.locator('#groupRows tr[data-gid]', { hasText: GROUP });
    await row.locator('.managed-switch').check();
    await toastText(page, `已托管 ${GROUP}`);

    await openView(page, 'rules');
    await page.locator('#ruleAdd').click();
    const rule = page.locator('#ruleRows .rule').last();
    await rule.locator('[data-k="keyword"]').fill('报名');
    await rule.locator('[data-k="reply"]').fill('回复 1 即可报名');
    await page.locator('#ruleSave').click();
    await toastText(page, '规则已保存');

    await openView(page, 'protect');
    for (const box of ['#adOn', '#adLink', '#adRecall']) await page.locator(box).check();
    await page.locator('#adWarn').fill('{at} 请勿发链接');
    await page.locator('#protectSave').click();
    await toastText(page, '防护设置已保存');

    await openView(page, 'join');
    await page.locator('#welcomeOn').check();
    await page.locator('#welcomeText').fill('欢迎 {at} 加入读书会');
    await page.locator('#welcomeSave').click();
    await toastText(page, '欢迎设置已保存');

    await page.locator('#demoToggle').click();
    await page.locator('#demoGroup').selectOption({ label: GROUP });
    await page.locator('#demoText').fill('请问怎么报名？');
    await page.locator('#demoPost').click();
    await toastText(page, '已发到群里');
    await waitLogged(page, /^发了消息: 回复 1 即可报名$/, 'the keyword reply');

    await page.locator('#demoKind').selectOption('link');
    await page.locator('#demoText').fill('看这里');
    await page.locator('#demoPost').click();
    await waitLogged(page, /^撤回了这个人的消息: \d+$/, 'the link deleted');
    await waitLogged(page, /^发了消息: @\d+ 请勿发链接$/, 'the warning');

    const joiner = await page.locator('#demoJoiner').inputValue();
    assert.match(joiner, /^\d+$/);
    await page.locator('[data-members="add"]').click();
    await toastText(page, '已加入群');
    await waitLogged(page, new RegExp(`^发了消息: 欢迎 @${joiner} 加入读书会$`), 'the welcome');
    await screenshot(page, 'demo-1440');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('fits a phone-sized screen and causes a fault on the current account', async () => {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a2' }, viewport: { width: 390, height: 844 } });
    await page.locator('#demoToggle').click();
    const box = await page.locator('#demoDrawer').boundingBox();
    assert.ok(box.x >= 0 && box.width <= 390, `drawer at ${box.x}, ${box.width} wide`);
    await page.locator('#demoFault').selectOption('drop');
    await page.locator('#demoFaultGo').click();
    await toastText(page, '故障已制造');
    await program.waitState('a2', (s) => s.connected);
    await screenshot(page, 'demo-390');
    await page.locator('#demoClose').click();
    assert.equal(await page.locator('#demoDrawer').isHidden(), true);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('shows nothing of it when the program runs on the real network', async () => {
    const page = await openPanel(browser, program, {
      storage: { curAccount: 'a1' },
      routes: { '**/api/sim/state': (route) => route.fulfill({ status: 404, json: { error: 'not found' } }) },
    });
    await page.locator('.acc-tab.on[data-acc="a1"]').waitFor();
    await page.waitForLoadState('networkidle');
    assert.equal(await page.locator('#demoToggle, #demoDrawer, #demoScan').count(), 0);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
