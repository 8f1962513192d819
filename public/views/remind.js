// Scheduled private messages: birthdays and anniversaries on solar or lunar dates.
(function () {
  // Contacts and the status map belong to one account and go when it changes.
  var rmView = { draft: [], acc: null, contacts: [], statuses: {}, saving: false, nextSeq: 0, nextTimer: null, previewing: false };
  var REMIND_KINDS = [
    ['birthday', '生日'],
    ['anniversary', '纪念日'],
    ['other', '其他'],
  ];

  function newReminder() {
    return { id: '', enabled: true, qq: 0, name: '', kind: 'birthday', date: '', time: '08:00', message: '', useAI: false, lunar: false };
  }

  function contactName(c) {
    return c.remark || c.nickname || '';
  }

  function renderRemind() {
    var view = $('#tab-remind');
    if (!view.querySelector('#rmRows')) {
      view.innerHTML =
        '<div class="card"><div class="row between"><h3>生日 / 纪念日私信</h3><div class="row">' +
        '<button type="button" class="btn" id="rmContacts">读取通讯录</button>' +
        '<button type="button" class="btn" id="rmAdd">新增</button>' +
        '<button type="button" class="btn primary" id="rmSave">保存</button></div></div>' +
        '<div class="muted hint"><p>每年到了日期就在设定的时间自动私信对方。日期写 MM-DD（如 03-08）或 YYYY-MM-DD（带年份时内容里可用 {years}：生日是年龄，纪念日是周年数）；{name} 是称呼。用单独一行 --- 分隔多条，随机发一条；勾选“AI 写”时内容是写作要求，到时由 AI 写一条。</p>' +
        '<p>农历：每年在对应的公历日发送；闰月不重复发；小月没有三十时在廿九发；年数按农历年计算。公历 2 月 29 日在平年的 2 月 28 日发送。</p></div>' +
        '<p id="rmLine" class="muted"></p><datalist id="rmPeople"></datalist><div id="rmRows"></div></div>';
      view.querySelector('#rmContacts').addEventListener('click', loadContacts);
      view.querySelector('#rmAdd').addEventListener('click', function () {
        rmView.draft.push(newReminder());
        drawRemindRows();
      });
      view.querySelector('#rmSave').addEventListener('click', saveReminders);
      var rows = view.querySelector('#rmRows');
      rows.addEventListener('input', onRemindEdit);
      rows.addEventListener('change', onRemindEdit);
      rows.addEventListener('click', onRemindButton);
    }
    if (rmView.acc !== state.cur) {
      rmView.acc = state.cur;
      rmView.contacts = [];
      rmView.statuses = {};
      $('#rmLine').textContent = '';
    }
    drawPeople();
    rmView.draft = JSON.parse(JSON.stringify((state.settings && state.settings.reminders) || []));
    drawRemindRows();
    var acc = state.cur;
    req('GET', A('/reminders/status'))
      .then(function (map) {
        if (state.cur !== acc || !map) return;
        rmView.statuses = map;
        if (state.tab === 'remind') drawRemindRows();
      })
      .catch(function () {});
  }

  function drawPeople() {
    $('#rmPeople').innerHTML = rmView.contacts
      .map(function (c) {
        return '<option value="' + esc(c.user_id) + '" label="' + esc(contactName(c)) + '"></option>';
      })
      .join('');
  }

  async function loadContacts(e) {
    var button = e.currentTarget;
    if (button.disabled) return;
    var acc = state.cur;
    button.disabled = true;
    var list = await run(function () {
      return req('GET', A('/friends'));
    });
    button.disabled = false;
    if (!Array.isArray(list) || state.cur !== acc) return;
    rmView.contacts = list;
    drawPeople();
    var line = '已读取 ' + list.length + ' 个联系人，在手机号框里输入可搜索选择';
    $('#rmLine').textContent = line;
    toast(line);
  }

  function remindRowHtml(r, i) {
    var opt = function (value, label, cur) {
      return '<option value="' + value + '"' + (cur === value ? ' selected' : '') + '>' + label + '</option>';
    };
    var status = rmView.statuses[r.id];
    return (
      '<div class="card remind" data-i="' + i + '"><div class="row">' +
      '<label class="switch"><input type="checkbox" data-k="enabled"' + (r.enabled ? ' checked' : '') + '><span></span></label>' +
      '<select data-k="kind">' + REMIND_KINDS.map(function (k) {
        return opt(k[0], k[1], r.kind);
      }).join('') + '</select>' +
      '<input data-k="name" class="short" placeholder="称呼，如 妈妈" value="' + esc(r.name) + '">' +
      '<input data-k="qq" list="rmPeople" inputmode="numeric" placeholder="对方手机号（含区号）" value="' + esc(r.qq || '') + '">' +
      '<select data-k="lunar">' + opt('0', '公历', r.lunar ? '1' : '0') + opt('1', '农历', r.lunar ? '1' : '0') + '</select>' +
      '<input data-k="date" class="short" placeholder="' + (r.lunar ? '农历 MM-DD' : 'MM-DD') + '" value="' + esc(r.date) + '">' +
      '<input type="time" data-k="time" value="' + esc(r.time) + '">' +
      '<span class="chip next-chip"></span>' +
      '<label class="check"><input type="checkbox" data-k="useAI"' + (r.useAI ? ' checked' : '') + '> AI 写</label>' +
      '<button type="button" class="btn small" data-preview>预览</button>' +
      '<button type="button" class="btn small danger" data-del>删除</button></div>' +
      '<textarea data-k="message" rows="2" placeholder="' +
      (r.useAI ? '写作要求（可选），例如：提到她最近换了新工作，语气温暖一点' : '内容，例如：{name}，生日快乐！祝你 {years} 岁这一年顺顺利利 🎂') + '">' +
      esc(r.message) + '</textarea>' +
      (status ? '<div class="muted">上次：<span>' + esc(status) + '</span></div>' : '') + '</div>'
    );
  }

  function drawRemindRows() {
    var rows = $('#rmRows');
    if (!rows) return;
    rows.innerHTML = rmView.draft.length
      ? rmView.draft.map(remindRowHtml).join('')
      : '<div class="empty">还没有定时私信。点“新增”添加家人朋友的生日或纪念日。</div>';
    queueNextDates();
  }

  // One request for all rows 250 ms after the last date edit; an answer that a
  // newer request or an account change overtook is dropped.
  function queueNextDates() {
    clearTimeout(rmView.nextTimer);
    var mine = ++rmView.nextSeq;
    rmView.nextTimer = setTimeout(async function () {
      var acc = state.cur;
      var list = rmView.draft.map(function (r) {
        return { date: r.date, lunar: !!r.lunar };
      });
      if (!list.length) return;
      var answer;
      try {
        answer = await req('POST', '/api/reminders/next', list);
      } catch (e) {
        return;
      }
      if (mine !== rmView.nextSeq || state.cur !== acc || !Array.isArray(answer)) return;
      document.querySelectorAll('#rmRows .remind').forEach(function (box) {
        var n = answer[Number(box.getAttribute('data-i'))];
        var chip = box.querySelector('.next-chip');
        if (!n || !chip) return;
        chip.innerHTML = nextChipHtml(n);
        chip.className = 'chip next-chip' + (n.days < 0 ? ' bad' : n.days === 0 ? ' ok' : '');
      });
    }, 250);
  }

  function nextChipHtml(n) {
    if (n.days < 0) return '日期格式不对';
    var d = /^\d{4}-(\d{2})-(\d{2})$/.exec(n.solar || '');
    var when = d ? '<span>（</span><span>' + esc(Number(d[1]) + '月' + Number(d[2]) + '日') + '</span><span>）</span>' : '';
    // The lunar label names a date of the Chinese calendar; it is shown as written.
    return (n.text ? '<span data-user>' + esc(n.text) + '</span> · ' : '') + '<span>' + (n.days === 0 ? '今天' : esc(n.days + ' 天后')) + '</span>' + when;
  }

  function onRemindEdit(e) {
    var box = e.target.closest('.remind');
    var key = e.target.getAttribute('data-k');
    if (!box || !key) return;
    var r = rmView.draft[Number(box.getAttribute('data-i'))];
    if (!r) return;
    if (key === 'enabled') r.enabled = e.target.checked;
    else if (key === 'useAI') r.useAI = e.target.checked;
    else if (key === 'lunar') r.lunar = e.target.value === '1';
    else if (key === 'qq') {
      var n = Number(String(e.target.value).trim());
      r.qq = Number.isSafeInteger(n) && n > 0 ? n : 0;
      var c = rmView.contacts.find(function (p) {
        return String(p.user_id) === String(e.target.value).trim();
      });
      if (c && !r.name.trim() && contactName(c)) {
        r.name = contactName(c);
        box.querySelector('[data-k="name"]').value = r.name;
      }
    } else r[key] = e.target.value;
    if ((key === 'useAI' || key === 'lunar') && e.type === 'change') drawRemindRows();
    else if (key === 'date') queueNextDates();
  }

  async function onRemindButton(e) {
    var button = e.target.closest('button');
    var box = e.target.closest('.remind');
    if (!button || !box) return;
    var i = Number(box.getAttribute('data-i'));
    var r = rmView.draft[i];
    if (!r) return;
    if (button.hasAttribute('data-del')) {
      rmView.draft.splice(i, 1);
      drawRemindRows();
      return;
    }
    if (!button.hasAttribute('data-preview') || rmView.previewing) return;
    rmView.previewing = true;
    var kids = Array.from(button.childNodes);
    button.disabled = true;
    button.textContent = r.useAI ? 'AI 写作中…' : '生成中…';
    var answer = await run(function () {
      return req('POST', A('/reminders/preview'), r);
    });
    button.replaceChildren.apply(button, kids);
    button.disabled = false;
    rmView.previewing = false;
    if (answer && typeof answer.text === 'string') {
      await ask('预览（不会发送）', { rows: 8, value: answer.text, hint: r.useAI ? '到时会重新写一条。' : '有多条用 --- 分隔时，每次随机选一条。' });
    }
  }

  async function saveReminders() {
    if (rmView.saving) return;
    rmView.saving = true;
    var button = $('#rmSave');
    button.disabled = true;
    var saved = await saveSettings({ reminders: rmView.draft }, '定时私信已保存');
    rmView.saving = false;
    button.disabled = false;
    if (saved && state.tab === 'remind' && state.settings === saved) {
      rmView.draft = JSON.parse(JSON.stringify(saved.reminders || []));
      drawRemindRows();
    }
  }

  registerView('remind', {
    render: renderRemind,
    subtitle: '生日、纪念日自动私信，支持农历',
    state: rmView,
  });
})();
