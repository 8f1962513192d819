'use strict';
// The panel's frame in the browser: sign-in and sessions, the current account,
// safety of shown values, the settings save order, image insertion, language.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Program, launchBrowser, openPanel, signIn, toastText, waitFor, waitView } = require('./harness');

const HOSTILE = '<img src=x onerror="window.pwned=1">';

describe('panel shell', () => {
  let program;
  let browser;

  before(async () => {
    browser = await launchBrowser();
    program = await Program.start({
      accounts: [
        { id: 'a1', name: '工作号' },
        { id: 'a2', name: HOSTILE },
      ],
    });
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  it('signs in, keeps the session over a reload, signs out', async () => {
    const page = await openPanel(browser, program, { signIn: false });
    await page.locator('#login').waitFor({ state: 'visible' });
    await page.locator('#loginPassword').fill('not the password');
    await page.locator('#loginSubmit').click();
    assert.equal(await page.locator('#loginSubmit').isDisabled(), true, 'button disabled while pending');
    await waitFor(async () => (await page.locator('#loginErr').textContent()) === '密码错误', 'the wrong-password line');
    assert.equal(await page.locator('#loginSubmit').isDisabled(), false);
    assert.equal(await page.locator('#app').isVisible(), false);

    await signIn(page, program.password);
    assert.equal(await page.locator('#loginErr').textContent(), '');
    assert.equal(await page.locator('#loginPassword').inputValue(), '');
    await page.reload();
    await page.locator('#app').waitFor({ state: 'visible' });

    await page.locator('#logoutBtn').click();
    await page.locator('#login').waitFor({ state: 'visible' });
    await page.reload();
    await page.locator('#login').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#app').isVisible(), false);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('returns to sign-in on the next click once the server ended the session', async () => {
    const page = await openPanel(browser, program);
    // The overview's own loads would meet the ended session first.
    await page.locator('#tab-overview .acc-cards').waitFor();
    const [cookie] = await page.context().cookies();
    const res = await program.fetch('POST', '/api/logout', {}, { Authorization: '', Cookie: `sid=${cookie.value}` });
    assert.equal(res.status, 200);
    await page.locator('.acc-tab[data-acc="a2"]').click();
    await page.locator('#login').waitFor({ state: 'visible' });
    await page.context().close();
  });

  it('shows markup in account names as text and talks only to its own server', async () => {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a2' } });
    const tab = page.locator('.acc-tab[data-acc="a2"]');
    await tab.waitFor();
    assert.equal(await tab.locator('b').textContent(), HOSTILE);
    assert.equal(await tab.locator('.avatar').textContent(), '<');
    await waitFor(() => page.locator('#qrBox h3').isVisible(), 'the sign-in box');
    assert.equal(await page.locator('#qrBox h3').textContent(), `登录「${HOSTILE}」`);
    assert.equal(await page.locator('#app img[src="x"]').count(), 0);
    await page.evaluate(() => toast('<b>粗体</b>', true));
    assert.match(await toastText(page, '<b>粗体</b>'), /bad/);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    const foreign = page.requests.filter((u) => !u.startsWith(program.origin + '/'));
    assert.deepEqual(foreign, []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('falls back to the first account when the stored one is gone', async () => {
    const page = await openPanel(browser, program, { storage: { curAccount: 'removed' } });
    await page.locator('.acc-tab.on[data-acc="a1"]').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('curAccount')), 'a1');
    assert.equal(await page.evaluate(() => state.cur), 'a1');
    await page.context().close();
  });

  it('sends two quick settings saves in the order they were made', async () => {
    const page = await openPanel(browser, program);
    await page.locator('.acc-tab.on').waitFor();
    let first = true;
    const seen = [];
    // The first save is held back; a save that did not wait for it would overtake it.
    await page.route('**/api/a/a1/settings', async (route) => {
      if (route.request().method() !== 'PUT') return route.continue();
      seen.push(JSON.parse(route.request().postData()).autoReplyCooldown);
      if (first) {
        first = false;
        await new Promise((resolve) => setTimeout(resolve, 600));
      }
      return route.continue();
    });
    const answers = await page.evaluate(async () => {
      const one = saveSettings({ autoReplyCooldown: 11 });
      const two = saveSettings({ autoReplyCooldown: 22 }, '规则已保存');
      return [(await one).autoReplyCooldown, (await two).autoReplyCooldown];
    });
    assert.deepEqual(answers, [11, 22]);
    assert.deepEqual(seen, [11, 22]);
    assert.equal((await program.api('GET', '/api/a/a1/settings')).autoReplyCooldown, 22);
    assert.equal(await page.evaluate(() => state.settings.autoReplyCooldown), 22);
    await page.context().close();
  });

  it('saves to the account current at the call, and keeps the answer from another account', async () => {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' } });
    await page.locator('.acc-tab.on[data-acc="a1"]').waitFor();
    await program.api('PUT', '/api/a/a2/settings', { autoReplyCooldown: 5 });
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route('**/api/a/a1/settings', async (route) => {
      if (route.request().method() === 'PUT') await held;
      return route.continue();
    });
    await page.evaluate(() => {
      window.pendingSave = saveSettings({ autoReplyCooldown: 33 }, '规则已保存');
    });
    await page.locator('.acc-tab[data-acc="a2"]').click();
    await waitFor(() => page.evaluate(() => state.cur === 'a2' && state.settings?.autoReplyCooldown === 5), 'the switch to a2');
    release();
    const answer = await page.evaluate(() => window.pendingSave);
    assert.equal(answer.autoReplyCooldown, 33);
    assert.equal((await program.api('GET', '/api/a/a1/settings')).autoReplyCooldown, 33);
    assert.equal(await page.evaluate(() => state.settings.autoReplyCooldown), 5);
    assert.notEqual(await page.locator('#toast').textContent(), '规则已保存');
    await page.context().close();
  });

  it('escapes, splits and reads values as the views need them', async () => {
    const page = await openPanel(browser, program);
    const cases = [
      ['esc', [`<a href="x">'&'</a>`], '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;'],
      ['esc', [null], ''],
      ['esc', [0], '0'],
      ['lines', ['  a \r\n\n b\n   \n'], ['a', 'b']],
      ['lines', [undefined], []],
      [
        'phoneEntries',
        ['8613800138001, 8613800138002，3;4；5\n6 x7 -8 0 1.5 3'],
        { list: [8613800138001, 8613800138002, 3, 4, 5, 6], bad: ['x7', '-8', '0', '1.5'] },
      ],
      ['phoneEntries', ['+86 138 0013 8001\n+8613800138002 138-0013-8003'], { list: [8613800138001, 8613800138002, 13800138003], bad: [] }],
      // Past 2^53 a number would be rounded into somebody else's.
      ['phoneEntries', ['9007199254740993 9007199254740991'], { list: [9007199254740991], bad: ['9007199254740993'] }],
      ['fmtTime', [0], '-'],
      ['fmtTime', [undefined], '-'],
      ['fmtTime', [1767225600], '2026/01/01 08:00:00'],
      ['A', ['/settings'], '/api/a/a1/settings'],
    ];
    await page.locator('.acc-tab.on[data-acc="a1"]').waitFor();
    for (const [fn, args, want] of cases) {
      assert.deepEqual(await page.evaluate(([f, a]) => window[f](...a), [fn, args]), want, `${fn}(${args})`);
    }
    const numbers = [
      ['', 0],
      ['  ', 0],
      ['12', 12],
      ['1.5', 1.5],
      ['abc', 0],
    ];
    for (const [value, want] of numbers) {
      const got = await page.evaluate((v) => {
        const input = document.createElement('input');
        input.value = v;
        return num(input);
      }, value);
      assert.equal(got, want, `num(${JSON.stringify(value)})`);
    }
    await page.context().close();
  });

  it('loads every rule of the style sheet where it was written', async () => {
    // The sheet nests nothing but rules inside @media (or @supports) blocks. A
    // lost closing brace does not make the browser drop the rest: every rule
    // after it is taken as nested in the one left open and applies only there.
    const page = await openPanel(browser, program, { signIn: false });
    const misplaced = await page.evaluate(() => {
      const out = [];
      const nested = (rule) => Array.from(rule.cssRules || []).filter((r) => r instanceof CSSStyleRule || r instanceof CSSGroupingRule);
      for (const rule of document.styleSheets[0].cssRules) {
        const inside = rule instanceof CSSConditionRule ? Array.from(rule.cssRules) : [rule];
        for (const r of inside) {
          if (r instanceof CSSConditionRule || nested(r).length) out.push(r.cssText.slice(0, 60));
        }
      }
      return out;
    });
    assert.deepEqual(misplaced, []);
    assert.ok(await page.evaluate(() => document.styleSheets[0].cssRules.length > 100));
    await page.context().close();
  });

  it('applies the theme before the first paint and toggles it', async () => {
    const cases = [
      { stored: 'dark', system: 'light', first: 'dark' },
      { stored: 'light', system: 'dark', first: 'light' },
      { stored: null, system: 'dark', first: 'dark' },
      { stored: 'bogus', system: 'light', first: 'light' },
    ];
    for (const c of cases) {
      const page = await openPanel(browser, program, {
        colorScheme: c.system,
        storage: c.stored ? { theme: c.stored } : {},
        signIn: false,
        init: () => {
          new MutationObserver(() => {
            window.themeSetBeforeBody ??= !document.body;
          }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-theme'] });
        },
      });
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), c.first, JSON.stringify(c));
      assert.equal(await page.evaluate(() => window.themeSetBeforeBody), true);
      await page.locator('#login [data-theme-toggle]').click();
      const flipped = c.first === 'dark' ? 'light' : 'dark';
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), flipped);
      assert.equal(await page.evaluate(() => localStorage.getItem('theme')), flipped);
      await page.context().close();
    }
  });

  it('opens the view a data-go element names', async () => {
    const page = await openPanel(browser, program);
    await page.evaluate(() => {
      const link = document.createElement('a');
      link.id = 'goSystem';
      link.textContent = '系统';
      link.setAttribute('data-go', 'system');
      // Outside the views: the overview redraws its own section when its data is in.
      document.querySelector('.content').append(link);
    });
    await page.locator('#goSystem').click();
    await waitView(page, 'system');
    assert.equal(await page.locator('#pageTitle').textContent(), '系统');
    assert.equal(await page.locator('.nav-btn.on').getAttribute('data-tab'), 'system');

    // Read far down the system view, then open another (both taller than the
    // window): it starts at its top.
    await page.evaluate(() => {
      document.querySelector('.content').style.minHeight = '4000px';
      window.scrollTo(0, 1500);
    });
    assert.ok((await page.evaluate(() => window.scrollY)) > 0);
    await page.locator('.nav-btn[data-tab="stats"]').click();
    await waitView(page, 'stats');
    assert.equal(await page.evaluate(() => window.scrollY), 0);
    await page.context().close();
  });

  it('shows the restart notice readably in both themes', async () => {
    // The contrast of white text over the veil laid on the page's background.
    const contrast = () => {
      const mask = document.querySelector('#restartMask');
      mask.hidden = false;
      const parse = (c) => c.match(/[\d.]+/g).map(Number);
      const [vr, vg, vb, va = 1] = parse(getComputedStyle(mask).backgroundColor);
      const [pr, pg, pb] = parse(getComputedStyle(document.body).backgroundColor);
      const mix = [vr * va + pr * (1 - va), vg * va + pg * (1 - va), vb * va + pb * (1 - va)];
      const lum = (rgb) => {
        const [r, g, b] = rgb.map((v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
      };
      const text = lum(parse(getComputedStyle(mask).color));
      mask.hidden = true;
      return (Math.max(text, lum(mix)) + 0.05) / (Math.min(text, lum(mix)) + 0.05);
    };
    for (const colorScheme of ['light', 'dark']) {
      const page = await openPanel(browser, program, { colorScheme, storage: { theme: colorScheme } });
      assert.ok((await page.evaluate(contrast)) >= 4.5, colorScheme);
      await page.context().close();
    }
  });

  it('inserts images as CQ codes', async () => {
    const page = await openPanel(browser, program);
    await page.evaluate(() => {
      const area = document.createElement('textarea');
      area.id = 'draft';
      area.addEventListener('input', () => (area.dataset.inputs = String(Number(area.dataset.inputs || 0) + 1)));
      const button = document.createElement('button');
      button.id = 'img';
      button.setAttribute('data-img', '#draft');
      document.querySelector('.content').append(area, button);
    });
    const cases = [
      { typed: '"D:\\图片\\a.png"', before: '', want: '[CQ:image,file=file:///D:/图片/a.png]' },
      { typed: '  c:/x/y.jpg ', before: 'hi', want: 'hi[CQ:image,file=file:///c:/x/y.jpg]' },
      { typed: 'https://h.example/a,b[1].png?x=1&y=2', before: '', want: '[CQ:image,file=https://h.example/a&#44;b&#91;1&#93;.png?x=1&amp;y=2]' },
      { typed: '   ', before: 'keep', want: 'keep', inputs: 0 },
    ];
    for (const c of cases) {
      await page.evaluate((before) => {
        const area = document.querySelector('#draft');
        area.value = before;
        area.dataset.inputs = '0';
      }, c.before);
      await page.locator('#img').click();
      await page.locator('#askText').waitFor({ state: 'visible' });
      assert.equal(await page.evaluate(() => document.activeElement.id), 'askText');
      await page.locator('#askText').fill(c.typed);
      await page.locator('#askOk').click();
      await waitFor(async () => (await page.locator('#draft').inputValue()) === c.want, `draft ${c.want}`);
      assert.equal(await page.locator('#draft').getAttribute('data-inputs'), String(c.inputs ?? 1), c.typed);
    }
    await page.locator('#img').click();
    await page.locator('#askText').fill('https://h.example/b.png');
    await page.keyboard.press('Escape');
    await page.locator('#askMask').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('#draft').inputValue(), 'keep');
    await page.context().close();
  });
});

describe('panel without accounts', () => {
  let program;
  let browser;

  before(async () => {
    browser = await launchBrowser();
    program = await Program.start({ accounts: [] });
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  it('sends account views to the system view with a notice', async () => {
    const page = await openPanel(browser, program);
    const views = [
      { nav: 'groups', shown: 'system', toast: true },
      { nav: 'broadcast', shown: 'system', toast: true },
      { nav: 'blacklist', shown: 'blacklist', toast: false },
      { nav: 'overview', shown: 'overview', toast: false },
    ];
    for (const v of views) {
      await page.evaluate(() => (document.querySelector('#toast').hidden = true));
      await page.locator(`.nav-btn[data-tab="${v.nav}"]`).click();
      await waitView(page, v.shown);
      assert.equal(await page.locator('.view:not([hidden])').count(), 1);
      assert.equal(await page.locator('#toast').isVisible(), v.toast, v.nav);
      if (v.toast) assert.match(await toastText(page, '还没有 WhatsApp 账号，先在“系统”页添加'), /bad/);
    }
    assert.equal(await page.locator('#accTabs .acc-tab').count(), 0);
    assert.equal(await page.locator('#qrBox').isVisible(), false);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('panel of a stopped program', () => {
  let program;
  let browser;

  before(async () => {
    browser = await launchBrowser();
    program = await Program.start({ accounts: [{ id: 'a1', name: '工作号' }, { id: 'a2', name: '客服号' }] });
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  it('says so once per action, not once per reconnection of the stream', async () => {
    const page = await openPanel(browser, program);
    await page.locator('.acc-tab.on[data-acc="a1"]').waitFor();
    await page.evaluate(() => {
      window.toasts = [];
      const show = window.toast;
      window.toast = (text, bad) => {
        window.toasts.push(text);
        show(text, bad);
      };
    });
    assert.equal(await page.locator('#offline').isHidden(), true, 'the stream is up');
    await program.stop();
    const probes = () => page.requests.filter((u) => u.endsWith('/api/accounts')).length;
    const before = probes();
    await page.locator('.acc-tab[data-acc="a2"]').click();
    await toastText(page, '连接不上本软件，请确认它正在运行');
    // The stream keeps reconnecting and probing; none of that may speak up.
    await waitFor(() => probes() >= before + 2, 'the stream to probe the stopped program twice');
    assert.deepEqual(await page.evaluate(() => window.toasts), ['连接不上本软件，请确认它正在运行']);
    assert.equal(await page.locator('#app').isVisible(), true);
    // Nothing shown is live any more, and the page says so.
    assert.equal(await page.locator('#offline').textContent(), '与本软件的连接已断开，正在重连…');
    assert.equal(await page.locator('#offline').isVisible(), true);
    const chip = await page.locator('#accBar .chip').first().evaluate((el) => getComputedStyle(el).filter);
    assert.equal(chip, 'grayscale(1)');
    await page.context().close();
  });
});
