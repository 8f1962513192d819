// Live-stream reminders: before a stream starts, a notice to its groups.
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
      '<select multiple size="2" data-k="groups" title="不选 = 全部托管群">' + groupOptions(live.groups) + '</select>' +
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

  registerView('live', {
    render: renderLive,
    subtitle: '开播前自动提醒，可 @全体成员',
  });
})();
