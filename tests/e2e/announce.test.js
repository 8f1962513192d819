'use strict';
// The announcement view: live progress of a real broadcast, cancelling in the
// pause, the daily cap, a library picture sent as the attachment, the document
// default by size, and AI writing against a chat-completions server of the test.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { Program, launchBrowser, openPanel, nextDialog, toastText, waitFor, waitView, screenshot, tinyPng } = require('./harness');

// A chat-completions service that answers with `reply` (status, body) and keeps
// the requests it got.
function fakeAI(reply) {
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      server.requests.push({ url: req.url, body: JSON.parse(body || '{}') });
      const [status, answer] = reply();
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(typeof answer === 'string' ? answer : JSON.stringify(answer));
    });
  });
  server.requests = [];
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

describe('announcements', () => {
  let program;
  let browser;
  let groups;

  before(async () => {
    browser = await launchBrowser();
    ({ program, groups } = await Program.startManaging(['读书交流群', '周末羽毛球'], {
      broadcast: { intervalSec: 10, dailyCap: 50 },
    }));
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  async function open(opts = {}) {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' }, ...opts });
    await page.locator('.nav-btn[data-tab="broadcast"]').click();
    await waitView(page, 'broadcast');
    await page.locator('#bcGroups input').first().waitFor();
    return page;
  }

  const results = (page) => page.locator('#bcProgress .bc-result').allTextContents();
  const line = (page) => page.locator('#bcProgress .bc-line').textContent();

  async function sentTexts(since) {
    const log = await program.sim('log' + (since ? `?since=${since}` : ''));
    return log.entries.filter((e) => e.account === 'a1' && e.kind === 'message' && e.text).map((e) => e.text);
  }

  it('names the scheduled task a refusal is about when several share its time', async () => {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' } });
    await page.locator('.nav-btn[data-tab="broadcast"]').click();
    await waitView(page, 'broadcast');
    await page.locator('#schRows').waitFor();
    const before = (await program.api('GET', '/api/a/a1/settings')).schedules;
    for (let i = 0; i < 2; i++) await page.locator('#schAdd').click();
    const rows = page.locator('#schRows .sched');
    const count = await rows.count();
    for (const at of [count - 2, count - 1]) {
      await rows.nth(at).locator('[data-k="type"]').selectOption('notice');
      await rows.nth(at).locator('[data-k="time"]').fill('23:00');
    }
    await rows.nth(count - 2).locator('[data-k="message"]').fill('晚安');
    await page.locator('#schSave').click();
    assert.match(await toastText(page, `第 ${count} 条定时任务：23:00 的定时通知没有填写内容`), /bad/);
    assert.deepEqual(await rows.evaluateAll((all) => all.map((r) => r.classList.contains('refused'))), [...Array(count - 1).fill(false), true]);
    assert.deepEqual((await program.api('GET', '/api/a/a1/settings')).schedules, before, 'nothing saved');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('refuses to start without groups or content, and keeps the draft', async () => {
    const page = await open();
    await page.locator('#bcStart').click();
    assert.match(await toastText(page, '请选择群'), /bad/);
    await page.locator('#bcGroups input').first().check();
    await page.locator('#bcText').fill('   ');
    await page.locator('#bcStart').click();
    assert.match(await toastText(page, '请填写内容'), /bad/);
    assert.equal(await page.locator('#bcGroups input:checked').count(), 1);
    assert.equal(await page.locator('#bcCancel').isDisabled(), true);
    assert.equal(await page.locator('#bcInfo').textContent(), '今日已发 0 / 50 条，每条间隔 10 秒（最少 10 秒）。');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('shows a broadcast to two groups live, then cancels one in the pause', async () => {
    const page = await open();
    await page.locator('#bcAll').click();
    const text = '本周六晚 8 点群内直播 <b>欢迎</b>';
    await page.locator('#bcText').fill(text);
    const asked = nextDialog(page);
    await page.locator('#bcStart').click();
    assert.equal(await asked, '用“工作号”向 2 个群发送这条通知？');
    await toastText(page, '已开始发送');
    await waitFor(async () => (await results(page)).includes('✓ 读书交流群'), 'the first group done');
    assert.match(await line(page), /^发送中：成功 1，失败 0，跳过 0，共 2/);
    assert.equal(await page.locator('#bcStart').isDisabled(), true);
    assert.equal(await page.locator('#bcCancel').isDisabled(), false);
    assert.equal(await page.locator('#bcProgress .bar i').getAttribute('style'), 'width:50%');
    // The ticks survive the redraws that the status pushes cause.
    assert.equal(await page.locator('#bcGroups input:checked').count(), 2);
    await screenshot(page, 'announce-progress-1440');
    await waitFor(async () => (await line(page)) === '已完成：成功 2，失败 0，跳过 0，共 2', 'the finished task');
    assert.deepEqual(await results(page), ['✓ 读书交流群', '✓ 周末羽毛球']);
    assert.equal(await page.locator('#bcText').inputValue(), text);
    assert.equal((await sentTexts()).filter((t) => t === text).length, 2);

    const again = nextDialog(page);
    await page.locator('#bcStart').click();
    await again;
    await waitFor(async () => (await results(page)).length === 1 && !(await page.locator('#bcCancel').isDisabled()), 'the pause after the first group');
    await page.locator('#bcCancel').click();
    await waitFor(async () => (await line(page)) === '已取消：成功 1，失败 0，跳过 0，共 2', 'the cancelled task');
    assert.equal(await page.locator('#bcStart').isDisabled(), false);
    assert.equal(await page.locator('#bcCancel').isDisabled(), true);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('sends a library picture on its own, and skips every group past the daily cap', async () => {
    const upload = await program.fetch('POST', '/api/media', undefined, { 'Content-Type': 'image/png' });
    assert.equal(upload.status, 400);
    const media = await program.upload('image/png', tinyPng());
    const item = await program.api('POST', '/api/library', { title: '活动海报', text: '', media: media.id });
    const page = await open();
    await page.locator('.nav-btn[data-tab="library"]').click();
    await page.locator(`.lib-item[data-id="${item.id}"] [data-use]`).click();
    await waitView(page, 'broadcast');
    await toastText(page, '已填入素材“活动海报”');
    assert.match(await page.locator('#bcAttach').textContent(), /附件：活动海报/);
    assert.equal(await page.locator('#bcAttach img').getAttribute('src'), '/api/file?ref=' + encodeURIComponent(item.media));
    await waitFor(() => page.locator('#bcAttach img').evaluate((img) => img.complete && img.naturalWidth === 2), 'the preview');
    assert.equal(await page.locator('#bcAsFile').isChecked(), false);
    await page.locator('#bcNone').click();
    await page.locator(`#bcGroups input[value="${groups['读书交流群']}"]`).check();
    await page.locator('#bcText').fill('');
    const since = (await program.sim('log')).next;
    const asked = nextDialog(page);
    await page.locator('#bcStart').click();
    assert.equal(await asked, '用“工作号”向 1 个群发送这条通知（含附件）？');
    await waitFor(async () => (await line(page)) === '已完成：成功 1，失败 0，跳过 0，共 1', 'the picture sent');
    assert.equal(await page.locator('#bcAttach').innerHTML(), '');
    const log = await program.sim(`log?since=${since}`);
    assert.ok(log.entries.some((e) => e.account === 'a1' && e.kind === 'message' && e.content === 'image'));

    await page.locator('#bcCap').fill('1');
    await page.locator('#bcLimits').click();
    await toastText(page, '限额已保存');
    await page.locator('#bcText').fill('超过上限的通知');
    const capped = nextDialog(page);
    await page.locator('#bcStart').click();
    await capped;
    await waitFor(async () => (await line(page)) === '已完成：成功 0，失败 0，跳过 1，共 1', 'the skipped group');
    assert.deepEqual(await results(page), ['✗ 读书交流群：已达今日上限']);
    assert.deepEqual(page.errors, []);
    await program.api('PUT', '/api/a/a1/settings', { broadcast: { intervalSec: 10, dailyCap: 50 } });
    await page.context().close();
  });

  it('follows a task started elsewhere, and shows the server refusing an unmanaged group, keeping ticks and text', async () => {
    const page = await open();
    await page.locator('#bcAll').click();
    await page.locator('#bcText').fill('第二条通知');
    const both = [groups['读书交流群'], groups['周末羽毛球']];
    // A task the page did not start (as the scheduler's) blocks a new start and can be cancelled here.
    await program.api('POST', '/api/a/a1/broadcast', { groups: both, message: '已在发送', media: '', asFile: false, title: '' });
    await waitFor(async () => (await page.locator('#bcStart').isDisabled()) && !(await page.locator('#bcCancel').isDisabled()), 'the running task');
    await page.locator('#bcCancel').click();
    await waitFor(async () => /^已取消：/.test(await line(page)), 'the cancelled task');
    assert.equal(await page.locator('#bcStart').isDisabled(), false);
    // The group stops being managed behind the page's back.
    await program.api('PUT', '/api/a/a1/settings', { managedGroups: [groups['读书交流群']] });
    try {
      const asked = nextDialog(page);
      await page.locator('#bcStart').click();
      await asked;
      assert.match(await toastText(page, `只能发送到已托管的群：${groups['周末羽毛球']}`), /bad/);
    } finally {
      await program.api('PUT', '/api/a/a1/settings', { managedGroups: both });
    }
    assert.equal(await page.locator('#bcGroups input:checked').count(), 2);
    assert.equal(await page.locator('#bcText').inputValue(), '第二条通知');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('ticks the document box by default only above 50 MiB, and keeps the attachment on a refused start', async () => {
    const page = await open();
    const cases = [
      [52428800, false],
      [52428801, true],
    ];
    for (const [size, ticked] of cases) {
      await page.evaluate((n) => views.broadcast.setAttach({ id: 'lib/zzzzzzzzzz.mp4', kind: 'video', label: '录屏', info: '', url: '/api/file?ref=x', size: n }), size);
      assert.equal(await page.locator('#bcAsFile').isChecked(), ticked, String(size));
    }
    await page.locator('#bcGroups input').first().check();
    const asked = nextDialog(page);
    await page.locator('#bcStart').click();
    await asked;
    assert.match(await toastText(page, '附件不存在或已过期，请重新截屏 / 录屏'), /bad/);
    assert.match(await page.locator('#bcAttach').textContent(), /附件：录屏/);
    await page.locator('#bcDrop').click();
    assert.equal(await page.locator('#bcAttach').innerHTML(), '');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('writes with AI into the box, and gives the button back when the service fails', async () => {
    let reply = () => [200, { choices: [{ message: { content: '**周六直播**，<i>不见不散</i>' } }] }];
    const ai = await fakeAI(() => reply());
    try {
      await program.api('PUT', '/api/ai', { baseURL: `http://127.0.0.1:${ai.address().port}/v1`, apiKey: 'sk-test-1234', model: 'm1', persona: '', maxLen: 0, clearKey: false });
      const page = await open();
      const button = page.locator('#bcAi');
      await page.locator('#bcText').fill('资料：周六 20:00');
      await button.click();
      assert.equal(await page.locator('#askTitle').textContent(), 'AI 写群通知');
      assert.match(await page.locator('#askHint').textContent(), /^输入框里现有的内容会作为资料/);
      await page.locator('#askText').fill('写一条直播通知');
      await page.locator('#askOk').click();
      await toastText(page, 'AI 已写好，请检查后再发送');
      assert.equal(await page.locator('#bcText').inputValue(), '周六直播，<i>不见不散</i>');
      assert.equal(ai.requests.length, 1);
      assert.equal(ai.requests[0].url, '/v1/chat/completions');
      assert.match(ai.requests[0].body.messages[1].content, /写一条直播通知[\s\S]*资料：周六 20:00/);
      assert.equal(await button.textContent(), '✨ AI 写');

      // A trial draft of an AI scheduled task is only shown.
      await page.locator('#schAdd').click();
      const row = page.locator('#schRows .sched').first();
      await row.locator('[data-k="type"]').selectOption('ai');
      await row.locator('[data-k="message"]').fill('写一条早安问候');
      await row.locator('[data-k="reference"]').fill('今晚 8 点直播');
      const sentBefore = (await program.sim('log')).next;
      await row.locator('[data-try]').click();
      await waitFor(async () => (await page.locator('#askTitle').textContent()) === 'AI 试写结果（仅预览，不会发送）', 'the trial draft');
      assert.equal(await page.locator('#askText').inputValue(), '周六直播，<i>不见不散</i>');
      assert.deepEqual(ai.requests[1].body.messages[1].content, '写作要求：写一条早安问候\n\n已有内容 / 资料（以此为准）：\n今晚 8 点直播\n');
      await page.locator('#askCancel').click();
      assert.equal((await program.sim('log')).next, sentBefore);
      assert.equal(await row.locator('[data-try]').textContent(), '✨ 试写一条');

      let release;
      const held = new Promise((resolve) => (release = resolve));
      await page.route('**/api/ai/write', async (route) => {
        await held;
        await route.continue();
      });
      reply = () => [500, 'boom'];
      await button.click();
      await page.locator('#askText').fill('再写一条');
      await page.locator('#askOk').click();
      await waitFor(async () => (await button.textContent()) === 'AI 写作中…' && (await button.isDisabled()), 'the busy button');
      release();
      assert.match(await toastText(page, 'AI 接口返回 500：boom'), /bad/);
      assert.equal(await button.textContent(), '✨ AI 写');
      assert.equal(await button.isDisabled(), false);
      assert.equal(await page.locator('#bcText').inputValue(), '周六直播，<i>不见不散</i>');
      assert.deepEqual(page.errors, []);
      await page.context().close();
    } finally {
      ai.close();
    }
  });

  // Last: the rate refusal leaves the account's outreach paused for minutes.
  it('saves the send budgets, writing only what differs from the defaults, and shows a broadcast paused by a rate refusal', async () => {
    const page = await open();
    assert.equal(await page.locator('#budGroupHour').inputValue(), '300');
    assert.equal(await page.locator('#budPrivateDay').inputValue(), '100');
    await page.locator('#budPrivateHour').fill('0');
    await page.locator('#budSave').click();
    await toastText(page, '发送额度应在 1 到 100000 条之间');
    await page.locator('#budPrivateHour').fill('30');
    await page.locator('#budSave').click();
    await toastText(page, '发送额度已保存');
    assert.deepEqual((await program.api('GET', '/api/a/a1/settings')).sendBudget, { privatePerHour: 30 });
    assert.equal(await page.locator('#budPrivateHour').inputValue(), '30');

    await program.sim('fault', { account: 'a1', kind: 'rateLimit', count: 1 });
    await page.locator('#bcAll').click();
    await page.locator('#bcText').fill('限流中的通知');
    const asked = nextDialog(page);
    await page.locator('#bcStart').click();
    await asked;
    await waitFor(async () => (await page.locator('#bcProgress .bc-paused').count()) === 1, 'the paused line', 30000);
    assert.match(await page.locator('#bcProgress .bc-paused').textContent(), /^已暂停：WhatsApp 限制了发送频率，群发和提醒暂停到 \d\d:\d\d$/);
    assert.deepEqual(await results(page), ['✗ 读书交流群：WhatsApp 限制了本号的发送频率（rate-overlimit），请稍后再发']);
    await screenshot(page, 'announce-paused');
    await page.locator('#bcCancel').click();
    await waitFor(async () => (await line(page)).startsWith('已取消'), 'the cancelled run');
    assert.equal(await page.locator('#bcProgress .bc-paused').count(), 0);
    assert.deepEqual(page.errors, []);
    await program.api('PUT', '/api/a/a1/settings', { sendBudget: {} });
    await page.context().close();
  });
});
