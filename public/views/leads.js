// Lead alerts: keywords that bring a private notice, and the log of leads.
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
      '商机提醒已保存',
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
      '<a class="btn small" id="leadExport" href="' + esc(A('/leads.csv')) + '" download>导出 CSV</a>' +
      '<button type="button" class="btn small danger" id="leadClear">清空</button></div></div>' +
      '<div id="leadLog"></div></div></div>';
    tab.querySelector('#leadSave').addEventListener('click', save);
    tab.querySelector('#leadReload').addEventListener('click', loadLog);
    tab.querySelector('#leadClear').addEventListener('click', clearLog);
    loadLog();
  }

  registerView('leads', {
    render: renderLeads,
    subtitle: '群里有人提到关键词时私信通知你',
  });
})();
