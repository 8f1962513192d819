// Announcements to managed groups (text, attachment, AI writing, pacing and daily cap), the
// account's send budgets, and the scheduled tasks.
(function () {
  // ---- Announcements ------------------------------------------------------------

  // Ticks and the attachment live outside the drawn markup, so a status push or a
  // group-list reload never loses them; ticks belong to one account.
  var bcView = { ticks: new Set(), acc: null, starting: false, limitsSaving: false, budgetSaving: false, asFileFor: null };
  var BIG_ATTACHMENT = 50 * 1048576;

  // The attachment a library item gives, or none for a text item.
  function libAttach(item) {
    if (!item.media) return null;
    return { id: item.media, kind: item.kind, label: item.title, info: '素材库 · ' + sizeText(item.size), url: fileUrl(item.media), size: item.size || 0 };
  }

  // Drops the attachment with none; the announcement box shows the new one at once.
  function setAttach(attach) {
    state.attach = attach || null;
    if ($('#bcAttach')) drawAttach();
  }

  // The button reads "AI 写作中…" for the whole request and gets its own nodes
  // back on every path, so a translated label stays translated.
  async function aiWrite(button, brief, material) {
    if (button && button.disabled) return undefined;
    var kids = button ? Array.from(button.childNodes) : [];
    if (button) {
      button.disabled = true;
      button.textContent = 'AI 写作中…';
    }
    try {
      var answer = await run(function () {
        return req('POST', '/api/ai/write', { prompt: brief || '', reference: material || '' });
      });
      return answer && typeof answer.text === 'string' ? answer.text : undefined;
    } finally {
      if (button) {
        button.replaceChildren.apply(button, kids);
        button.disabled = false;
      }
    }
  }

  function renderBroadcast() {
    var view = $('#tab-broadcast');
    if (!view.querySelector('#bcText')) {
      view.innerHTML =
        '<div class="grid2 bc-grid"><div class="card"><div class="row between"><h3>发送到（仅托管群）</h3>' +
        '<div class="row"><button type="button" class="btn small" id="bcAll">全选</button>' +
        '<button type="button" class="btn small" id="bcNone">全不选</button></div></div><div id="bcGroups" class="bc-groups"></div></div>' +
        '<div class="card"><h3>通知内容</h3>' +
        '<textarea id="bcText" rows="8" placeholder="例如：本周六晚 8 点群内直播，欢迎参加。"></textarea>' +
        '<div class="row"><button type="button" class="btn small" id="bcAi">✨ AI 写</button>' +
        '<button type="button" class="btn small" data-img="#bcText">插入图片</button>' +
        '<button type="button" class="btn small" id="bcPick">从素材库选</button>' +
        '<button type="button" class="btn small" id="bcKeep">存为素材</button></div>' +
        '<div id="bcAttach"></div>' +
        '<div class="row bc-limits"><label class="row">间隔 <input id="bcInterval" type="number" min="10" class="days"> 秒</label>' +
        '<label class="row">每日上限 <input id="bcCap" type="number" min="0" max="200" class="days"> 条</label>' +
        '<button type="button" class="btn small" id="bcLimits">保存限额</button></div>' +
        '<div class="row bc-limits"><label class="row">群消息每小时 <input id="budGroupHour" type="number" min="1" class="days"> 条</label>' +
        '<label class="row">群消息每天 <input id="budGroupDay" type="number" min="1" class="days"> 条</label></div>' +
        '<div class="row bc-limits"><label class="row">私信每小时 <input id="budPrivateHour" type="number" min="1" class="days"> 条</label>' +
        '<label class="row">私信每天 <input id="budPrivateDay" type="number" min="1" class="days"> 条</label>' +
        '<button type="button" class="btn small" id="budSave">保存发送额度</button></div>' +
        '<p class="muted hint">发送额度保护号码：用完后群通知和提醒等到下个小时（或第二天）再发，自动回复和欢迎语不再发送，撤回、移出和警告照常。新关联的设备头 14 天的额度从 20% 逐日升到 100%。</p>' +
        '<p id="bcInfo" class="muted"></p>' +
        '<div class="row"><button type="button" class="btn primary" id="bcStart">开始发送</button>' +
        '<button type="button" class="btn" id="bcCancel">取消</button></div>' +
        '<div id="bcProgress"></div></div></div>' +
        '<div class="card"><div class="row between"><h3>定时任务</h3><div class="row">' +
        '<button type="button" class="btn" id="schAdd">新增</button><button type="button" class="btn primary" id="schSave">保存</button></div></div>' +
        '<p class="muted hint">定时通知和 AI 定时群发同样受上面的间隔和每日上限限制。AI 定时群发：到点由 AI 按要求和资料写一条新的（会避开最近写过的内容），然后发到所选群；同一次所有群内容相同。不选群 = 全部托管群。电脑和面板需要开着才会执行。</p>' +
        '<div id="schRows"></div></div>';
      view.querySelector('#bcAll').addEventListener('click', function () {
        managedIds().forEach(function (id) {
          bcView.ticks.add(id);
        });
        drawBcGroups();
      });
      view.querySelector('#bcNone').addEventListener('click', function () {
        bcView.ticks.clear();
        drawBcGroups();
      });
      view.querySelector('#bcGroups').addEventListener('change', function (e) {
        var id = Number(e.target.value);
        if (e.target.checked) bcView.ticks.add(id);
        else bcView.ticks.delete(id);
      });
      view.querySelector('#bcAttach').addEventListener('click', function (e) {
        if (e.target.closest('#bcDrop')) setAttach(null);
      });
      view.querySelector('#bcAi').addEventListener('click', writeAnnouncement);
      view.querySelector('#bcPick').addEventListener('click', pickForAnnouncement);
      view.querySelector('#bcKeep').addEventListener('click', keepAnnouncement);
      view.querySelector('#bcLimits').addEventListener('click', saveLimits);
      view.querySelector('#budSave').addEventListener('click', saveBudget);
      view.querySelector('#bcStart').addEventListener('click', startBroadcast);
      view.querySelector('#bcCancel').addEventListener('click', cancelBroadcast);
      view.querySelector('#schAdd').addEventListener('click', function () {
        schView.draft.push(newSchedule());
        drawScheduleRows();
      });
      view.querySelector('#schSave').addEventListener('click', saveSchedules);
      var rows = view.querySelector('#schRows');
      rows.addEventListener('input', onScheduleEdit);
      rows.addEventListener('change', onScheduleEdit);
      rows.addEventListener('click', onScheduleButton);
    }
    if (bcView.acc !== state.cur) {
      bcView.acc = state.cur;
      bcView.ticks.clear();
    }
    var bc = (state.settings && state.settings.broadcast) || {};
    view.querySelector('#bcInterval').value = bc.intervalSec === undefined ? 10 : bc.intervalSec;
    view.querySelector('#bcCap').value = bc.dailyCap === undefined ? 0 : bc.dailyCap;
    drawBudget();
    drawBcGroups();
    drawAttach();
    drawBcInfo();
    drawProgress();
    schView.draft = JSON.parse(JSON.stringify((state.settings && state.settings.schedules) || []));
    drawScheduleRows();
    var acc = state.cur;
    if (views.library) {
      views.library.load().then(function () {
        if (state.cur === acc && state.tab === 'broadcast') drawScheduleRows();
      });
    }
  }

  function drawBcGroups() {
    var ids = managedIds();
    var box = $('#bcGroups');
    if (!ids.length) {
      box.innerHTML = '<div class="empty">还没有托管群，请先到“群列表”里打开托管开关</div>';
      return;
    }
    box.innerHTML = ids
      .map(function (id) {
        return (
          '<label class="check bc-group"><input type="checkbox" value="' + esc(id) + '"' + (bcView.ticks.has(id) ? ' checked' : '') + '>' +
          '<span data-user>' + esc(groupLabel(id)) + '</span><small class="muted mono">' + esc(id) + '</small></label>'
        );
      })
      .join('');
  }

  function drawAttach() {
    var box = $('#bcAttach');
    var a = state.attach;
    if (!a) {
      box.innerHTML = '';
      bcView.asFileFor = null;
      return;
    }
    // The default follows the size only when a new attachment arrives; a tick
    // the operator changed stays through redraws.
    var ticked = bcView.asFileFor === a ? $('#bcAsFile').checked : (a.size || 0) > BIG_ATTACHMENT;
    var preview =
      a.kind === 'video'
        ? '<video muted preload="metadata" src="' + esc(a.url) + '"></video>'
        : '<img alt="" src="' + esc(a.url) + '">';
    box.innerHTML =
      '<div class="attach"><div class="attach-thumb">' + preview + '</div><div class="grow">' +
      '<div>附件：<b data-user>' + esc(a.label) + '</b></div><div class="muted">' + esc(a.info) + '</div>' +
      '<label class="check"><input type="checkbox" id="bcAsFile"' + (ticked ? ' checked' : '') + '> ' +
      '<span data-i18n-html>附件作为<b>文档</b>发送（适合较大的录屏；WhatsApp 只能直接播放 MP4）</span></label></div>' +
      '<button type="button" class="btn small" id="bcDrop">移除</button></div>';
    bcView.asFileFor = a;
  }

  function drawBcInfo() {
    var s = state.accounts[state.cur] || {};
    var bc = (state.settings && state.settings.broadcast) || {};
    $('#bcInfo').textContent =
      '今日已发 ' + (s.broadcastSentToday || 0) + ' / ' + (bc.dailyCap || 0) + ' 条，每条间隔 ' + (bc.intervalSec || 10) + ' 秒（最少 10 秒）。';
  }

  // The send governor's budgets: 0 (or none) in the settings stands for the default.
  var BUDGETS = [
    { key: 'groupPerHour', input: '#budGroupHour', fallback: 300 },
    { key: 'groupPerDay', input: '#budGroupDay', fallback: 1500 },
    { key: 'privatePerHour', input: '#budPrivateHour', fallback: 60 },
    { key: 'privatePerDay', input: '#budPrivateDay', fallback: 100 },
  ];
  var BUDGET_MAX = 100000;

  function drawBudget() {
    var budget = (state.settings && state.settings.sendBudget) || {};
    BUDGETS.forEach(function (b) {
      $(b.input).value = budget[b.key] > 0 ? budget[b.key] : b.fallback;
    });
  }

  async function saveBudget() {
    if (bcView.budgetSaving) return;
    var sent = {};
    for (var i = 0; i < BUDGETS.length; i++) {
      var b = BUDGETS[i];
      var value = num(b.input);
      if (!(value >= 1 && value <= BUDGET_MAX)) {
        toast('发送额度应在 1 到 100000 条之间', true);
        return;
      }
      value = Math.trunc(value);
      sent[b.key] = value === b.fallback ? 0 : value;
    }
    bcView.budgetSaving = true;
    $('#budSave').disabled = true;
    var saved = await saveSettings({ sendBudget: sent }, '发送额度已保存');
    bcView.budgetSaving = false;
    $('#budSave').disabled = false;
    if (saved && state.tab === 'broadcast' && state.settings === saved) drawBudget();
  }

  var TASK_WORDS = { running: '发送中', done: '已完成', cancelled: '已取消' };

  function progressHtml(task) {
    var total = task.total || 0;
    var handled = (task.sent || 0) + (task.failed || 0) + (task.skipped || 0);
    var width = total ? Math.min(100, Math.round((handled / total) * 1000) / 10) : 0;
    var rows = (task.results || []).map(function (r) {
      return r.ok
        ? '<div class="bc-result ok">✓ <span data-user>' + esc(groupLabel(r.gid)) + '</span></div>'
        : '<div class="bc-result bad">✗ <span data-user>' + esc(groupLabel(r.gid)) + '</span>：<span>' + esc(r.err || '') + '</span></div>';
    });
    return (
      '<div class="bc-line"><span>' +
      esc((TASK_WORDS[task.status] || task.status) + '：成功 ' + (task.sent || 0) + '，失败 ' + (task.failed || 0) + '，跳过 ' + (task.skipped || 0) + '，共 ' + total) +
      '</span>' + (task.current ? '<span>，正在发送 </span><b data-user>' + esc(groupLabel(task.current)) + '</b>' : '') + '</div>' +
      (task.paused ? '<div class="bc-paused muted"><span>已暂停：</span><span>' + esc(task.paused) + '</span></div>' : '') +
      '<div class="bar"><i style="width:' + width + '%"></i></div>' + rows.join('')
    );
  }

  // Drawn on every status push while the view is shown.
  function drawProgress() {
    var box = $('#bcProgress');
    if (!box) return;
    var s = state.accounts[state.cur] || {};
    var task = s.broadcastTask;
    var running = !!task && task.status === 'running';
    $('#bcStart').disabled = running || bcView.starting;
    $('#bcCancel').disabled = !running;
    draw(box, task ? progressHtml(task) : '');
    drawBcInfo();
  }

  async function writeAnnouncement(e) {
    var button = e.currentTarget;
    var area = $('#bcText');
    var material = area.value.trim();
    var brief = await ask('AI 写群通知', {
      rows: 3,
      hint: material
        ? '输入框里现有的内容会作为资料一起交给 AI（以它为准）。写好后会替换输入框内容，发送前可以再改。'
        : '描述要写什么。也可以先在输入框里粘贴资料（活动介绍、以前的通知等），AI 会以它为准。',
    });
    if (brief === undefined || (!brief.trim() && !material)) return;
    var text = await aiWrite(button, brief.trim(), material);
    if (text === undefined) return;
    area.value = text;
    toast('AI 已写好，请检查后再发送');
  }

  function useItem(item) {
    if (item.text) $('#bcText').value = item.text;
    setAttach(libAttach(item));
    toast('已填入素材“' + item.title + '”');
  }

  function pickForAnnouncement() {
    if (!views.library) return;
    views.library.openPicker(function (item) {
      if ($('#bcText').value.trim() && item.text && !confirm('用素材内容替换输入框里现有的文字？')) return;
      useItem(item);
    });
  }

  async function keepAnnouncement(e) {
    var button = e.currentTarget;
    if (button.disabled) return;
    var text = $('#bcText').value.trim();
    var a = state.attach;
    if (!text && !a) {
      toast('没有可以保存的内容', true);
      return;
    }
    var title = await ask('存为素材', { hint: '给这条素材起个标题', rows: 1, value: a ? a.label : firstLine(text, 30) });
    if (title === undefined) return;
    button.disabled = true;
    var item = await run(function () {
      return req('POST', '/api/library', { title: title.trim(), text: text, media: a ? a.id : '' });
    });
    button.disabled = false;
    if (!item) return;
    // The library's copy never expires, so it replaces the upload from now on.
    if (item.media && state.attach) setAttach(Object.assign({}, state.attach, { id: item.media, url: fileUrl(item.media) }));
    if (views.library) await views.library.load();
    toast('已存入素材库');
  }

  async function saveLimits() {
    if (bcView.limitsSaving) return;
    var interval = num('#bcInterval');
    var cap = num('#bcCap');
    if (interval < 10) {
      toast('间隔最少 10 秒', true);
      return;
    }
    if (cap < 0 || cap > 200) {
      toast('每日上限应在 0 到 200 条之间', true);
      return;
    }
    bcView.limitsSaving = true;
    $('#bcLimits').disabled = true;
    var saved = await saveSettings({ broadcast: { intervalSec: Math.trunc(interval), dailyCap: Math.trunc(cap) } }, '限额已保存');
    bcView.limitsSaving = false;
    $('#bcLimits').disabled = false;
    if (saved && state.tab === 'broadcast' && state.settings === saved) {
      var bc = saved.broadcast || {};
      $('#bcInterval').value = bc.intervalSec;
      $('#bcCap').value = bc.dailyCap;
      drawBcInfo();
    }
  }

  async function startBroadcast() {
    if (bcView.starting) return;
    var managed = managedIds();
    var groups = managed.filter(function (id) {
      return bcView.ticks.has(id);
    });
    var message = $('#bcText').value.trim();
    var a = state.attach;
    if (!groups.length) {
      toast('请选择群', true);
      return;
    }
    if (!message && !a) {
      toast('请填写内容', true);
      return;
    }
    var s = state.accounts[state.cur] || {};
    if (!confirm('用“' + s.name + '”向 ' + groups.length + ' 个群发送这条通知' + (a ? '（含附件）' : '') + '？')) return;
    var asFile = !!a && !!$('#bcAsFile') && $('#bcAsFile').checked;
    var acc = state.cur;
    bcView.starting = true;
    $('#bcStart').disabled = true;
    var answer = await run(function () {
      return req('POST', A('/broadcast'), { groups: groups, message: message, media: a ? a.id : '', asFile: asFile, title: a ? a.label || '' : '' });
    });
    bcView.starting = false;
    if (answer && answer.task && state.accounts[acc]) {
      // A short task can be over, and pushed, before this answer arrives; the
      // pushed copy is the newer one then.
      var pushed = state.accounts[acc].broadcastTask;
      if (!pushed || pushed.id !== answer.task.id) state.accounts[acc] = Object.assign({}, state.accounts[acc], { broadcastTask: answer.task });
      if (state.attach === a) setAttach(null);
      toast('已开始发送');
    }
    if (state.cur === acc && state.tab === 'broadcast') drawProgress();
    else if ($('#bcStart')) $('#bcStart').disabled = false;
  }

  async function cancelBroadcast() {
    var button = $('#bcCancel');
    button.disabled = true;
    await run(function () {
      return req('POST', A('/broadcast/cancel'));
    });
    drawProgress();
  }

  registerView('broadcast', {
    render: renderBroadcast,
    subtitle: '向托管群发通知，可带图片、视频或群文件，支持 AI 写和定时',
    onStatus: function (s) {
      if (s.id === state.cur) drawProgress();
    },
    // Puts an attachment (or none) into the announcement box.
    setAttach: setAttach,
    // Fills the announcement box from a library item.
    useItem: useItem,
  });

  // ---- Scheduled tasks ----------------------------------------------------------

  var schView = { draft: [], saving: false, trying: false };
  var SCHEDULE_TYPES = [
    ['notice', '发群通知'],
    ['ai', 'AI 写并群发'],
    ['banOn', '仅管理员可发言'],
    ['banOff', '恢复所有人可发言'],
  ];
  var WEEK_CHARS = '日一二三四五六';

  function newSchedule() {
    return { id: '', enabled: true, type: 'banOn', time: '23:00', days: [], groups: [], message: '', reference: '', media: '' };
  }

  function libraryNow() {
    return views.library ? views.library.items() || [] : [];
  }

  function mediaOptions(row) {
    var withMedia = libraryNow().filter(function (it) {
      return it.media;
    });
    var known = !row.media || withMedia.some(function (it) {
      return it.media === row.media;
    });
    var html = '<option value=""' + (row.media ? '' : ' selected') + '>不带附件</option>';
    if (!known) html += '<option value="' + esc(row.media) + '" selected>附件（素材已不存在）</option>';
    return (
      html +
      withMedia
        .map(function (it) {
          return '<option value="' + esc(it.media) + '"' + (it.media === row.media ? ' selected' : '') + '>附件：' + esc(it.title) + '</option>';
        })
        .join('')
    );
  }

  function scheduleRowHtml(row, i) {
    var type = SCHEDULE_TYPES.map(function (t) {
      return '<option value="' + t[0] + '"' + (row.type === t[0] ? ' selected' : '') + '>' + t[1] + '</option>';
    }).join('');
    var days = Array.from(WEEK_CHARS)
      .map(function (ch, d) {
        return '<label class="check day"><input type="checkbox" data-day="' + d + '"' + ((row.days || []).indexOf(d) >= 0 ? ' checked' : '') + '>' + ch + '</label>';
      })
      .join('');
    var extra = '';
    if (row.type === 'notice') {
      extra =
        '<div class="row"><select data-k="media">' + mediaOptions(row) + '</select>' +
        '<button type="button" class="btn small" data-fill>从素材库填入</button></div>' +
        '<textarea data-k="message" rows="2" placeholder="通知内容（带附件时可以留空）">' + esc(row.message) + '</textarea>';
    } else if (row.type === 'ai') {
      extra =
        '<textarea data-k="message" rows="2" placeholder="写作要求，例如：写一条早安问候，顺带提醒今晚 8 点的直播">' + esc(row.message) + '</textarea>' +
        '<textarea data-k="reference" rows="3" placeholder="已有内容 / 资料（可选）：活动介绍、产品说明、以前发过的通知等，AI 以此为准">' + esc(row.reference) + '</textarea>' +
        '<div class="row"><button type="button" class="btn small" data-try>✨ 试写一条</button></div>';
    }
    return (
      '<div class="sched" data-i="' + i + '"><div class="row">' +
      '<label class="switch"><input type="checkbox" data-k="enabled"' + (row.enabled ? ' checked' : '') + '><span></span></label>' +
      '<input type="time" data-k="time" value="' + esc(row.time) + '">' +
      '<select data-k="type">' + type + '</select>' +
      '<span class="row days-row">周 ' + days + '<span class="muted">（不选 = 每天）</span></span>' +
      '<select multiple size="2" data-k="groups" title="不选 = 全部托管群">' + groupOptions(row.groups) + '</select>' +
      '<button type="button" class="btn small danger" data-del>删除</button></div>' + extra + '</div>'
    );
  }

  function drawScheduleRows() {
    var rows = $('#schRows');
    if (!rows) return;
    rows.innerHTML = schView.draft.length
      ? schView.draft.map(scheduleRowHtml).join('')
      : '<div class="empty">还没有定时任务。例：每天 23:00 设为仅管理员可发言、07:00 恢复。</div>';
  }

  function onScheduleEdit(e) {
    var box = e.target.closest('.sched');
    if (!box) return;
    var row = schView.draft[Number(box.getAttribute('data-i'))];
    if (!row) return;
    if (e.target.hasAttribute('data-day')) {
      row.days = Array.from(box.querySelectorAll('[data-day]:checked')).map(function (c) {
        return Number(c.getAttribute('data-day'));
      });
      return;
    }
    var key = e.target.getAttribute('data-k');
    if (!key) return;
    if (key === 'enabled') row.enabled = e.target.checked;
    else if (key === 'groups') {
      row.groups = Array.from(e.target.selectedOptions).map(function (o) {
        return Number(o.value);
      });
    } else row[key] = e.target.value;
    if (key === 'type' && e.type === 'change') drawScheduleRows();
  }

  async function onScheduleButton(e) {
    var button = e.target.closest('button');
    var box = e.target.closest('.sched');
    if (!button || !box) return;
    var i = Number(box.getAttribute('data-i'));
    var row = schView.draft[i];
    if (!row) return;
    if (button.hasAttribute('data-del')) {
      schView.draft.splice(i, 1);
      drawScheduleRows();
    } else if (button.hasAttribute('data-fill') && views.library) {
      views.library.openPicker(function (item) {
        if (item.text) row.message = item.text;
        row.media = item.media || '';
        drawScheduleRows();
      });
    } else if (button.hasAttribute('data-try')) {
      if (schView.trying) return;
      schView.trying = true;
      var text = await aiWrite(button, row.message, row.reference);
      schView.trying = false;
      if (text !== undefined) await ask('AI 试写结果（仅预览，不会发送）', { rows: 8, value: text, hint: '到点时会重新写一条。不满意可以调整写作要求或资料。' });
    }
  }

  // The server names a refused task by its time only, which several tasks may
  // share: the first task that breaks its rules (a time that is no HH:MM, a
  // notice without content) is marked and named by its place in the list.
  function pointAtRefusedSchedule(text) {
    var at = schView.draft.findIndex(function (row) {
      if (!/^([01]\d|2[0-3]):[0-5]\d$/.test(String(row.time || ''))) return true;
      if (row.type === 'banOn' || row.type === 'banOff') return false;
      var filled = String(row.message || '').trim() || (row.type === 'ai' && String(row.reference || '').trim()) || (row.type !== 'ai' && row.media);
      return !filled;
    });
    if (at < 0) return text;
    var box = document.querySelector('#schRows .sched[data-i="' + at + '"]');
    if (box) {
      box.classList.add('refused');
      box.scrollIntoView({ block: 'center' });
    }
    return '第 ' + (at + 1) + ' 条定时任务：' + text;
  }

  async function saveSchedules() {
    if (schView.saving) return;
    schView.saving = true;
    var button = $('#schSave');
    button.disabled = true;
    var saved = await saveSettings({ schedules: schView.draft }, '定时任务已保存', pointAtRefusedSchedule);
    schView.saving = false;
    button.disabled = false;
    if (saved && state.tab === 'broadcast' && state.settings === saved) {
      schView.draft = JSON.parse(JSON.stringify(saved.schedules || []));
      drawScheduleRows();
    }
  }
})();
