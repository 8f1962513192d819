'use strict';
// The English rendering: switching there and back, server messages, dictionary
// patterns, the browser's language as the default, and values people typed.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Program, launchBrowser, openPanel, nextDialog, toastText, waitFor, waitView } = require('./harness');

// Every text and translated attribute of the page, in document order (the
// toast aside: it shows whatever was said last).
function pageTexts() {
  const out = [document.title, document.documentElement.lang];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.parentElement?.closest('#toast')) continue;
    if (n.nodeType === 3) {
      out.push(n.nodeValue);
      continue;
    }
    for (const a of ['placeholder', 'title', 'alt', 'aria-label']) {
      if (n.hasAttribute(a)) out.push(`${a}=${n.getAttribute(a)}`);
    }
  }
  return out;
}

describe('English rendering', () => {
  let program;
  let browser;

  before(async () => {
    browser = await launchBrowser();
    // "系统" is also a dictionary key: as an account name it must stay as typed.
    program = await Program.start({
      accounts: [
        { id: 'a1', name: '工作号' },
        { id: 'a2', name: '系统' },
      ],
    });
    await program.link('a1');
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  it('switches to English and back to the exact Chinese page', async () => {
    const page = await openPanel(browser, program, { storage: { lang: 'zh', curAccount: 'a2' } });
    await page.locator('#qrBox h3').waitFor();
    await page.locator('.nav-btn[data-tab="groups"]').click();
    const chinese = await page.evaluate(pageTexts);

    await page.locator('.top-tools [data-lang-btn]').click();
    assert.equal(await page.title(), 'Brasswick Suite');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    const english = [
      ['.nav-btn[data-tab="overview"]', 'Overview'],
      ['.nav-btn[data-tab="remind"]', 'Scheduled DMs'],
      ['#pageTitle', 'Groups'],
      ['#pageSub', 'Switch on “Managed” to enable auto-replies, protection and join approval for this group'],
      ['#logoutBtn', 'Sign out'],
      ['.acc-tab[data-acc="a1"] b', '工作号'],
      ['.acc-tab[data-acc="a2"] b', '系统'],
      ['.top-tools [data-lang-btn]', '中文'],
      ['#loginForm h2', 'Welcome back'],
    ];
    for (const [selector, text] of english) {
      assert.equal((await page.locator(selector).textContent()).trim(), text, selector);
    }
    assert.match(await page.locator('#qrBox h3').textContent(), /^Sign in “.+”$/);
    assert.equal(
      await page.locator('#pairPhone').getAttribute('placeholder'),
      'Or use a pairing code: phone number with country code, e.g. 14155550123'
    );
    assert.equal(await page.locator('[data-theme-toggle]').first().getAttribute('title'), 'Toggle light / dark');

    // A toast written while in English, from a server message.
    await page.evaluate(() => run(() => req('GET', '/api/a/nope/settings')));
    await toastText(page, 'Account not found');
    const typed = await page.evaluate(() => {
      const area = document.createElement('textarea');
      area.value = '概览';
      area.placeholder = '允许的域名，一行一个';
      document.querySelector('#tab-groups').append(area);
      return new Promise((resolve) => setTimeout(() => resolve([area.value, area.placeholder]), 50));
    });
    assert.deepEqual(typed, ['概览', 'Allowed domains, one per line'], 'the value stays, the placeholder is translated');
    await page.evaluate(() => document.querySelector('#tab-groups textarea').remove());

    await page.locator('.top-tools [data-lang-btn]').click();
    assert.deepEqual(await page.evaluate(pageTexts), chinese);
    assert.equal(await page.title(), 'Brasswick');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('translates dictionary texts, patterns and nested values', async () => {
    const page = await openPanel(browser, program, { storage: { lang: 'en' } });
    const cases = [
      ['账号不存在', 'Account not found'],
      ['  密码错误 \n', 'Wrong password'],
      ['最多支持 10 个账号', 'Up to 10 accounts are supported'],
      ['保存失败：账号 id 重复：a1', 'Saving failed: Duplicate account ID: a1'],
      ['保存失败：没有这个词', 'Saving failed: 没有这个词'],
      // Connection notes that carry the engine's own failure.
      ['连接失败：WhatsApp 组件已退出', 'Connection failed: The WhatsApp component exited'],
      ['连接失败：WhatsApp 组件没有运行：exit code 137', 'Connection failed: The WhatsApp component is not running: exit code 137'],
      ['确定对 1 人执行“移出”？', 'Really remove 1 member?'],
      ['确定对 3 人执行“移出”？', 'Really remove 3 members?'],
      ['第 2 条定时任务：23:00 的定时通知没有填写内容', 'Scheduled task 2: The scheduled notice at 23:00 has no content'],
      // The pattern that spells out the most wins over a shorter one that also fits.
      ['移出完成：成功 0，失败 0；自己的号不移出', "Removal done: 0 succeeded, 0 failed; the account's own number is never removed"],
      ['没有这个词', '没有这个词'],
      ['Brasswick', 'Brasswick'],
      ['', ''],
    ];
    for (const [chinese, english] of cases) {
      assert.equal(await page.evaluate((t) => I18N.t(t), chinese), english, chinese);
    }
    assert.ok(await page.evaluate(() => I18N.missing.includes('没有这个词')));

    // Where several patterns fit a text, each pattern still wins for texts made from itself.
    const misread = await page.evaluate(() =>
      Object.entries(I18N_EN)
        .filter(([key]) => /\{\d+\}/.test(key))
        .map(([key, value]) => {
          const fill = (t) => t.replace(/\{(\d+)\}/g, (_, n) => `Q${n}`);
          return [key, I18N.t(fill(key)), fill(value)];
        })
        .filter(([, got, want]) => got !== want)
    );
    assert.deepEqual(misread, []);

    // A key made only of placeholders matches everything and must not recurse.
    const wrapped = await page.evaluate(() => {
      I18N_EN['{0}'] = '«{0}»';
      I18N.rebuild();
      const out = [I18N.t('没有这个词'), I18N.t('账号不存在')];
      delete I18N_EN['{0}'];
      I18N.rebuild();
      return out;
    });
    assert.deepEqual(wrapped, ['«没有这个词»', 'Account not found']);
    await page.context().close();
  });

  it('translates a marked block with its inline markup whole', async () => {
    const page = await openPanel(browser, program, { storage: { lang: 'zh' } });
    const source = '开启后<b>同意所有</b>申请';
    const blocks = await page.evaluate((html) => {
      I18N_EN['开启后<b>同意所有</b>申请'] = 'When on, <b>every</b> request is approved';
      I18N.rebuild();
      const known = document.createElement('p');
      known.setAttribute('data-i18n-html', '');
      known.innerHTML = html;
      const unknown = document.createElement('p');
      unknown.setAttribute('data-i18n-html', '');
      unknown.innerHTML = '没有<b>概览</b>';
      document.querySelector('#tab-overview').append(known, unknown);
      I18N.setLang('en');
      const english = [known.innerHTML, unknown.innerHTML];
      I18N.setLang('zh');
      return { english, chinese: [known.innerHTML, unknown.innerHTML], missing: I18N.missing.slice() };
    }, source);
    // Without an entry the block falls back to its texts one by one.
    assert.deepEqual(blocks.english, ['When on, <b>every</b> request is approved', '没有<b>Overview</b>']);
    assert.deepEqual(blocks.chinese, [source, '没有<b>概览</b>']);
    assert.ok(blocks.missing.includes('U:没有<b>概览</b>'));
    await page.context().close();
  });

  it('translates the native confirm and alert dialogs', async () => {
    const page = await openPanel(browser, program, { storage: { lang: 'en' } });
    const dialogs = [
      { call: 'confirm', accept: true, result: true },
      { call: 'confirm', accept: false, result: false },
      { call: 'alert', accept: true, result: undefined },
    ];
    for (const d of dialogs) {
      const shown = nextDialog(page, d.accept);
      const result = await page.evaluate((fn) => window[fn]('最多支持 10 个账号'), d.call);
      assert.equal(await shown, 'Up to 10 accounts are supported', d.call);
      assert.equal(result, d.result);
    }
    await page.context().close();
  });

  it('starts in the browser language when none is stored', async () => {
    const cases = [
      { locale: 'en-US', lang: 'en', heading: 'Welcome back', title: 'Brasswick Suite' },
      { locale: 'zh-CN', lang: 'zh-CN', heading: '欢迎回来', title: 'Brasswick' },
    ];
    for (const c of cases) {
      const page = await openPanel(browser, program, { locale: c.locale, signIn: false });
      await page.locator('#login').waitFor({ state: 'visible' });
      assert.equal(await page.evaluate(() => document.documentElement.lang), c.lang, c.locale);
      assert.equal(await page.locator('#loginForm h2').textContent(), c.heading);
      assert.equal(await page.title(), c.title);
      assert.equal(await page.evaluate(() => localStorage.getItem('lang')), null);
      await page.context().close();
    }
  });

  it('tells the server the language in force', async () => {
    // The page's first word comes before sign-in and is refused; it is said again after.
    await program.api('PUT', '/api/lang', { lang: 'en' });
    const page = await openPanel(browser, program, { storage: { lang: 'zh' } });
    await waitFor(async () => (await program.api('GET', '/api/lang')).lang === 'zh', 'the server to use Chinese');
    await page.locator('.top-tools [data-lang-btn]').click();
    await waitFor(async () => (await program.api('GET', '/api/lang')).lang === 'en', 'the server to use English');
    await page.evaluate(() => I18N.setLang('zh'));
    await waitFor(async () => (await program.api('GET', '/api/lang')).lang === 'zh', 'the server to use Chinese again');
    await page.context().close();
  });

  it('leaves nothing untranslated on any view in English', async () => {
    const page = await openPanel(browser, program, { storage: { lang: 'en', curAccount: 'a1' } });
    await page.locator('.acc-tab.on[data-acc="a1"]').waitFor();
    const views = await page.locator('.nav-btn').evaluateAll((buttons) => buttons.map((b) => b.dataset.tab));
    const chinesePlaceholders = new Set();
    for (const view of views) {
      await page.locator(`.nav-btn[data-tab="${view}"]`).click();
      await waitView(page, view);
      const left = await page.evaluate(() =>
        [...document.querySelectorAll('[placeholder]')].map((el) => el.placeholder).filter((t) => /[\u4e00-\u9fff]/.test(t))
      );
      for (const text of left) chinesePlaceholders.add(`${view}: ${text}`);
    }
    await page.locator('.acc-tab[data-acc="a2"]').click();
    await page.locator('#qrBox h3').waitFor();
    assert.deepEqual(await page.evaluate(() => I18N.missing), []);
    assert.deepEqual([...chinesePlaceholders], [], 'text boxes keep Chinese placeholders');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
