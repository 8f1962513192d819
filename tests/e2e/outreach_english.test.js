'use strict';
// The outreach views and the library in English, filled with rows of every
// kind: nothing of the page stays untranslated.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Program, launchBrowser, openPanel, nextDialog, waitFor, waitView, screenshot, tinyPng } = require('./harness');

describe('outreach views in English', () => {
  let program;
  let browser;

  before(async () => {
    browser = await launchBrowser();
    program = await Program.start({ accounts: [{ id: 'a1', name: '工作号' }] });
    const self = (await program.link('a1')).selfId;
    const list = await program.api('GET', '/api/a/a1/groups');
    const reading = list.find((g) => g.group_name === '读书交流群').group_id;
    const media = await program.upload('image/png', tinyPng());
    const picture = await program.api('POST', '/api/library', { title: '海报', text: '周六读书会', media: media.id });
    await program.api('POST', '/api/library', { title: '介绍', text: '读书会介绍', media: '' });
    const schedule = (type, extra) => ({ id: '', enabled: true, type, time: '08:00', days: [1], groups: [], message: '早安', reference: '', media: '', ...extra });
    const live = (title, start, weekly) => ({ id: '', enabled: true, title, start, weekly, remind: [30], groups: [], message: '', atAll: false });
    const reminder = (lunar, useAI, date) => ({ id: '', enabled: true, qq: Number(self), name: '妈妈', kind: 'birthday', date, time: '08:00', message: '生日快乐', useAI, lunar });
    await program.api('PUT', '/api/a/a1/settings', {
      managedGroups: [reading],
      broadcast: { intervalSec: 10, dailyCap: 0 },
      schedules: [schedule('notice', { media: picture.media }), schedule('ai'), schedule('banOn'), schedule('banOff')],
      lives: [live('发布会', '2020-01-01 20:00', false), live('周末', '2026-12-19 20:00', true), live('将来', '2099-01-01 20:00', false)],
      reminders: [reminder(false, false, '01-01'), reminder(true, true, '08-15')],
      leads: { enabled: true, keywords: ['报价'], notifyQQ: 0, cooldownMin: 10, onlyManaged: false },
    });
    await program.sim('post', { group: '读书交流群', from: '8613700137004', text: '请问报价多少？' });
    await waitFor(async () => (await program.api('GET', '/api/a/a1/leads')).length === 1, 'the lead');
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  for (const viewport of [{ width: 1440, height: 900 }, { width: 390, height: 844 }]) {
    it(`leaves nothing untranslated at ${viewport.width} wide`, async () => {
      const page = await openPanel(browser, program, { viewport, storage: { lang: 'en', curAccount: 'a1' } });
      await page.locator('.acc-tab.on[data-acc="a1"]').waitFor();
      const go = async (view) => {
        await page.locator(`.nav-btn[data-tab="${view}"]`).click();
        await waitView(page, view);
      };
      await go('broadcast');
      await page.locator('#bcGroups input').first().check();
      await page.locator('#bcText').fill('Hello');
      const asked = nextDialog(page);
      await page.locator('#bcStart').click();
      await asked;
      await waitFor(async () => (await page.locator('#bcProgress .bc-result').count()) === 1, 'the capped result');
      await page.locator('#bcText').fill('');
      await page.locator('#bcPick').click();
      await waitFor(async () => (await page.locator('#pickGrid .lib-item').count()) === 2, 'the picker');
      await page.locator('#pickGrid .lib-item', { hasText: '海报' }).click();
      await page.locator('#bcAttach img').waitFor();
      await waitFor(async () => (await page.locator('#schRows option:checked', { hasText: '海报' }).count()) === 1, 'the asset entry');
      await screenshot(page, `announce-en-${viewport.width}`);
      await go('live');
      await page.locator('#liveRows .live').first().waitFor();
      await screenshot(page, `live-en-${viewport.width}`);
      await go('leads');
      await page.locator('#leadLog .lead').waitFor();
      await go('remind');
      await waitFor(async () => (await page.locator('#rmRows .next-chip:not(:empty)').count()) === 2, 'the chips');
      await screenshot(page, `remind-en-${viewport.width}`);
      await page.locator('#rmRows .remind [data-k="date"]').first().fill('3月8日');
      await page.locator('#rmRows .remind [data-preview]').first().click();
      await waitFor(async () => /^Scheduled DM \(妈妈\): The date must be MM-DD or YYYY-MM-DD: /.test(await page.locator('#toast').textContent()), 'the English refusal');
      await go('library');
      await page.locator('#libGrid .lib-item').first().waitFor();
      await screenshot(page, `library-en-${viewport.width}`);
      assert.deepEqual(await page.evaluate(() => I18N.missing), []);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }
});
