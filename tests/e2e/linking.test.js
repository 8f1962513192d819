'use strict';
// Linking accounts from the page: QR scan, pairing code, connection faults, and
// status pushes reaching only the account they are about.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Program, launchBrowser, openPanel, waitFor } = require('./harness');

const PHONES = { a1: '8613800138001', a2: '8613800138002', a3: '8613800138003' };

function tabLine(page, id) {
  return page.locator(`.acc-tab[data-acc="${id}"] .acc-line`).textContent();
}

async function waitTabLine(page, id, wanted) {
  await waitFor(async () => (await tabLine(page, id)) === wanted, `tab ${id} to read “${wanted}”`);
}

describe('linking accounts', () => {
  let program;
  let browser;

  before(async () => {
    browser = await launchBrowser();
    program = await Program.start({
      accounts: [
        { id: 'a1', name: '工作号' },
        { id: 'a2', name: '客服号' },
        { id: 'a3', name: '备用号' },
        { id: 'a4', name: '群发号' },
        { id: 'a5', name: '观察号' },
      ],
    });
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  it('turns a scanned QR code into a connected account without a reload', async () => {
    const page = await openPanel(browser, program);
    await program.waitState('a1', (s) => s.state === 'qr' && s.qr);
    await page.locator('#qrBox .qr-img img').waitFor();
    assert.match(await page.locator('#qrBox .qr-img img').getAttribute('src'), /^\/api\/a\/a1\/qr\.png\?t=\d+$/);
    assert.equal(await page.locator('#qrBox h3').textContent(), '登录「工作号」');
    await page.evaluate(() => (window.sameDocument = true));

    await program.sim('scan', { account: 'a1' });
    await page.locator('.acc-tab[data-acc="a1"] .dot.on').waitFor();
    await waitTabLine(page, 'a1', PHONES.a1);
    await page.locator('#qrBox').waitFor({ state: 'hidden' });
    assert.match(await page.locator('#accBar').textContent(), new RegExp(`已连接.*（${PHONES.a1}）`));
    assert.equal(await page.evaluate(() => window.sameDocument), true);
    await waitFor(() => page.evaluate(() => state.groups.length > 0), 'the group list after connecting');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('changes only the tab of the account a push is about', async () => {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' } });
    await program.waitState('a3', (s) => s.state === 'qr' && s.qr);
    await waitTabLine(page, 'a3', '待扫码登录');
    const bar = await page.locator('#accBar').innerHTML();
    const current = await page.locator('.acc-tab[data-acc="a1"]').innerHTML();

    await program.sim('scan', { account: 'a3' });
    await waitTabLine(page, 'a3', PHONES.a3);
    assert.equal(await page.locator('.acc-tab[data-acc="a3"] .dot.on').count(), 1);
    assert.equal(await page.locator('#accBar').innerHTML(), bar);
    assert.equal(await page.locator('.acc-tab[data-acc="a1"]').innerHTML(), current);
    assert.equal(await page.evaluate(() => state.cur), 'a1');
    await page.context().close();
  });

  it('pairs by phone number while pushes keep the typed number', async () => {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a2' } });
    await program.waitState('a2', (s) => s.state === 'qr' && s.qr);
    const phone = page.locator('#pairPhone');
    await phone.fill(PHONES.a2);
    const img = page.locator('#qrBox .qr-img img');
    await img.waitFor();
    const firstSrc = await img.getAttribute('src');
    // A settings change publishes the account's status again.
    await program.api('PUT', '/api/a/a2/settings', { autoReplyCooldown: 7 });
    await waitFor(async () => (await img.getAttribute('src')) !== firstSrc, 'the QR image to reload');
    assert.equal(await phone.inputValue(), PHONES.a2);

    await page.locator('#pairBtn').click();
    const code = await page.locator('#pairLine .pair-code').textContent();
    assert.match(code, /^[A-Z0-9]{4}-[A-Z0-9]{4}$/);
    assert.match(await page.locator('#pairLine').textContent(), /^配对码：.*（手机上选“改用手机号关联”后输入）$/);
    await program.sim('pair', { phone: PHONES.a2, code });
    await page.locator('#qrBox').waitFor({ state: 'hidden' });
    await waitTabLine(page, 'a2', PHONES.a2);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('shows a busy chip while an announcement task runs', async () => {
    await program.link('a1');
    const groups = await waitFor(async () => {
      const list = await program.api('GET', '/api/a/a1/groups');
      return list.length >= 2 && list;
    }, 'the groups of a1');
    const ids = groups.slice(0, 2).map((g) => g.group_id);
    await program.api('PUT', '/api/a/a1/settings', { managedGroups: ids });
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' } });
    await page.locator('.acc-tab.on[data-acc="a1"]').waitFor();
    assert.equal(await page.locator('#accBar .chip.busy').count(), 0);
    await program.api('POST', '/api/a/a1/broadcast', { message: '今晚八点开播', groups: ids });
    await page.locator('#accBar .chip.busy').waitFor();
    assert.match(await page.locator('#accBar .chip.busy').textContent(), /^群通知发送中 [0-2]\/2$/);
    await program.api('POST', '/api/a/a1/broadcast/cancel', {});
    await page.locator('#accBar .chip.busy').waitFor({ state: 'detached' });
    assert.equal(await page.locator('#accBar .chip:nth-child(3)').textContent(), '托管群 2');
    await page.context().close();
  });

  const faults = [
    {
      id: 'a4',
      fault: { kind: 'ban', code: 101, minutes: 60 },
      settles: 'banned',
      heading: '账号被 WhatsApp 限制',
      line: '被限制',
      note: /^WhatsApp 临时限制了这个号：/,
    },
    {
      id: 'a5',
      fault: { kind: 'logout' },
      // Signed out, then a new pairing starts on its own.
      passes: '已退出，需重新扫码',
      settles: 'qr',
      heading: '登录「观察号」',
      line: '待扫码登录',
      note: null,
    },
  ];
  for (const f of faults) {
    it(`shows the fault “${f.fault.kind}” in the sign-in box and the tab`, async () => {
      await program.link(f.id);
      const page = await openPanel(browser, program, { storage: { curAccount: f.id } });
      try {
        await page.locator(`.acc-tab.on[data-acc="${f.id}"] .dot.on`).waitFor();
        assert.equal(await page.locator('#qrBox').isVisible(), false);
        await page.evaluate((id) => {
          window.tabLines = [];
          new MutationObserver(() => {
            const line = document.querySelector(`.acc-tab[data-acc="${id}"] .acc-line`).textContent;
            if (window.tabLines.at(-1) !== line) window.tabLines.push(line);
          }).observe(document.querySelector('#accTabs'), { childList: true });
        }, f.id);
        await program.sim('fault', { account: f.id, ...f.fault });
        await waitFor(
          () => page.evaluate(([id, wanted]) => state.accounts[id].state === wanted, [f.id, f.settles]),
          `the page to learn of state ${f.settles}`
        );
        assert.equal(await tabLine(page, f.id), f.line);
        if (f.passes) assert.ok((await page.evaluate(() => window.tabLines)).includes(f.passes));
        assert.equal(await page.locator('#qrBox').isVisible(), true);
        assert.equal(await page.locator('#qrBox h3').textContent(), f.heading);
        assert.equal(await page.locator(`.acc-tab[data-acc="${f.id}"] .dot.on`).count(), 0);
        assert.equal(await page.locator('#accBar .chip.bad').textContent(), f.line);
        if (f.note) assert.match(await page.locator('#qrBox p.bad-text').textContent(), f.note);
        assert.deepEqual(page.errors, []);
      } finally {
        await page.context().close();
      }
    });
  }
});
