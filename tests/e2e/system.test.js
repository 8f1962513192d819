'use strict';
// The system view against the real program: the account editor and its save
// with a real restart, autostart under the test's own config folder, the alert,
// copying settings, the AI card's key handling, backup and restore.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { Program, launchBrowser, openPanel, nextDialog, toastText, waitFor, waitView, screenshot } = require('./harness');

const KEY = 'sk-e2e-secret-key-7Q4Z';

describe('system view', () => {
  let program;
  let browser;

  before(async () => {
    browser = await launchBrowser();
    program = await Program.start({
      accounts: [
        { id: 'a1', name: '工作号' },
        { id: 'a2', name: '副号' },
      ],
    });
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  async function open(opts = {}) {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' }, ...opts });
    await page.locator('.nav-btn[data-tab="system"]').click();
    await waitView(page, 'system');
    await waitFor(async () => (await page.locator('#sysAccRows input').count()) === 2, 'the account rows');
    await waitFor(async () => (await page.locator('#aiKeyLine').textContent()) !== '', 'the AI settings');
    return page;
  }

  const rowNames = (page) => page.locator('#sysAccRows input').evaluateAll((els) => els.map((e) => e.value));

  it('caps the editor at 10 rows and asks only before deleting a saved row', async () => {
    const page = await open();
    for (let i = 0; i < 8; i++) await page.locator('#sysAccAdd').click();
    assert.equal((await rowNames(page)).length, 10);
    await page.locator('#sysAccAdd').click();
    assert.equal(await toastText(page, '最多 10 个账号'), 'toast bad');
    assert.equal((await rowNames(page)).length, 10);
    let asked = 0;
    page.on('dialog', () => {
      asked += 1;
    });
    await page.locator('#sysAccRows [data-del="9"]').click();
    assert.equal((await rowNames(page)).length, 9);
    assert.equal(asked, 0, 'a new row goes without asking');
    page.removeAllListeners('dialog');
    const question = nextDialog(page, false);
    await page.locator('#sysAccRows [data-del="1"]').click();
    assert.equal(await question, '删除“副号”？它的设置数据会保留在电脑上，需要的话请先备份。');
    assert.equal((await rowNames(page)).length, 9, 'declined: the row stays');
    await page.context().close();
  });

  it('keeps the editor and the running program when the list cannot be saved', async () => {
    const page = await open();
    await page.locator('#sysAccAdd').click();
    await page.locator('#sysAccRows input').nth(2).fill('存不上');
    // A folder in the file's place makes the save fail, even for root.
    const config = path.join(program.dir, 'config.json');
    fs.renameSync(config, `${config}.kept`);
    fs.mkdirSync(config);
    fs.writeFileSync(path.join(config, 'in-the-way'), '');
    try {
      await page.locator('#sysAccSave').click();
      await waitFor(async () => (await page.locator('#toast').textContent()).startsWith('保存失败：'), 'the save error');
      assert.equal(await page.locator('#toast').getAttribute('class'), 'toast bad');
      assert.equal(await page.locator('#restartMask').isHidden(), true);
      assert.deepEqual(await rowNames(page), ['工作号', '副号', '存不上']);
      assert.equal(await page.locator('#sysAccSave').isDisabled(), false);
      assert.ok(await program.status('a1'), 'the program still answers');
    } finally {
      fs.rmSync(config, { recursive: true });
      fs.renameSync(`${config}.kept`, config);
    }
    await page.context().close();
  });

  it('switches autostart, writing the entry under the config folder', async () => {
    const page = await open();
    const entry = path.join(program.dir, 'config', 'autostart', 'brasswick.desktop');
    assert.equal(await page.locator('#sysAutostart').isChecked(), false);
    await page.locator('#sysAutostart').click();
    await toastText(page, '已设为开机自动启动');
    assert.match(fs.readFileSync(entry, 'utf8'), /--background/);
    assert.match(await page.locator('#sysAppLine').textContent(), /^版本 1\.0 · 数据保存在 .+/);
    await page.locator('#sysAutostart').click();
    await toastText(page, '已取消开机自动启动');
    assert.equal(fs.existsSync(entry), false);
    await page.context().close();
  });

  it('saves the alert only with a number to alert', async () => {
    const page = await open();
    await page.locator('#sysAlertOn').check();
    await page.locator('#sysAlertQQ').fill('');
    await page.locator('#sysAlertSave').click();
    await toastText(page, '请填写接收提醒的手机号');
    await page.locator('#sysAlertQQ').fill('8613800138000');
    await page.locator('#sysAlertDelay').fill('0');
    await page.locator('#sysAlertSave').click();
    await toastText(page, '掉线提醒已保存');
    assert.deepEqual(await program.api('GET', '/api/global'), { enabled: true, delayMin: 1, notifyQQ: 8613800138000 });
    assert.equal(await page.locator('#sysAlertDelay').inputValue(), '1');
    await page.context().close();
  });

  it('copies the chosen parts to the other account', async () => {
    await program.api('PUT', '/api/a/a1/settings', { rules: [{ id: '', enabled: true, type: 'reply', match: 'contains', keyword: '价格', reply: '请私聊', recall: true, muteSeconds: 600, groups: [] }] });
    const page = await open();
    await page.locator('#sysCopy').click();
    await toastText(page, '请选择要复制的内容和目标账号');
    await page.locator('input[name="copyTarget"][value="a2"]').check();
    const question = nextDialog(page);
    await page.locator('#sysCopy').click();
    assert.equal(await question, '把“工作号”的设置复制到 1 个账号？会覆盖它们的对应设置。');
    await toastText(page, '已复制到：副号');
    const copied = await program.api('GET', '/api/a/a2/settings');
    assert.deepEqual(copied.rules.map((r) => r.keyword), ['价格']);
    await page.context().close();
  });

  it('keeps the stored AI key when saved with an empty field and shows only its tail', async () => {
    await program.api('PUT', '/api/ai', { baseURL: 'https://ai.example.invalid/v1', apiKey: KEY, model: 'm1', maxLen: 300 });
    const page = await open();
    const bodies = [];
    page.on('response', async (res) => {
      if (res.url().includes('/api/')) bodies.push(await res.text().catch(() => ''));
    });
    const tail = (await program.api('GET', '/api/ai')).keyTail;
    assert.ok(tail && KEY.endsWith(tail) && tail.length < KEY.length);
    assert.equal(await page.locator('#aiKeyLine').textContent(), `已保存密钥（尾号 ${tail}）`);
    assert.equal(await page.locator('#aiKey').inputValue(), '');
    assert.equal(await page.locator('#aiKey').getAttribute('placeholder'), '已保存，不改请留空');
    await page.locator('#aiModel').fill('m2');
    await page.locator('#aiSave').click();
    await toastText(page, 'AI 设置已保存');
    const ai = await program.api('GET', '/api/ai');
    assert.equal(ai.hasKey, true);
    assert.equal(ai.keyTail, tail);
    assert.equal(ai.model, 'm2');
    assert.equal(await page.locator('#aiKeyLine').textContent(), `已保存密钥（尾号 ${tail}）`);
    assert.ok(!(await page.content()).includes(KEY));
    assert.ok(bodies.every((b) => !b.includes(KEY)), 'the key never reaches the page');
    await page.context().close();
  });

  it('says so in red when the saved key cannot be read on this computer', async () => {
    const note = '已保存的 AI 密钥无法在本机解密，请重新输入';
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' } });
    // What the server answers when the key was sealed for another computer.
    await page.route('**/api/ai', (route) =>
      route.request().method() === 'GET'
        ? route.fulfill({ json: { baseURL: 'https://ai.example.invalid/v1', model: 'm1', persona: '', maxLen: 300, hasKey: false, keyUnreadable: true, keyNote: note } })
        : route.fallback()
    );
    await page.locator('.nav-btn[data-tab="system"]').click();
    await waitView(page, 'system');
    await waitFor(async () => (await page.locator('#aiKeyLine').textContent()) === note, 'the note');
    assert.match(await page.locator('#aiKeyLine').getAttribute('class'), /bad-text/);
    await page.context().close();
  });

  it('tests the AI settings through the server, which alone holds the key', async () => {
    // An OpenAI-style service on this machine that answers every chat request.
    const seen = [];
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    const reply = '大家早上好！新的一天从一杯热茶开始，愿各位今天心情愉快、工作顺利，有任何问题都可以在群里随时交流，我们一起加油吧！';
    const ai = http.createServer((req, res) => {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', async () => {
        seen.push({ url: req.url, auth: req.headers.authorization, body });
        await held;
        res.setHeader('Content-Type', 'application/json');
        res.end(JSON.stringify({ choices: [{ message: { content: reply } }] }));
      });
    });
    await new Promise((resolve) => ai.listen(0, '127.0.0.1', resolve));
    try {
      const page = await open();
      await page.locator('#aiBase').fill(`http://127.0.0.1:${ai.address().port}/v1`);
      await page.locator('#aiKey').fill('sk-typed-key-0042');
      await page.locator('#aiModel').fill('m3');
      await page.locator('#aiTest').click();
      await waitFor(() => seen.length === 1, 'the request to the AI service');
      assert.equal(await page.locator('#aiTest').isDisabled(), true);
      await page.locator('#aiTest').dispatchEvent('click');
      release();
      await toastText(page, '连接正常：' + Array.from(reply).slice(0, 60).join(''));
      assert.equal(seen.length, 1, 'no second test while one runs');
      assert.equal(seen[0].url, '/v1/chat/completions');
      assert.equal(seen[0].auth, 'Bearer sk-typed-key-0042');
      assert.match(seen[0].body, /写一句简短的群聊早安问候/);
      assert.equal(await page.locator('#aiKey').inputValue(), '');
      assert.equal(await page.locator('#aiKeyLine').textContent(), '已保存密钥（尾号 ' + (await program.api('GET', '/api/ai')).keyTail + '）');
      await page.context().close();
    } finally {
      ai.close();
    }
  });

  it('clears the stored AI key after asking', async () => {
    const page = await open();
    assert.match(await page.locator('#aiKeyLine').textContent(), /^已保存密钥/);
    const question = nextDialog(page);
    await page.locator('#aiClear').click();
    assert.equal(await question, '清除已保存的 AI 密钥？AI 写作和 AI 定时群发将无法使用。');
    await toastText(page, '密钥已清除');
    assert.equal(await page.locator('#aiKeyLine').textContent(), '未设置密钥');
    assert.equal((await program.api('GET', '/api/ai')).hasKey, false);
    await page.context().close();
  });

  it('signs the current account out after asking', async () => {
    const page = await open();
    const question = nextDialog(page);
    await page.locator('#sysUnlink').click();
    assert.equal(await question, '让「工作号」退出 WhatsApp 登录？之后需要重新扫码。设置和统计数据会保留。');
    await toastText(page, '已退出登录，请稍等，页面顶部会出现新的二维码');
    assert.ok(page.requests.some((u) => u.endsWith('/api/a/a1/unlink')));
    await page.context().close();
  });

  it('restores a downloaded backup, naming configured accounts and listing unknown ids', async () => {
    const page = await open();
    const download = page.waitForEvent('download');
    await page.locator('#sysBackup').click();
    const file = await (await download).path();
    const backup = JSON.parse(fs.readFileSync(file, 'utf8'));
    assert.deepEqual(Object.keys(backup.accounts).sort(), ['a1', 'a2']);
    backup.accounts.zz9 = backup.accounts.a2;
    const edited = path.join(program.dir, 'edited-backup.json');
    fs.writeFileSync(edited, JSON.stringify(backup));
    const question = nextDialog(page);
    await page.locator('#sysRestoreFile').setInputFiles(edited);
    assert.equal(await question, '用这个备份覆盖当前所有账号的设置和黑名单？');
    await waitFor(async () => (await page.locator('#toast').textContent()).startsWith('已恢复：'), 'the restore');
    const [restored, skipped] = (await page.locator('#toast').textContent()).slice('已恢复：'.length).split('；跳过不存在的账号：');
    assert.deepEqual(restored.split('、').sort(), ['副号', '工作号'].sort());
    assert.equal(skipped, 'zz9');
    assert.equal(await page.locator('#sysRestoreFile').inputValue(), '', 'the chooser is reset');

    const bad = path.join(program.dir, 'bad-backup.json');
    fs.writeFileSync(bad, '{"version": 7}');
    const again = nextDialog(page);
    await page.locator('#sysRestoreFile').setInputFiles(bad);
    await again;
    assert.equal(await toastText(page, '不是有效的备份文件'), 'toast bad');
    await page.context().close();
  });

  it('looks right on a phone-sized window and in English', async () => {
    const page = await open({ viewport: { width: 390, height: 844 } });
    await page.locator('#sysAccRows').scrollIntoViewIfNeeded();
    await screenshot(page, 'system-390');
    await page.setViewportSize({ width: 1440, height: 900 });
    await screenshot(page, 'system-1440');
    await page.locator('#sysBackup').scrollIntoViewIfNeeded();
    await screenshot(page, 'system-lower-1440');
    await page.evaluate(() => window.I18N.setLang('en'));
    await waitFor(async () => (await page.locator('#sysAccSave').textContent()) === 'Save and restart', 'English');
    await screenshot(page, 'system-en-1440');
    assert.deepEqual(await page.evaluate(() => window.I18N.missing), []);
    await page.context().close();
  });

  // Last: the program that answers afterwards is the restarted one.
  it('saves a new account, restarts the program and comes back signed in', async () => {
    const page = await open();
    await page.locator('#sysAccAdd').click();
    await page.locator('#sysAccRows input').nth(2).fill('新号');
    await page.locator('#sysAccSave').click();
    await page.locator('#restartMask').waitFor({ state: 'visible' });
    await page.waitForURL(program.url, { timeout: 60000 });
    await page.locator('#app').waitFor({ state: 'visible', timeout: 60000 });
    await waitFor(async () => (await page.locator('#accTabs .acc-tab').count()) === 3, 'the new tab', 60000);
    assert.equal(await page.locator('#accTabs .acc-tab').nth(2).locator('b').textContent(), '新号');
    assert.ok(page.requests.some((u) => u.includes('/go?k=')), 'came back through the key');
    const config = JSON.parse(fs.readFileSync(path.join(program.dir, 'config.json'), 'utf8'));
    assert.deepEqual(config.accounts.map((a) => a.name), ['工作号', '副号', '新号']);
    assert.match(config.accounts[2].id, /^a[A-Za-z0-9_-]{6}$/);
    await page.context().close();
  });
});
