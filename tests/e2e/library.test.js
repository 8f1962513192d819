'use strict';
// The asset library: text assets made, edited, searched and deleted; the picker;
// saving an attachment as an asset; and scheduled notices that use an asset.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Program, launchBrowser, openPanel, nextDialog, toastText, waitFor, waitView, screenshot, tinyPng } = require('./harness');

describe('asset library', () => {
  let program;
  let browser;
  let groups;

  before(async () => {
    browser = await launchBrowser();
    ({ program, groups } = await Program.startManaging(['读书交流群', '周末羽毛球']));
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  async function open(view, opts = {}) {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' }, ...opts });
    await page.locator('.acc-tab.on[data-acc="a1"]').waitFor();
    await page.locator(`.nav-btn[data-tab="${view}"]`).click();
    await waitView(page, view);
    return page;
  }

  async function answer(page, title, text) {
    await waitFor(async () => (await page.locator('#askMask').isVisible()) && (await page.locator('#askTitle').textContent()) === title, `the dialog “${title}”`);
    if (text !== undefined) await page.locator('#askText').fill(text);
    await page.locator('#askOk').click();
  }

  const titles = (page, scope = '#libGrid') => page.locator(`${scope} .lib-item:not([hidden]) .lib-title`).allTextContents();

  it('creates, edits, searches and deletes a text asset, showing markup as text', async () => {
    const page = await open('library');
    await waitFor(async () => /^素材库是空的/.test(await page.locator('#libGrid').textContent()), 'the empty library');
    await page.locator('#libNew').click();
    await answer(page, '新建文字素材', '<b>x</b> 周六读书会\n<img src=x onerror="window.hit=1">地点：图书馆');
    await toastText(page, '已存入素材库');
    assert.deepEqual(await titles(page), ['<b>x</b> 周六读书会']);
    assert.equal(await page.locator('#libGrid b').count(), 1);
    assert.equal(await page.locator('#libGrid img').count(), 0);
    assert.equal(await page.locator('.lib-meta').first().textContent(), `文字 · ${await page.locator('.lib-meta span').nth(1).textContent()}`);

    await page.locator('#libGrid [data-edit]').click();
    await answer(page, '素材标题', '读书会通知');
    await answer(page, '素材文字', '周六下午三点，图书馆二楼');
    await toastText(page, '已保存');
    assert.deepEqual(await titles(page), ['读书会通知']);
    const searches = [
      ['图书馆', ['读书会通知']],
      ['读书会', ['读书会通知']],
      ['没有的词', []],
    ];
    for (const [q, want] of searches) {
      await page.locator('#libSearch').fill(q);
      assert.deepEqual(await titles(page), want, q);
      assert.equal(await page.locator('#libNone').isVisible(), !want.length, q);
    }
    await page.locator('#libSearch').fill('');
    await screenshot(page, 'library-1440');
    const asked = nextDialog(page);
    await page.locator('#libGrid [data-del]').click();
    assert.equal(await asked, '删除素材“读书会通知”？');
    await toastText(page, '已删除');
    assert.deepEqual(await program.api('GET', '/api/library'), []);
    assert.equal(await page.evaluate(() => window.hit), undefined);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('saves an attachment as an asset, which then takes the lasting reference, and picks assets', async () => {
    const media = await program.upload('image/png', tinyPng());
    await program.api('POST', '/api/library', { title: '活动介绍', text: '本周六读书会，欢迎参加', media: '' });
    const clip = await program.upload('video/webm', Buffer.alloc(3000, 1));
    const video = await program.api('POST', '/api/library', { title: '录屏讲解', text: '', media: clip.id });
    const shelf = await open('library');
    const thumb = shelf.locator(`.lib-item[data-id="${video.id}"] video`);
    await thumb.waitFor({ state: 'attached' });
    assert.deepEqual(await thumb.evaluate((v) => [v.muted, v.preload, v.getAttribute('src')]), [true, 'metadata', '/api/file?ref=' + encodeURIComponent(video.media) + '#t=0.5']);
    await shelf.context().close();
    await program.api('DELETE', `/api/library/${video.id}`);

    const page = await open('broadcast');
    await page.evaluate((id) => views.broadcast.setAttach({ id, kind: 'image', label: '截图 1', info: '77 B', url: '/api/file?ref=' + encodeURIComponent(id), size: 77 }), media.id);
    await page.locator('#bcKeep').click();
    await waitFor(async () => (await page.locator('#askText').inputValue()) === '截图 1', 'the title suggestion');
    await answer(page, '存为素材', '海报');
    await toastText(page, '已存入素材库');
    const attach = await page.evaluate(() => state.attach);
    assert.match(attach.id, /^lib\//);
    assert.equal(attach.url, '/api/file?ref=' + encodeURIComponent(attach.id));
    const poster = (await program.api('GET', '/api/library')).find((it) => it.title === '海报');
    assert.equal(poster.media, attach.id);

    await page.locator('#bcDrop').click();
    await page.locator('#bcText').fill('');
    await page.locator('#bcKeep').click();
    assert.match(await toastText(page, '没有可以保存的内容'), /bad/);

    await page.locator('#bcPick').click();
    await page.locator('#pickerMask:not([hidden])').waitFor();
    await waitFor(async () => (await titles(page, '#pickGrid')).length === 2, 'the picker items');
    await page.locator('#pickSearch').fill('海');
    assert.deepEqual(await titles(page, '#pickGrid'), ['海报']);
    await screenshot(page, 'picker-1440');
    await page.locator('#pickGrid .lib-item').click();
    assert.equal(await page.locator('#pickerMask').isHidden(), true);
    assert.match(await page.locator('#bcAttach').textContent(), /附件：海报/);
    assert.equal(await page.evaluate(() => state.attach.info), '素材库 · 1KB');

    // Its own search starts empty; a text asset over a typed text asks first.
    await page.locator('#bcText').fill('已经写好的字');
    await page.locator('#bcPick').click();
    assert.equal(await page.locator('#pickSearch').inputValue(), '');
    const asked = nextDialog(page, false);
    await page.locator('#pickGrid .lib-item', { hasText: '活动介绍' }).click();
    assert.equal(await asked, '用素材内容替换输入框里现有的文字？');
    assert.equal(await page.locator('#bcText').inputValue(), '已经写好的字');
    await page.locator('#bcPick').click();
    const yes = nextDialog(page);
    await page.locator('#pickGrid .lib-item', { hasText: '活动介绍' }).click();
    await yes;
    assert.equal(await page.locator('#bcText').inputValue(), '本周六读书会，欢迎参加');
    assert.equal(await page.locator('#bcAttach').innerHTML(), '');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('keeps a scheduled notice with its asset, refuses to delete that asset, and marks a gone one', async () => {
    const media = await program.upload('image/png', tinyPng());
    const item = await program.api('POST', '/api/library', { title: '早安图', text: '', media: media.id });
    const page = await open('broadcast');
    await waitFor(async () => /^还没有定时任务/.test(await page.locator('#schRows').textContent()), 'the empty task list');
    await page.locator('#schAdd').click();
    const row = page.locator('#schRows .sched').first();
    assert.equal(await row.locator('[data-k="type"]').inputValue(), 'banOn');
    assert.equal(await row.locator('[data-k="time"]').inputValue(), '23:00');
    await row.locator('[data-k="type"]').selectOption('notice');
    await row.locator('[data-k="message"]').fill('早上好');
    await row.locator('[data-fill]').click();
    await page.locator('#pickGrid .lib-item', { hasText: '早安图' }).click();
    assert.equal(await row.locator('[data-k="media"]').inputValue(), item.media);
    assert.equal(await row.locator('[data-k="message"]').inputValue(), '早上好');
    await row.locator('[data-day="6"]').check();
    await row.locator('[data-k="time"]').fill('08:00');
    await page.locator('#schSave').click();
    await toastText(page, '定时任务已保存');
    await screenshot(page, 'schedules-1440');
    const saved = (await program.api('GET', '/api/a/a1/settings')).schedules;
    assert.equal(saved.length, 1);
    assert.deepEqual([saved[0].type, saved[0].time, saved[0].days, saved[0].media, saved[0].message], ['notice', '08:00', [6], item.media, '早上好']);

    await page.locator('.nav-btn[data-tab="library"]').click();
    assert.equal(await page.locator(`#libGrid .lib-item[data-id="${item.id}"] img`).getAttribute('loading'), 'lazy');
    const asked = nextDialog(page);
    await page.locator(`.lib-item[data-id="${item.id}"] [data-del]`).click();
    await asked;
    assert.match(await toastText(page, '这个素材还在被使用：工作号 的 08:00 定时通知，请先在定时任务里换掉'), /bad/);

    // The asset goes behind the page's back: the row keeps its reference.
    await program.api('PUT', '/api/a/a1/settings', { schedules: [] });
    await program.api('DELETE', `/api/library/${item.id}`);
    await program.api('PUT', '/api/a/a1/settings', { schedules: saved });
    await page.reload();
    await page.locator('.acc-tab.on[data-acc="a1"]').waitFor();
    await page.locator('.nav-btn[data-tab="broadcast"]').click();
    const media2 = page.locator('#schRows .sched [data-k="media"]');
    await waitFor(async () => (await media2.locator('option:checked').textContent()) === '附件（素材已不存在）', 'the gone asset entry');
    assert.equal(await media2.inputValue(), item.media);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
