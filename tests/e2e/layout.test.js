'use strict';
// The page's frame at the sizes operators use: ten accounts on a laptop screen,
// and a phone's screen, where the header is short, the strips scroll to what is
// chosen, the sign-in steps point at the code where it is, and wide tables show
// that they scroll.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Program, launchBrowser, openPanel, waitFor, waitView, screenshot } = require('./harness');

const PHONE = { width: 390, height: 844 };
const LAPTOP = { width: 1440, height: 900 };

function rectOf(page, selector) {
  return page.locator(selector).first().evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
  });
}

describe('page layout', () => {
  let program;
  let browser;

  before(async () => {
    browser = await launchBrowser();
    const accounts = Array.from({ length: 10 }, (_, i) => ({ id: `a${i + 1}`, name: `账号${i + 1}` }));
    program = await Program.start({ accounts });
    await program.link('a1');
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  it('keeps the whole navigation in view beside ten accounts', async () => {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' }, viewport: LAPTOP });
    await page.locator('.acc-tab[data-acc="a10"]').waitFor({ state: 'attached' });
    for (const selector of ['.nav-btn[data-tab="system"]', '#logoutBtn']) {
      assert.ok((await rectOf(page, selector)).bottom <= LAPTOP.height, `${selector} above the fold`);
    }
    const tabs = await page.locator('#accTabs').evaluate((el) => [el.scrollHeight, el.clientHeight]);
    assert.ok(tabs[0] > tabs[1], 'the account list scrolls on its own');
    await screenshot(page, 'ten-accounts-1440');
    await page.context().close();
  });

  it('fits a phone: a short header, chosen tabs scrolled into their strips, steps that point up', async () => {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' }, viewport: PHONE });
    await page.locator('#tab-overview .figures').waitFor();
    assert.ok((await rectOf(page, '#tab-overview')).top <= 280, 'the view starts near the top');

    const strip = await rectOf(page, '#nav');
    await page.locator('.nav-btn[data-tab="system"]').click();
    await waitView(page, 'system');
    await waitFor(async () => {
      const chosen = await rectOf(page, '.nav-btn[data-tab="system"]');
      return chosen.left >= strip.left && chosen.right <= strip.right;
    }, 'the chosen view in the strip');

    await page.locator('.acc-tab[data-acc="a10"]').click();
    await page.locator('#qrBox .qr-text').waitFor();
    const accounts = await rectOf(page, '#accTabs');
    const chosen = await rectOf(page, '.acc-tab[data-acc="a10"]');
    assert.ok(chosen.left >= accounts.left && chosen.right <= accounts.right, 'the chosen account in its strip');
    const steps = await page.locator('#qrBox li:visible').allTextContents();
    assert.ok(steps.includes('扫描上面的二维码（二维码每分钟自动更新）'), steps.join(' | '));

    await page.locator('.acc-tab[data-acc="a1"]').click();
    await page.locator('.nav-btn[data-tab="groups"]').click();
    await waitFor(async () => (await page.locator('#groupRows tr[data-gid]').count()) > 0, 'the group rows');
    const wrap = await page.locator('#tab-groups .table-wrap').evaluate((el) => [el.scrollWidth > el.clientWidth, getComputedStyle(el).backgroundImage]);
    assert.equal(wrap[0], true, 'the group table is wider than the screen');
    assert.match(wrap[1], /radial-gradient/, 'a shade says it scrolls');
    await screenshot(page, 'groups-390');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('points at the code beside the steps on a wide screen', async () => {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a2' }, viewport: LAPTOP });
    await page.locator('#qrBox .qr-text').waitFor();
    const steps = await page.locator('#qrBox li:visible').allTextContents();
    assert.ok(steps.includes('扫描左边的二维码（二维码每分钟自动更新）'), steps.join(' | '));
    assert.ok(!steps.includes('扫描上面的二维码（二维码每分钟自动更新）'));
    await page.context().close();
  });
});
