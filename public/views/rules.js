// Keyword rules: replies and banned words, each with its groups and match mode.
(function () {
  // The draft is rebuilt from the settings each time the view is opened; a
  // group-list reload on reconnect does not redraw it, so unsaved edits stay.
  // `hits`: each rule's hits by rule id, as last loaded; `counted` is false
  // when this program keeps no moderation log (or it could not be read).
  var rulesView = { draft: [], saving: false, hits: {}, counted: false, hitsSeq: 0, hitsBusy: false };

  function newRule() {
    return { id: '', enabled: true, type: 'reply', match: 'contains', keyword: '', reply: '', recall: true, muteSeconds: 600, groups: [] };
  }

  function renderRules() {
    var view = $('#tab-rules');
    if (!view.querySelector('#ruleRows')) {
      view.innerHTML =
        '<div class="card toolbar"><button type="button" class="btn primary" id="ruleAdd">新增规则</button>' +
        '<label class="row">自动回复冷却 <input id="ruleCooldown" type="number" min="0" max="3600" class="days"> 秒</label>' +
        '<span class="grow"></span><button type="button" class="btn primary" id="ruleSave">保存</button></div>' +
        '<p class="muted hint" data-i18n-html>从上到下匹配，只执行第一条命中的规则。违规词规则不处罚群主、管理员和白名单。回复内容可用 {at} {phone} {name}；单独一行 --- 隔开多条回复时随机发一条；点“插入图片”可以回复图片。</p>' +
        '<div id="ruleRows"></div>';
      view.querySelector('#ruleAdd').addEventListener('click', function () {
        rulesView.draft.push(newRule());
        drawRuleRows();
      });
      view.querySelector('#ruleSave').addEventListener('click', saveRules);
      var rows = view.querySelector('#ruleRows');
      rows.addEventListener('input', onRuleEdit);
      rows.addEventListener('change', onRuleEdit);
      rows.addEventListener('click', onRuleButton);
    }
    var s = state.settings || {};
    rulesView.draft = JSON.parse(JSON.stringify(s.rules || []));
    view.querySelector('#ruleCooldown').value = s.autoReplyCooldown === undefined ? 5 : s.autoReplyCooldown;
    drawRuleRows();
    loadHits();
  }

  async function loadHits() {
    var mine = ++rulesView.hitsSeq;
    var acc = state.cur;
    rulesView.hitsBusy = true;
    var answer = null;
    try {
      answer = await req('GET', A('/rules/hits'));
    } catch (e) {
      // Without counts the rules read as before; a refusal here is no reason
      // to interrupt editing them.
    }
    if (mine !== rulesView.hitsSeq) return;
    rulesView.hitsBusy = false;
    if (acc !== state.cur) return;
    rulesView.hits = {};
    rulesView.counted = !!answer;
    ((answer && answer.hits) || []).forEach(function (h) {
      rulesView.hits[h.rule_id] = h;
    });
    if (state.tab === 'rules') drawHits();
  }

  function hitsText(id) {
    var h = rulesView.hits[id];
    if (!h || !h.last) return '命中：还没有';
    return '命中：今日 ' + (h.today || 0) + ' 次 · 近 7 天 ' + (h.week || 0) + ' 次 · 最近 ' + fmtShort(new Date(h.last));
  }

  // Only the count lines change, so a rule being edited keeps its focus.
  function drawHits() {
    document.querySelectorAll('#ruleRows .rule-hits').forEach(function (line) {
      var id = line.getAttribute('data-rule');
      line.hidden = !rulesView.counted || !id;
      if (!line.hidden) line.textContent = hitsText(id);
    });
  }

  // New records may be hits; the counts follow while the view is open.
  function onModeration(data) {
    if (!data || data.acc !== state.cur || state.tab !== 'rules' || rulesView.hitsBusy) return;
    loadHits();
  }

  function drawRuleRows() {
    var rows = $('#ruleRows');
    var last = rulesView.draft.length - 1;
    if (!rulesView.draft.length) {
      rows.innerHTML = '<div class="card empty">还没有规则</div>';
      return;
    }
    rows.innerHTML = rulesView.draft
      .map(function (r, i) {
        var ban = r.type === 'ban';
        var opt = function (value, label, cur) {
          return '<option value="' + value + '"' + (cur === value ? ' selected' : '') + '>' + label + '</option>';
        };
        var size = Math.min(4, Math.max(2, ((state.settings && state.settings.managedGroups) || []).length));
        return (
          '<div class="card rule" data-i="' + i + '"><div class="row">' +
          '<label class="switch"><input type="checkbox" data-k="enabled"' + (r.enabled ? ' checked' : '') + '><span></span></label>' +
          '<select data-k="type">' + opt('reply', '自动回复', r.type) + opt('ban', '违规词', r.type) + '</select>' +
          '<select data-k="match">' + opt('contains', '包含', r.match) + opt('exact', '完全等于', r.match) + opt('regex', '正则', r.match) + '</select>' +
          '<input data-k="keyword" class="grow" placeholder="关键词" value="' + esc(r.keyword) + '">' +
          '<button type="button" class="btn small" data-move="-1"' + (i === 0 ? ' disabled' : '') + '>↑</button>' +
          '<button type="button" class="btn small" data-move="1"' + (i === last ? ' disabled' : '') + '>↓</button>' +
          '<button type="button" class="btn small danger" data-del>删除</button></div>' +
          '<textarea data-k="reply" id="ruleReply' + i + '" rows="2" placeholder="' + (ban ? '警告语（可留空）' : '回复内容') + '">' + esc(r.reply) + '</textarea>' +
          '<div class="row"><button type="button" class="btn small" data-img="#ruleReply' + i + '">插入图片</button>' +
          (ban ? '<label class="check"><input type="checkbox" data-k="recall"' + (r.recall ? ' checked' : '') + '> 撤回消息</label>' : '') +
          '</div><div class="row rule-groups"><span>生效群：</span><select multiple data-k="groups" size="' + size + '">' + groupOptions(r.groups) +
          '</select><span class="muted">不选 = 全部托管群（按住 Ctrl 多选）</span></div>' +
          '<div class="rule-hits muted" data-rule="' + esc(r.id || '') + '" hidden></div></div>'
        );
      })
      .join('');
    drawHits();
  }

  function onRuleEdit(e) {
    var box = e.target.closest('.rule');
    var key = e.target.getAttribute('data-k');
    if (!box || !key) return;
    var rule = rulesView.draft[Number(box.getAttribute('data-i'))];
    if (!rule) return;
    if (key === 'enabled' || key === 'recall') rule[key] = e.target.checked;
    else if (key === 'groups') {
      rule.groups = Array.from(e.target.selectedOptions).map(function (o) {
        return Number(o.value);
      });
    } else rule[key] = e.target.value;
    if (key === 'type' && e.type === 'change') drawRuleRows();
  }

  function onRuleButton(e) {
    var button = e.target.closest('button');
    var box = e.target.closest('.rule');
    if (!button || !box) return;
    var i = Number(box.getAttribute('data-i'));
    if (button.hasAttribute('data-del')) {
      rulesView.draft.splice(i, 1);
      drawRuleRows();
    } else if (button.hasAttribute('data-move')) {
      var j = i + Number(button.getAttribute('data-move'));
      if (j < 0 || j >= rulesView.draft.length) return;
      var moved = rulesView.draft.splice(i, 1)[0];
      rulesView.draft.splice(j, 0, moved);
      drawRuleRows();
    }
  }

  async function saveRules() {
    if (rulesView.saving) return;
    var blank = rulesView.draft.filter(function (r) {
      return !String(r.keyword || '').trim();
    }).length;
    if (blank && !confirm('有 ' + blank + ' 条规则没填关键词，保存时会被丢弃，继续？')) return;
    var cooldown = num('#ruleCooldown');
    if (cooldown < 0 || cooldown > 3600) {
      toast('自动回复冷却应在 0 到 3600 秒之间', true);
      return;
    }
    var button = $('#ruleSave');
    rulesView.saving = true;
    button.disabled = true;
    var saved = await saveSettings({ rules: rulesView.draft, autoReplyCooldown: Math.trunc(cooldown) }, '规则已保存');
    rulesView.saving = false;
    button.disabled = false;
    if (saved && state.tab === 'rules' && state.settings === saved) renderRules();
  }

  registerView('rules', {
    render: renderRules,
    subtitle: '关键词自动回复和违规词处理',
    streams: { moderation: onModeration },
  });
})();
