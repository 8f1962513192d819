'use strict';
// The group list and the member list of a linked account on the demo network:
// search, the managed switches, removals in chunks, the inactivity filter, the
// row cap, and values from strangers shown as text.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Program, launchBrowser, openPanel, nextDialog, toastText, waitFor, waitView, screenshot } = require('./harness');

const HOSTILE = '<img src=x onerror="window.pwned=1">';
const DAY = 86400;

async function openView(page, view) {
  await page.locator(`.nav-btn[data-tab="${view}"]`).click();
  await waitView(page, view);
}

async function shownGroupNames(page) {
  return page.locator('#groupRows tr[data-gid]:not([hidden]) td:nth-child(2) [data-user]').allTextContents();
}

async function loadGroup(page, gid) {
  await openView(page, 'members');
  await page.locator('#memberGroup').selectOption(String(gid));
  await waitFor(async () => (await page.locator('#memberRows tr[data-uid]').count()) > 0, 'the member rows');
}

describe('groups and members', () => {
  let program;
  let browser;
  let groups;

  before(async () => {
    browser = await launchBrowser();
    program = await Program.start({ accounts: [{ id: 'a1', name: '工作号' }] });
    await program.link('a1');
    groups = await program.api('GET', '/api/a/a1/groups');
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  const byName = (name) => groups.find((g) => g.group_name === name);

  it('filters groups by words, exclusions and number pieces', async () => {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' } });
    await openView(page, 'groups');
    await waitFor(async () => (await shownGroupNames(page)).length === groups.length, 'the group rows');
    const all = groups.map((g) => g.group_name);
    const reading = byName('读书交流群');
    const piece = String(reading.group_id).slice(-5);
    const cases = [
      ['读书', ['读书交流群']],
      ['-读书', all.filter((n) => n !== '读书交流群')],
      ['-', all],
      ['读书 羽毛球', ['读书交流群', '周末羽毛球']],
      [piece, all.filter((n) => String(byName(n).group_id).includes(piece))],
      ['', all],
    ];
    for (const [q, wanted] of cases) {
      await page.locator('#groupQ').fill(q);
      assert.deepEqual((await shownGroupNames(page)).sort(), wanted.slice().sort(), `search “${q}”`);
      assert.equal(
        await page.locator('#groupCount').textContent(),
        `匹配 ${wanted.length} / 共 ${groups.length} 个群，其中已托管 0 个`
      );
    }
    await screenshot(page, 'groups-1440');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('saves every one of several quick switch clicks, and bulk managing asks only when something changes', async () => {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' } });
    await openView(page, 'groups');
    const switches = page.locator('#groupRows .managed-switch');
    await waitFor(async () => (await switches.count()) === groups.length, 'the switches');
    await switches.nth(0).click();
    await switches.nth(1).click();
    await switches.nth(2).click();
    const wanted = [0, 1, 2].map((i) => groups[i].group_id).sort();
    await waitFor(async () => {
      const s = await program.api('GET', '/api/a/a1/settings');
      return JSON.stringify(s.managedGroups.slice().sort()) === JSON.stringify(wanted);
    }, 'the three managed groups to be saved');

    const dialogs = [];
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      d.dismiss();
    });
    await page.locator('#groupQ').fill(groups[0].group_name);
    assert.equal(await page.locator('#groupManageAll').isDisabled(), true);
    await page.evaluate(() => views.groups.bulkManage(true));
    assert.deepEqual(dialogs, []);
    page.removeAllListeners('dialog');

    await page.locator('#groupQ').fill('');
    const asked = nextDialog(page);
    await page.locator('#groupUnmanageAll').click();
    assert.equal(await asked, '取消托管当前匹配的 3 个群？');
    await toastText(page, '已取消托管 3 个群');
    assert.deepEqual((await program.api('GET', '/api/a/a1/settings')).managedGroups, []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('marks where the account is admin, warns when a group it only belongs to is managed, and edits a description from the current one', async () => {
    await program.api('PUT', '/api/a/a1/settings', { managedGroups: [] });
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' } });
    await openView(page, 'groups');
    await waitFor(async () => (await shownGroupNames(page)).length === groups.length, 'the group rows');
    const badges = await page.locator('#groupRows tr[data-gid]').evaluateAll((rows) =>
      rows.map((tr) => [tr.querySelector('td:nth-child(2) [data-user]').textContent, tr.querySelector('.chip')?.textContent || ''])
    );
    assert.deepEqual(badges.filter(([, b]) => b).length, 3, JSON.stringify(badges));
    assert.deepEqual(badges.find(([name]) => name === '社区团购 3 群'), ['社区团购 3 群', '']);

    const plain = page.locator('#groupRows tr[data-gid]', { hasText: '社区团购 3 群' });
    await plain.locator('.managed-switch').check();
    assert.match(await toastText(page, '已托管 社区团购 3 群，但本号不是这个群的管理员：撤回、移出和入群审核在这里会失败'), /bad/);
    assert.equal(await page.locator('#groupRows tr[data-gid]', { hasText: '社区团购 3 群' }).locator('.chip.bad').textContent(), '不是管理员');

    const world = await program.sim('state');
    const reading = page.locator('#groupRows tr[data-gid]', { hasText: '读书交流群' });
    await reading.locator('.managed-switch').check();
    await toastText(page, '已托管 读书交流群');
    await reading.locator('[data-describe]').click();
    assert.equal(await page.locator('#askText').inputValue(), world.groups.find((g) => g.subject === '读书交流群').description);
    await page.locator('#askText').fill('每周六晚上读书分享');
    await page.locator('#askOk').click();
    await toastText(page, '群描述已更新');
    await reading.locator('[data-describe]').click();
    assert.equal(await page.locator('#askText').inputValue(), '每周六晚上读书分享');
    await page.locator('#askCancel').click();
    await program.api('PUT', '/api/a/a1/settings', { managedGroups: [] });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('removes the selected members and reports the counts; a group where it is no admin gives a red toast', async () => {
    const reading = byName('读书交流群');
    const noAdmin = byName('社区团购 3 群');
    await program.api('PUT', '/api/a/a1/settings', { managedGroups: [reading.group_id, noAdmin.group_id] });
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' } });
    await loadGroup(page, reading.group_id);
    const plain = page.locator('#memberRows tr[data-uid]').filter({ hasText: '成员' });
    const uids = [await plain.nth(0).getAttribute('data-uid'), await plain.nth(1).getAttribute('data-uid')];
    // The account's own number is selected too: the server leaves it out, and the toast says so.
    const self = String((await program.status('a1')).selfId);
    for (const uid of [...uids, self]) await page.locator(`#memberRows tr[data-uid="${uid}"] .member-check`).check();
    assert.equal(await page.locator('#memberSel').textContent(), '已选 3 人');
    const asked = nextDialog(page);
    await page.locator('#memberKick').click();
    assert.equal(await asked, '确定对 3 人执行“移出”？');
    await waitFor(async () => (await page.locator('#memberSel').textContent()) === '正在移出 3 人…', 'the busy bar');
    assert.equal(await page.locator('#memberKick').isDisabled(), true);
    assert.doesNotMatch(await toastText(page, '移出完成：成功 2，失败 0；自己的号不移出'), /bad/);
    const world = await program.sim('state');
    const phones = world.groups.find((g) => g.subject === '读书交流群').members.map((m) => m.phone);
    for (const uid of uids) assert.ok(!phones.includes(uid), `${uid} removed`);
    await waitFor(async () => (await page.locator(`#memberRows tr[data-uid="${uids[0]}"]`).count()) === 0, 'the reload');

    await loadGroup(page, noAdmin.group_id);
    await page.locator('#memberRows tr[data-uid="8613700137002"] .member-check').check();
    const again = nextDialog(page);
    await page.locator('#memberKick').click();
    await again;
    const toast = page.locator('#toast');
    await waitFor(async () => /^移出完成：成功 0，失败 1（.+）$/.test(await toast.textContent()), 'the failure toast');
    assert.match(await toast.getAttribute('class'), /bad/);

    // The reload after a removal clears the selection.
    await page.locator('#memberKick').click();
    assert.match(await toastText(page, '请先勾选成员'), /bad/);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('drops a member list that arrives after another group was chosen', async () => {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' } });
    const [slow, fast] = [byName('新品预售群'), byName('周末羽毛球')];
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route(`**/groups/${slow.group_id}/members`, async (route) => {
      await held;
      await route.continue();
    });
    await openView(page, 'members');
    await page.locator('#memberGroup').selectOption(String(slow.group_id));
    await waitFor(async () => (await page.locator('#memberRows').textContent()) === '加载中…', 'the loading row');
    await page.locator('#memberGroup').selectOption(String(fast.group_id));
    await waitFor(async () => (await page.locator('#memberRows tr[data-uid]').count()) > 0, 'the second list');
    const shown = await page.locator('#memberRows tr[data-uid]').count();
    const slowDone = page.waitForResponse((r) => r.url().endsWith(`/groups/${slow.group_id}/members`));
    release();
    await slowDone;
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
    assert.equal(await page.locator('#memberRows tr[data-uid]').count(), shown);
    assert.equal(await page.locator('#memberGroup').inputValue(), String(fast.group_id));
    assert.equal(await page.evaluate(() => views.members.state.loaded), String(fast.group_id));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('lists only plain members silent for the chosen days and clears the selection on change', async () => {
    const page = await openPanel(browser, program, { storage: { curAccount: 'a1' } });
    const now = Math.floor(Date.now() / 1000);
    const members = [
      { user_id: 11, nickname: '群主', role: 'owner', last_sent_time: 0, join_time: now - 90 * DAY },
      { user_id: 12, nickname: '管理', role: 'admin', last_sent_time: now - 60 * DAY, join_time: now - 90 * DAY },
      { user_id: 13, nickname: '久未发言', role: 'member', last_sent_time: now - 40 * DAY, join_time: now - 90 * DAY },
      { user_id: 14, nickname: '没有记录', role: 'member', last_sent_time: 0, join_time: now - 50 * DAY },
      { user_id: 15, nickname: '新来的', role: 'member', last_sent_time: 0, join_time: now - 2 * DAY },
      { user_id: 16, nickname: '常说话', role: 'member', last_sent_time: now - 3600, join_time: now - 90 * DAY },
    ];
    await page.route('**/members', (route) => route.fulfill({ json: members }));
    await loadGroup(page, groups[0].group_id);
    const rows = () => page.locator('#memberRows tr[data-uid]').evaluateAll((trs) => trs.map((tr) => tr.dataset.uid));
    assert.deepEqual(await rows(), ['11', '12', '16', '13', '14', '15'], 'role first, then the newest message');
    // A last message names its day only; the join is an exact time.
    const cells = await page.locator('#memberRows tr[data-uid="13"] td').allTextContents();
    assert.match(cells[5], /^\d{4}\/\d{2}\/\d{2}$/);
    assert.match(cells[6], /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2}$/);
    assert.equal((await page.locator('#memberRows tr[data-uid="14"] td').allTextContents())[5], '-');
    await page.locator('#memberAll').check();
    assert.equal(await page.locator('#memberSel').textContent(), '已选 6 人');
    const cases = [
      [30, ['13', '14']],
      [45, ['14']],
      [1, ['13', '14', '15']],
    ];
    await page.locator('#memberInactive').check();
    for (const [days, wanted] of cases) {
      await page.locator('#memberDays').fill(String(days));
      assert.deepEqual(await rows(), wanted, `${days} days`);
      assert.equal(await page.locator('#memberSel').textContent(), '已选 0 人');
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

// A world of its own: a group of 3500 with a stranger's markup as its subject
// and as a member's name.
function bigWorld() {
  const own = '8613800138001';
  const phones = [
    // The account's own address book names the owner with markup.
    { number: own, pushName: '运营号', account: 'b1', contacts: [{ number: '8613900139000', name: HOSTILE }] },
    { number: '8613900139000', pushName: HOSTILE },
  ];
  const members = [
    { number: '8613900139000', admin: true, owner: true },
    { number: own, admin: true },
  ];
  for (let i = 0; i < 3500; i += 1) {
    const number = String(447700000000 + i);
    phones.push({ number, pushName: `成员${i}` });
    members.push({ number });
  }
  return {
    serial: 10,
    phones,
    groups: [{ id: '120363000000000001', subject: HOSTILE, creator: '8613900139000', members }],
  };
}

describe('a group of 3500 members', () => {
  let program;
  let browser;

  before(async () => {
    browser = await launchBrowser();
    program = await Program.start({ accounts: [{ id: 'b1', name: '大群号' }], simnet: bigWorld() });
    await program.link('b1');
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  it('draws 3000 rows and the count row, selects the drawn rows, and removes them in chunks of 200', async () => {
    const page = await openPanel(browser, program, { storage: { curAccount: 'b1' } });
    await openView(page, 'groups');
    const name = page.locator('#groupRows tr[data-gid] td:nth-child(2) [data-user]');
    await name.waitFor();
    assert.equal(await name.textContent(), HOSTILE);
    await screenshot(page, 'groups-hostile-1440');
    await page.locator('#groupRows [data-members]').click();
    await waitView(page, 'members');
    await waitFor(async () => (await page.locator('#memberRows tr[data-uid]').count()) === 3000, '3000 rows');
    assert.equal(
      await page.locator('#memberRows tr:last-child').textContent(),
      '共 3502 人，只显示前 3000 人，请用搜索或筛选缩小范围'
    );
    const option = await page.locator('#memberGroup option:checked').textContent();
    assert.ok(option.startsWith(HOSTILE), option);
    const owner = page.locator('#memberRows tr[data-uid="8613900139000"] td:nth-child(3)');
    assert.equal(await owner.textContent(), HOSTILE);
    await screenshot(page, 'members-3000-1440');

    const batches = [];
    await page.route('**/batch', async (route) => {
      const body = route.request().postDataJSON();
      batches.push(body.user_ids.length);
      // Real removals take over a second each; the test answers for the server.
      const results = body.user_ids.map((uid, i) => ({ uid, ok: i !== 0, ...(i === 0 ? { err: '操作超时' } : {}) }));
      await route.fulfill({ json: { results } });
    });
    await page.locator('#memberAll').check();
    assert.equal(await page.locator('#memberSel').textContent(), '已选 3000 人');
    const asked = nextDialog(page);
    await page.locator('#memberKick').click();
    assert.equal(await asked, '确定对 3000 人执行“移出”？');
    assert.match(await toastText(page, '移出完成：成功 2985，失败 15（操作超时）'), /bad/);
    assert.deepEqual(batches, Array(15).fill(200));
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await page.locator('#app img[src="x"]').count(), 0);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('fits the phone width on each group view', async () => {
    const page = await openPanel(browser, program, { storage: { curAccount: 'b1' }, viewport: { width: 390, height: 844 } });
    for (const view of ['overview', 'groups', 'members', 'rules', 'protect', 'join', 'blacklist']) {
      await openView(page, view);
      await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
      await screenshot(page, `${view}-390`);
      const wide = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(wide <= 390, `${view} is ${wide}px wide`);
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
