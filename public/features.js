// Views drawn through window entry points: overview, event reminders, lead
// alerts and the asset library (`renderOverview`, `renderLive`, `renderLeads`,
// `renderLibrary`, `loadLibrary`, `getLibrary`, `openPicker`, `saveToLibrary`).
// The shell calls each one only when it is published.

// ---- Overview ---------------------------------------------------------------

(function () {
  var seq = 0;
  var WEEKDAYS = '日一二三四五六';
  var DAY_MS = 86400000;
  var KIND_TEXTS = { birthday: '生日', anniversary: '纪念日' };

  function greeting(hour) {
    if (hour < 6) return '夜深了';
    if (hour < 11) return '早上好';
    if (hour < 13) return '中午好';
    if (hour < 18) return '下午好';
    return '晚上好';
  }

  // "YYYY-MM-DD HH:MM" as local time; null when it does not read.
  function localStart(text) {
    var m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2})$/.exec(String(text || '').trim());
    if (!m) return null;
    return new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5]);
  }

  function dayText(when, now) {
    var today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
    var day = new Date(when.getFullYear(), when.getMonth(), when.getDate());
    var diff = Math.round((day - today) / DAY_MS);
    var time = pad2(when.getHours()) + ':' + pad2(when.getMinutes());
    if (diff === 0) return '今天 ' + time;
    if (diff === 1) return '明天 ' + time;
    return when.getMonth() + 1 + '/' + when.getDate() + ' ' + time;
  }

  function liveItems(s, settings, now) {
    var items = [];
    var horizon = now.getTime() + 30 * DAY_MS;
    ((settings && settings.lives) || []).forEach(function (live) {
      if (!live.enabled) return;
      var when = localStart(live.start);
      if (!when) return;
      if (live.weekly) {
        while (when.getTime() < now.getTime()) when.setDate(when.getDate() + 7);
      }
      if (when.getTime() < now.getTime() || when.getTime() > horizon) return;
      items.push({ when: when, title: live.title, user: true, line: s.name + ' · 开播提醒', tag: '直播' });
    });
    return items;
  }

  async function reminderItems(s, settings) {
    var list = ((settings && settings.reminders) || []).filter(function (r) {
      return r.enabled;
    });
    if (!list.length) return [];
    var next;
    try {
      next = await req('POST', '/api/reminders/next', list.map(function (r) {
        return { date: r.date, lunar: !!r.lunar };
      }));
    } catch (e) {
      return [];
    }
    var items = [];
    list.forEach(function (r, i) {
      var n = Array.isArray(next) ? next[i] : null;
      if (!n || n.days < 0 || n.days > 30) return;
      var d = /^(\d{4})-(\d{2})-(\d{2})$/.exec(n.solar || '');
      var t = /^(\d{1,2}):(\d{2})$/.exec(r.time || '') || [null, '0', '0'];
      if (!d) return;
      var when = new Date(+d[1], +d[2] - 1, +d[3], +t[1], +t[2]);
      items.push({
        when: when,
        title: (r.name || String(r.qq)) + ' 的' + (KIND_TEXTS[r.kind] || '提醒'),
        line: s.name + ' · ' + (r.lunar ? n.text || '农历' : '公历') + (r.useAI ? ' · AI 写' : ''),
        tag: '私信',
      });
    });
    return items;
  }

  function figure(label, value) {
    return '<div class="card figure"><div class="muted">' + label + '</div><b>' + esc(value) + '</b></div>';
  }

  function headHtml(now) {
    return (
      '<div class="card hello"><div><h2>' + esc(greeting(now.getHours()) + '，今天也要顺顺利利') + '</h2>' +
      '<div class="muted">' + esc(now.getFullYear() + ' 年 ' + (now.getMonth() + 1) + ' 月 ' + now.getDate() + ' 日 星期' + WEEKDAYS[now.getDay()]) + '</div></div>' +
      '<div class="row"><button type="button" class="btn" data-go="broadcast">发群通知</button>' +
      '<button type="button" class="btn" data-go="live">设开播提醒</button>' +
      '<button type="button" class="btn" data-go="capture">截屏录屏</button></div></div>'
    );
  }

  function onboardingHtml() {
    return (
      '<div class="card onboard"><h3>欢迎使用，先添加你的 WhatsApp 账号</h3><ol>' +
      '<li>点下面的按钮，给账号起个名字（如“工作号”），保存后程序会自动重启一次</li>' +
      '<li>重启后页面会出现二维码：手机 WhatsApp →“已关联的设备”→“关联设备”，扫码即可</li>' +
      '<li>登录成功后，在“群列表”里把要管理的群打开“托管”</li></ol>' +
      '<button type="button" class="btn primary" data-go="system">去添加 WhatsApp 账号</button></div>'
    );
  }

  function accountCard(s) {
    var first = Array.from(s.name || '')[0] || '?';
    var line = s.connected
      ? (s.nickname || s.selfId || s.name) + ' · 托管 ' + (s.managedCount || 0) + ' 群 · 今日 ' + (s.broadcastSentToday || 0) + ' 条'
      : stateText(s);
    return (
      '<button type="button" class="card acc-card' + (s.connected ? '' : ' dim') + '" data-card="' + esc(s.id) + '">' +
      '<span class="avatar" data-user>' + esc(first) + '<i class="dot' + (s.connected ? ' on' : '') + '"></i></span>' +
      '<span class="acc-meta"><b data-user>' + esc(s.name) + '</b><small>' + esc(line) + '</small></span></button>'
    );
  }

  function leadHtml(l) {
    var when = new Date(l.time);
    return (
      '<div class="lead"><div class="row"><span class="chip" data-user>' + esc(l.keyword) + '</span>' +
      '<span class="muted">' + esc(fmtShort(when)) + '</span>' +
      '<span class="muted" data-user>' + esc(l.account) + '</span>' +
      '<span class="muted">' + esc('群：' + (l.groupName || l.groupId)) + '</span>' +
      '<span data-user>' + esc((l.name || '') + '（' + l.userId + '）') + '</span></div>' +
      '<div data-user>' + esc(l.text) + '</div></div>'
    );
  }

  async function renderOverview() {
    var mine = ++seq;
    var view = document.getElementById('tab-overview');
    var now = new Date();
    var ids = state.order.slice();
    if (!ids.length) {
      view.innerHTML = headHtml(now) + onboardingHtml();
      return;
    }
    var fetched = await Promise.all(
      ids.map(function (id) {
        var base = '/api/a/' + encodeURIComponent(id);
        return Promise.all([
          req('GET', base + '/settings').catch(function () {
            return null;
          }),
          req('GET', base + '/leads').catch(function () {
            return [];
          }),
        ]);
      })
    );
    if (mine !== seq) return;
    var statuses = ids.map(function (id) {
      return state.accounts[id];
    });
    var items = [];
    var leads = [];
    statuses.forEach(function (s, i) {
      items = items.concat(liveItems(s, fetched[i][0], now));
      (Array.isArray(fetched[i][1]) ? fetched[i][1] : []).forEach(function (l) {
        leads.push(Object.assign({}, l, { account: s.name }));
      });
    });
    var reminders = await Promise.all(
      statuses.map(function (s, i) {
        return reminderItems(s, fetched[i][0]);
      })
    );
    if (mine !== seq) return;
    reminders.forEach(function (list) {
      items = items.concat(list);
    });
    items.sort(function (a, b) {
      return a.when - b.when;
    });
    leads.sort(function (a, b) {
      return b.time - a.time;
    });
    var midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
    var sum = function (key) {
      return statuses.reduce(function (n, s) {
        return n + (s[key] || 0);
      }, 0);
    };
    var online = statuses.filter(function (s) {
      return s.connected;
    }).length;
    var coming = items.slice(0, 6).map(function (it) {
      return (
        '<div class="item"><div class="when">' + esc(dayText(it.when, now)) + '</div>' +
        '<div class="grow"><b' + (it.user ? ' data-user' : '') + '>' + esc(it.title) + '</b><div class="muted">' + esc(it.line) + '</div></div>' +
        '<span class="chip">' + it.tag + '</span></div>'
      );
    });
    view.innerHTML =
      headHtml(now) +
      '<div class="figures">' +
      figure('在线账号', online + ' / ' + statuses.length) +
      figure('托管群', sum('managedCount')) +
      figure('今日群通知', sum('broadcastSentToday')) +
      figure('今日商机', leads.filter(function (l) {
        return l.time >= midnight;
      }).length) +
      '</div><div class="card"><h3>账号状态</h3><div class="acc-cards">' + statuses.map(accountCard).join('') + '</div></div>' +
      '<div class="grid2"><div class="card"><h3>接下来</h3><div class="muted">开播提醒和生日纪念日（所有账号）</div>' +
      (coming.length ? coming.join('') : '<div class="empty">30 天内没有开播提醒和生日纪念日</div>') + '</div>' +
      '<div class="card"><div class="row between"><h3>最新商机</h3><button type="button" class="link-btn" data-go="leads">查看全部</button></div>' +
      (leads.length ? leads.slice(0, 5).map(leadHtml).join('') : '<div class="empty">还没有商机。可以在“商机提醒”里设置关键词。</div>') +
      '</div></div>';
  }

  document.addEventListener('click', function (e) {
    var card = e.target.closest('[data-card]');
    if (!card) return;
    var id = card.getAttribute('data-card');
    // The switch clears the old account's data at once and redraws the view
    // when the new account's groups are in.
    if (id !== state.cur) switchAccount(id);
    go('groups');
  });

  window.renderOverview = renderOverview;
})();

// ---- Event reminders --------------------------------------------------------

(function () {
  var view = { draft: [], saving: false };
  var WEEKDAYS = '日一二三四五六';
  var LEADS = [
    [1440, '1 天'],
    [120, '2 小时'],
    [60, '1 小时'],
    [30, '30 分钟'],
    [10, '10 分钟'],
    [5, '5 分钟'],
    [0, '开播时'],
  ];
  var DEFAULT_MESSAGE = '【开播提醒】{title}\n{left}开播（{time}），欢迎准时来看！';

  function parseStart(text) {
    var m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2})$/.exec(String(text || '').trim());
    if (!m) return null;
    var d = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5]);
    return d.getMonth() === +m[2] - 1 && d.getDate() === +m[3] ? d : null;
  }

  // The chip under the start: how far away the event is, or its weekly slot.
  function chipText(live, now) {
    if (!live.start) return '';
    var when = parseStart(live.start);
    if (!when) return '时间不对';
    if (live.weekly) return '每周' + WEEKDAYS[when.getDay()] + ' ' + pad2(when.getHours()) + ':' + pad2(when.getMinutes());
    var mins = Math.round((when.getTime() - now.getTime()) / 60000);
    if (mins < -180) return '已结束';
    if (mins <= 0) return '直播中';
    var left = mins >= 1440 ? Math.floor(mins / 1440) + ' 天后' : mins >= 60 ? Math.floor(mins / 60) + ' 小时后' : mins + ' 分钟后';
    return left + '开播';
  }

  function leftText(m) {
    if (m === 0) return '现在';
    if (m % 60 === 0) return m / 60 + ' 小时后';
    if (m > 60) return Math.floor(m / 60) + ' 小时 ' + (m % 60) + ' 分钟后';
    return m + ' 分钟后';
  }

  // The text the reminder m minutes before the start would carry.
  function previewText(live) {
    var m = Math.max.apply(null, [0].concat(live.remind || []));
    var template = String(live.message || '').trim() ? live.message : DEFAULT_MESSAGE;
    var cut = template.split('\n');
    var at = cut.findIndex(function (l) {
      return /^\s*-{3,}\s*$/.test(l);
    });
    if (at >= 0) template = cut.slice(0, at).join('\n');
    var when = parseStart(live.start);
    var time = when ? pad2(when.getHours()) + ':' + pad2(when.getMinutes()) : '';
    return {
      m: m,
      text: template.split('{title}').join(live.title || '').split('{left}').join(leftText(m)).split('{time}').join(time),
    };
  }

  function newLive() {
    var t = new Date(Date.now() + 86400000);
    var start = t.getFullYear() + '-' + pad2(t.getMonth() + 1) + '-' + pad2(t.getDate()) + ' 20:00';
    return { id: '', enabled: true, title: '', start: start, weekly: false, remind: [30, 5], groups: [], message: DEFAULT_MESSAGE, atAll: false };
  }

  function groupOptions(live) {
    var ids = ((state.settings && state.settings.managedGroups) || []).slice();
    (live.groups || []).forEach(function (id) {
      if (ids.indexOf(id) < 0) ids.push(id);
    });
    return ids
      .map(function (id) {
        return (
          '<option value="' + esc(id) + '"' + ((live.groups || []).indexOf(id) >= 0 ? ' selected' : '') + ' data-user>' +
          esc(groupLabel(id) + '（' + id + '）') + '</option>'
        );
      })
      .join('');
  }

  function rowHtml(live, i, now) {
    var chip = chipText(live, now);
    var leads = LEADS.map(function (l) {
      return '<label class="check"><input type="checkbox" data-lead="' + l[0] + '"' + ((live.remind || []).indexOf(l[0]) >= 0 ? ' checked' : '') + '> ' + l[1] + '</label>';
    }).join('');
    return (
      '<div class="card live" data-i="' + i + '"><div class="row">' +
      '<label class="switch"><input type="checkbox" data-k="enabled"' + (live.enabled ? ' checked' : '') + '><span></span></label>' +
      '<input data-k="title" class="grow" placeholder="直播主题，如 新品发布会" value="' + esc(live.title) + '">' +
      '<input type="datetime-local" data-k="start" value="' + esc(String(live.start || '').replace(' ', 'T')) + '">' +
      '<span class="chip live-chip"' + (chip ? '' : ' hidden') + '>' + esc(chip) + '</span>' +
      '<label class="check"><input type="checkbox" data-k="weekly"' + (live.weekly ? ' checked' : '') + '> 每周重复</label>' +
      '<select multiple size="2" data-k="groups" title="不选 = 全部托管群">' + groupOptions(live) + '</select>' +
      '<button type="button" class="btn small" data-preview>预览</button>' +
      '<button type="button" class="btn small danger" data-del>删除</button></div>' +
      '<div class="row">提前：' + leads + '</div>' +
      '<textarea data-k="message" rows="3" placeholder="提醒内容（留空用默认）：【开播提醒】{title}&#10;{left}开播（{time}），欢迎准时来看！">' + esc(live.message) + '</textarea></div>'
    );
  }

  function drawRows() {
    var rows = document.getElementById('liveRows');
    var now = new Date();
    rows.innerHTML = view.draft.length
      ? view.draft
          .map(function (live, i) {
            return rowHtml(live, i, now);
          })
          .join('')
      : '<div class="card empty">还没有直播。点“新增直播”，填好主题和开播时间。</div>';
  }

  function drawChip(box, live) {
    var chip = box.querySelector('.live-chip');
    var text = chipText(live, new Date());
    chip.textContent = text;
    chip.hidden = !text;
  }

  function onEdit(e) {
    var box = e.target.closest('.live');
    if (!box) return;
    var live = view.draft[Number(box.getAttribute('data-i'))];
    if (!live) return;
    if (e.target.hasAttribute('data-lead')) {
      live.remind = Array.from(box.querySelectorAll('[data-lead]:checked')).map(function (c) {
        return Number(c.getAttribute('data-lead'));
      });
      return;
    }
    var key = e.target.getAttribute('data-k');
    if (key === 'enabled' || key === 'weekly') live[key] = e.target.checked;
    else if (key === 'start') live.start = e.target.value.replace('T', ' ');
    else if (key === 'groups') {
      live.groups = Array.from(e.target.selectedOptions).map(function (o) {
        return Number(o.value);
      });
    } else if (key) live[key] = e.target.value;
    if (key === 'start' || key === 'weekly') drawChip(box, live);
  }

  function onButton(e) {
    var button = e.target.closest('button');
    var box = e.target.closest('.live');
    if (!button || !box) return;
    var i = Number(box.getAttribute('data-i'));
    if (button.hasAttribute('data-del')) {
      view.draft.splice(i, 1);
      drawRows();
    } else if (button.hasAttribute('data-preview')) {
      var p = previewText(view.draft[i]);
      ask('预览（不会发送）', { rows: 6, value: p.text, hint: '这是开播前 ' + p.m + ' 分钟那一次的内容。' });
    }
  }

  async function save() {
    if (view.saving) return;
    view.saving = true;
    var button = document.getElementById('liveSave');
    button.disabled = true;
    var saved = await saveSettings({ lives: view.draft }, '开播提醒已保存');
    view.saving = false;
    button.disabled = false;
    if (saved && state.tab === 'live' && state.settings === saved) renderLive();
  }

  function renderLive() {
    var tab = document.getElementById('tab-live');
    if (!tab.querySelector('#liveRows')) {
      tab.innerHTML =
        '<div class="card toolbar"><h3>开播提醒</h3><span class="grow"></span>' +
        '<button type="button" class="btn" id="liveAdd">新增直播</button>' +
        '<button type="button" class="btn primary" id="liveSave">保存</button></div>' +
        '<p class="muted hint">填好开播时间，到开播前设定的时间自动发群通知（可以选多个时间，比如开播前 30 分钟和 5 分钟各一次）。内容可用 {title} 主题、{left} 还有多久、{time} 开播时间；用单独一行 --- 分隔多条，随机发一条。勾选“每周重复”后，每周同一天同一时间都会提醒。提醒同样受群通知间隔和每日上限约束。</p>' +
        '<div id="liveRows"></div>';
      tab.querySelector('#liveAdd').addEventListener('click', function () {
        view.draft.push(newLive());
        drawRows();
      });
      tab.querySelector('#liveSave').addEventListener('click', save);
      var rows = tab.querySelector('#liveRows');
      rows.addEventListener('input', onEdit);
      rows.addEventListener('change', onEdit);
      rows.addEventListener('click', onButton);
    }
    view.draft = JSON.parse(JSON.stringify((state.settings && state.settings.lives) || []));
    drawRows();
  }

  window.renderLive = renderLive;
})();

// ---- Lead alerts ------------------------------------------------------------

(function () {
  var view = { seq: 0, saving: false };

  function splitKeywords(text) {
    return String(text || '')
      .split(/[\r\n,，]+/)
      .map(function (k) {
        return k.trim();
      })
      .filter(Boolean);
  }

  // Keywords are found in the raw text and each piece is escaped on its own:
  // marking the escaped text would break entities such as "&amp;".
  function markedText(text, keywords) {
    var raw = String(text || '');
    var words = keywords.filter(Boolean);
    if (!words.length) return esc(raw);
    var out = '';
    var i = 0;
    while (i < raw.length) {
      var best = -1;
      var word = '';
      words.forEach(function (w) {
        var at = raw.indexOf(w, i);
        if (at >= 0 && (best < 0 || at < best || (at === best && w.length > word.length))) {
          best = at;
          word = w;
        }
      });
      if (best < 0) break;
      out += esc(raw.slice(i, best)) + '<mark>' + esc(word) + '</mark>';
      i = best + word.length;
    }
    return out + esc(raw.slice(i));
  }

  function recordHtml(l, keywords) {
    var when = new Date(l.time);
    return (
      '<div class="lead"><div class="row"><span class="chip" data-user>' + esc(l.keyword) + '</span>' +
      '<span class="muted">' + esc(fmtShort(when)) + '</span>' +
      '<span class="muted">群：<span data-user>' + esc(l.groupName) + '</span>（' + esc(l.groupId) + '）</span>' +
      '<span data-user>' + esc(l.name || '') + '（' + esc(l.userId) + '）</span></div>' +
      '<div class="lead-text" data-user>' + markedText(l.text, keywords) + '</div></div>'
    );
  }

  async function loadLog() {
    var mine = ++view.seq;
    var acc = state.cur;
    var list = await run(function () {
      return req('GET', A('/leads'));
    });
    if (mine !== view.seq || state.cur !== acc || !Array.isArray(list)) return;
    var box = document.getElementById('leadLog');
    if (!box) return;
    var keywords = ((state.settings && state.settings.leads) || {}).keywords || [];
    list = list.slice().sort(function (a, b) {
      return b.time - a.time;
    });
    box.innerHTML = list.length
      ? list
          .map(function (l) {
            return recordHtml(l, keywords);
          })
          .join('')
      : '<div class="empty">还没有商机记录。</div>';
  }

  async function save() {
    if (view.saving) return;
    var keywords = splitKeywords(document.getElementById('leadWords').value);
    var on = document.getElementById('leadOn').checked;
    if (on && !keywords.length) {
      toast('请至少填一个关键词', true);
      return;
    }
    var notify = Number(document.getElementById('leadTo').value.trim());
    view.saving = true;
    var button = document.getElementById('leadSave');
    button.disabled = true;
    var saved = await saveSettings(
      {
        leads: {
          enabled: on,
          keywords: keywords,
          notifyQQ: Number.isSafeInteger(notify) && notify > 0 ? notify : 0,
          cooldownMin: num('#leadCool'),
          onlyManaged: document.getElementById('leadManaged').checked,
        },
      },
      '商机提醒已保存'
    );
    view.saving = false;
    button.disabled = false;
    if (saved && state.tab === 'leads' && state.settings === saved) renderLeads();
  }

  async function clearLog(e) {
    var button = e.currentTarget;
    if (button.disabled || !confirm('清空这个号的所有商机记录？')) return;
    button.disabled = true;
    var done = await run(function () {
      return req('DELETE', A('/leads'));
    });
    button.disabled = false;
    if (done) loadLog();
  }

  function renderLeads() {
    var tab = document.getElementById('tab-leads');
    var cfg = (state.settings && state.settings.leads) || {};
    tab.innerHTML =
      '<div class="grid2"><div class="card"><div class="row between"><h3>关键词商机提醒</h3>' +
      '<label class="switch"><input type="checkbox" id="leadOn"' + (cfg.enabled ? ' checked' : '') + '><span></span></label></div>' +
      '<label>关键词（每行一个，不区分大小写）</label>' +
      '<textarea id="leadWords" rows="5" placeholder="报价&#10;多少钱&#10;怎么买&#10;合作">' + esc((cfg.keywords || []).join('\n')) + '</textarea>' +
      '<label>提醒发给（手机号，含国家区号）</label>' +
      '<input id="leadTo" class="wide" inputmode="numeric" placeholder="填自己的号码 = 发到“给自己发消息”；不填则只记录" value="' + esc(cfg.notifyQQ || '') + '">' +
      '<div class="row">同一个人在同一个群 <input id="leadCool" type="number" min="1" class="days" value="' + esc(cfg.cooldownMin || 10) + '"> 分钟内只提醒一次</div>' +
      '<label class="check"><input type="checkbox" id="leadManaged"' + (cfg.onlyManaged ? ' checked' : '') + '> 只看托管群（不勾 = 这个号所在的所有群）</label>' +
      '<p class="muted hint">群里有人说到关键词时，用这个号私聊通知你，同时记到右边的列表里。接收人只能是这个号通讯录里已有的联系人，或这个号自己。</p>' +
      '<div class="row end"><button type="button" class="btn primary" id="leadSave">保存</button></div></div>' +
      '<div class="card"><div class="row between"><h3>商机记录</h3><div class="row">' +
      '<button type="button" class="btn small" id="leadReload">刷新</button>' +
      '<button type="button" class="btn small danger" id="leadClear">清空</button></div></div>' +
      '<div id="leadLog"></div></div></div>';
    tab.querySelector('#leadSave').addEventListener('click', save);
    tab.querySelector('#leadReload').addEventListener('click', loadLog);
    tab.querySelector('#leadClear').addEventListener('click', clearLog);
    loadLog();
  }

  window.renderLeads = renderLeads;
})();

// ---- Asset library ----------------------------------------------------------

(function () {
  var items = [];
  var loadSeq = 0;
  var query = '';
  var picker = { done: null, filter: null, q: '' };
  var KIND_WORDS = { image: '图片', video: '视频', text: '文字' };

  function matches(it, q) {
    if (!q) return true;
    return ((it.title || '') + ' ' + (it.text || '')).toLowerCase().indexOf(q) >= 0;
  }

  function thumbHtml(it) {
    if (it.kind === 'image') return '<img loading="lazy" alt="" src="' + esc(fileUrl(it.media)) + '">';
    if (it.kind === 'video') return '<video muted preload="metadata" src="' + esc(fileUrl(it.media) + '#t=0.5') + '"></video>';
    return '<div class="lib-text" data-user>' + esc(it.text) + '</div>';
  }

  function itemHtml(it, buttons) {
    var when = new Date(it.createdAt || 0);
    var meta = [KIND_WORDS[it.kind] || it.kind, sizeText(it.size), fmtShort(when)]
      .filter(Boolean)
      .map(function (t) {
        return '<span>' + esc(t) + '</span>';
      })
      .join(' · ');
    return (
      '<div class="lib-item" data-id="' + esc(it.id) + '"><div class="lib-thumb">' + thumbHtml(it) + '</div>' +
      '<div class="lib-body"><b class="lib-title" data-user title="' + esc(it.title) + '">' + esc(it.title) + '</b>' +
      '<div class="muted lib-meta">' + meta + '</div>' +
      (it.media && it.text ? '<div class="muted lib-line" data-user>' + esc(it.text) + '</div>' : '') +
      (buttons
        ? '<div class="row"><button type="button" class="btn small primary" data-use>用来群发</button>' +
          '<button type="button" class="btn small" data-edit>编辑</button>' +
          '<button type="button" class="btn small danger" data-del>删除</button></div>'
        : '') +
      '</div></div>'
    );
  }

  async function loadLibrary() {
    var mine = ++loadSeq;
    var list = await run(function () {
      return req('GET', '/api/library');
    });
    if (Array.isArray(list) && mine === loadSeq) items = list;
    return items;
  }

  function getLibrary() {
    return items;
  }

  // All tiles are drawn once; a search only hides and shows them, so a
  // keystroke in a full library costs no rebuild.
  function drawGrid() {
    var grid = document.getElementById('libGrid');
    if (!grid) return;
    if (!items.length) {
      grid.innerHTML = '<div class="empty">素材库是空的。可以新建文字素材，或在“截屏录屏”里把截图、录屏存进来。</div>';
      return;
    }
    grid.innerHTML =
      items
        .map(function (it) {
          return itemHtml(it, true);
        })
        .join('') + '<div class="empty" id="libNone" hidden>没有符合的素材</div>';
    filterGrid();
  }

  function filterGrid() {
    var grid = document.getElementById('libGrid');
    var none = document.getElementById('libNone');
    if (!grid || !none) return;
    var q = query.trim().toLowerCase();
    var tiles = grid.children;
    var shown = 0;
    for (var i = 0; i < items.length && i < tiles.length; i++) {
      var hit = matches(items[i], q);
      if (tiles[i].hidden === hit) tiles[i].hidden = !hit;
      if (hit) shown += 1;
    }
    none.hidden = shown > 0;
  }

  function byId(id) {
    return items.find(function (it) {
      return it.id === id;
    });
  }

  async function newText(e) {
    var button = e.currentTarget;
    if (button.disabled) return;
    var text = await ask('新建文字素材', { rows: 8, hint: '常用的通知、介绍、话术等。第一行会作为标题。' });
    if (text === undefined || !text.trim()) return;
    button.disabled = true;
    var item = await run(function () {
      return req('POST', '/api/library', { title: firstLine(text, 30), text: text, media: '' });
    });
    button.disabled = false;
    if (!item) return;
    await loadLibrary();
    drawGrid();
    toast('已存入素材库');
  }

  async function edit(it) {
    var title = await ask('素材标题', { rows: 1, value: it.title });
    if (title === undefined) return;
    var text = await ask('素材文字', { rows: 8, value: it.text, hint: it.media ? '发送时和图片 / 视频一起发出的文字，可以留空。' : '' });
    if (text === undefined) return;
    var saved = await run(function () {
      return req('PUT', '/api/library/' + encodeURIComponent(it.id), { title: title, text: text });
    });
    if (!saved) return;
    await loadLibrary();
    drawGrid();
    toast('已保存');
  }

  async function remove(it) {
    if (!confirm('删除素材“' + it.title + '”？')) return;
    var done = await run(function () {
      return req('DELETE', '/api/library/' + encodeURIComponent(it.id));
    });
    if (!done) return;
    await loadLibrary();
    drawGrid();
    toast('已删除');
  }

  // The announcement view keeps its markup once drawn, so the text put in here
  // is there when it opens.
  function useForBroadcast(it) {
    if (!document.getElementById('bcText')) viewRender.broadcast();
    useItem(it);
    go('broadcast');
  }

  function onGridClick(e) {
    var button = e.target.closest('button');
    var box = e.target.closest('.lib-item');
    if (!button || !box) return;
    var it = byId(box.getAttribute('data-id'));
    if (!it) return;
    if (button.hasAttribute('data-use')) useForBroadcast(it);
    else if (button.hasAttribute('data-edit')) edit(it);
    else if (button.hasAttribute('data-del')) remove(it);
  }

  async function renderLibrary() {
    var tab = document.getElementById('tab-library');
    if (!tab.querySelector('#libGrid')) {
      tab.innerHTML =
        '<div class="card toolbar"><button type="button" class="btn primary" id="libNew">新建文字素材</button>' +
        '<input id="libSearch" class="grow" type="search" placeholder="搜索标题或内容"></div>' +
        '<p class="muted hint">截图和录屏可以在“截屏录屏”或“群通知”里存进来。素材长期保存，所有账号共用。</p>' +
        '<div id="libGrid" class="lib-grid"></div>';
      tab.querySelector('#libNew').addEventListener('click', newText);
      tab.querySelector('#libSearch').addEventListener('input', function (e) {
        query = e.target.value;
        filterGrid();
      });
      tab.querySelector('#libGrid').addEventListener('click', onGridClick);
    }
    drawGrid();
    await loadLibrary();
    if (state.tab === 'library') drawGrid();
  }

  // ---- Picker ----

  // The dialog's markup is made once, in the page's own picker frame.
  function pickerBox() {
    var mask = document.getElementById('pickerMask');
    var box = document.getElementById('picker');
    if (box.querySelector('#pickGrid')) return mask;
    box.innerHTML =
      '<div class="row between"><h3>从素材库选择</h3>' +
      '<button type="button" class="btn small" id="pickClose">关闭</button></div>' +
      '<input id="pickSearch" type="search" class="wide" placeholder="搜索标题或内容"><div id="pickGrid" class="lib-grid pick-grid"></div>';
    box.querySelector('#pickClose').addEventListener('click', closePicker);
    box.querySelector('#pickSearch').addEventListener('input', function (e) {
      picker.q = e.target.value;
      drawPicker();
    });
    box.querySelector('#pickGrid').addEventListener('click', function (e) {
      var item = e.target.closest('.lib-item');
      var it = item && byId(item.getAttribute('data-id'));
      if (!it) return;
      var done = picker.done;
      closePicker();
      if (done) done(it);
    });
    return mask;
  }

  function closePicker() {
    picker.done = null;
    document.getElementById('pickerMask').hidden = true;
  }

  function drawPicker() {
    var q = picker.q.trim().toLowerCase();
    var shown = items.filter(function (it) {
      return (!picker.filter || picker.filter(it)) && matches(it, q);
    });
    document.getElementById('pickGrid').innerHTML = shown.length
      ? shown
          .map(function (it) {
            return itemHtml(it, false);
          })
          .join('')
      : '<div class="empty">没有可选的素材</div>';
  }

  async function openPicker(done, filter) {
    var mask = pickerBox();
    picker.done = done;
    picker.filter = filter || null;
    picker.q = '';
    mask.querySelector('#pickSearch').value = '';
    mask.hidden = false;
    drawPicker();
    await loadLibrary();
    if (!mask.hidden) drawPicker();
  }

  // Keeps a capture for good; the caller gets the new item.
  async function saveToLibrary(title, media) {
    var item = await run(function () {
      return req('POST', '/api/library', { title: title || '', text: '', media: media });
    });
    if (!item) return undefined;
    await loadLibrary();
    if (state.tab === 'library') drawGrid();
    toast('已存入素材库');
    return item;
  }

  window.renderLibrary = renderLibrary;
  window.loadLibrary = loadLibrary;
  window.getLibrary = getLibrary;
  window.openPicker = openPicker;
  window.saveToLibrary = saveToLibrary;
})();
