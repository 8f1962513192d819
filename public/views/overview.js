// The overview: every account at a glance, with what comes next.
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

  // Today's automatic actions of one account by action; null when the account
  // keeps no moderation log or it could not be read.
  function todayCounts(id) {
    return req('GET', '/api/a/' + encodeURIComponent(id) + '/moderation/today').catch(function () {
      return null;
    });
  }

  function moderationHtml(counts) {
    var known = counts.filter(Boolean);
    if (!known.length) return '';
    var labels = (views.moderation && views.moderation.actions) || {};
    var chips = Object.keys(labels).map(function (action) {
      var n = known.reduce(function (sum, c) {
        return sum + (Number(c[action]) || 0);
      }, 0);
      return '<span class="chip" data-action="' + esc(action) + '">' + esc(labels[action]) + ' <b>' + esc(n) + '</b></span>';
    });
    return (
      '<div class="card"><div class="row between"><h3>今日自动处理</h3><button type="button" class="link-btn" data-go="moderation">查看记录</button></div>' +
      '<div class="mod-today">' + chips.join('') + '</div></div>'
    );
  }

  // What the last draw fetched for the accounts of `ids`; status pushes redraw
  // from it without asking the server again.
  var fetchedFor = null;
  var fetching = false;

  async function renderOverview() {
    var mine = ++seq;
    fetching = true;
    var view = document.getElementById('tab-overview');
    var now = new Date();
    var ids = state.order.slice();
    if (!ids.length) {
      fetching = false;
      fetchedFor = null;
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
          todayCounts(id),
        ]);
      }),
    );
    if (mine !== seq) return;
    var reminders = await Promise.all(
      ids.map(function (id, i) {
        return reminderItems(state.accounts[id], fetched[i][0]);
      }),
    );
    if (mine !== seq) return;
    fetching = false;
    fetchedFor = { ids: ids, fetched: fetched, reminders: reminders };
    paint(now);
  }

  function paint(now) {
    var ids = fetchedFor.ids;
    var fetched = fetchedFor.fetched;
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
    fetchedFor.reminders.forEach(function (list) {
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
    document.getElementById('tab-overview').innerHTML =
      headHtml(now) +
      '<div class="figures">' +
      figure('在线账号', online + ' / ' + statuses.length) +
      figure('托管群', sum('managedCount')) +
      figure('今日群通知', sum('broadcastSentToday')) +
      figure('今日商机', leads.filter(function (l) {
        return l.time >= midnight;
      }).length) +
      '</div>' + moderationHtml(fetched.map(function (f) {
        return f[2];
      })) +
      '<div class="card"><h3>账号状态</h3><div class="acc-cards">' + statuses.map(accountCard).join('') + '</div></div>' +
      '<div class="grid2"><div class="card"><h3>接下来</h3><div class="muted">开播提醒和生日纪念日（所有账号）</div>' +
      (coming.length ? coming.join('') : '<div class="empty">30 天内没有开播提醒和生日纪念日</div>') + '</div>' +
      '<div class="card"><div class="row between"><h3>最新商机</h3><button type="button" class="link-btn" data-go="leads">查看全部</button></div>' +
      (leads.length ? leads.slice(0, 5).map(leadHtml).join('') : '<div class="empty">还没有商机。可以在“商机提醒”里设置关键词。</div>') +
      '</div></div>';
  }

  // A push of any account: the figures and cards follow it; an account added
  // or removed since the last fetch takes a whole draw. A draw on its way
  // paints the statuses as they are when its answers are in.
  function onStatus() {
    if (fetching) return;
    if (fetchedFor && fetchedFor.ids.join('\n') === state.order.join('\n')) paint(new Date());
    else renderOverview();
  }

  // A new record of an account: its counts are fetched again while the
  // overview is shown; one request per account at a time.
  var recounting = new Set();

  async function onModeration(data) {
    if (!data || state.tab !== 'overview' || fetching || !fetchedFor || recounting.has(data.acc)) return;
    var at = fetchedFor.ids.indexOf(data.acc);
    if (at < 0) return;
    recounting.add(data.acc);
    var counts = await todayCounts(data.acc);
    recounting.delete(data.acc);
    var drawn = fetchedFor;
    if (!counts || !drawn || fetching || drawn.ids[at] !== data.acc || state.tab !== 'overview') return;
    drawn.fetched[at][2] = counts;
    paint(new Date());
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

  registerView('overview', {
    render: renderOverview,
    onStatus: onStatus,
    streams: { moderation: onModeration },
    subtitle: '所有账号的运行情况一目了然',
    accountless: true,
  });
})();
