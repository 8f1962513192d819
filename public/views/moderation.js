// The moderation log: every automatic action of the current account, newest
// first, with filters, live rows, the full record in a dialog, paging and the
// CSV export of what the filters select.
(function () {
  var KINDS = {
    reply: '关键词回复',
    banned_word: '违规词',
    link: '链接',
    card: '名片 / 位置',
    forward: '转发',
    flood: '刷屏',
    repeat: '重复消息',
    newcomer: '新人观察期',
    blacklist: '黑名单',
    join_review: '入群审核',
    sweep: '黑名单清理',
  };
  var ACTIONS = {
    reply: '回复',
    delete: '撤回',
    warn: '警告',
    remove: '移出成员',
    refuse: '拒绝入群',
    approve: '同意入群',
  };
  var OUTCOMES = { done: '成功', failed: '失败' };
  // Keywords are the operator's own words; hosts and counts are not.
  var TYPED_DETAIL = { reply: true, banned_word: true };
  // Where the log met a blacklisted member, in words of the page: the log's
  // bare "发言" and "入群" read as other things elsewhere in the dictionary.
  var BLACKLIST_DETAIL = { 发言: '在群里发言时', 入群: '入群时' };
  var PAGE = 100;
  var DAY_MS = 86400000;

  // `records` is what the table shows, newest first; `pending` the newer ones
  // held back behind the bar; `gap` says that more arrived than one page could
  // bring, so the bar reloads instead of adding. `seq` drops answers that a
  // newer load, filter or account switch overtook. `absent`: this program has
  // no log to offer (the route answers 404).
  var view = {
    records: [],
    pending: [],
    gap: false,
    next: '',
    seq: 0,
    absent: false,
    refreshing: false,
    again: false,
    acc: '',
    typing: null,
  };

  function optionList(labels, blank) {
    return (
      '<option value="">' + blank + '</option>' +
      Object.keys(labels)
        .map(function (key) {
          return '<option value="' + key + '">' + labels[key] + '</option>';
        })
        .join('')
    );
  }

  function groupChoices() {
    var managed = managedIds().map(String);
    var list = state.groups.slice().sort(function (a, b) {
      return (managed.indexOf(String(b.group_id)) >= 0) - (managed.indexOf(String(a.group_id)) >= 0);
    });
    return (
      '<option value="">全部群</option>' +
      list
        .map(function (g) {
          return '<option value="' + esc(g.group_id) + '" data-user>' + esc((g.group_name || g.group_id) + '（' + g.group_id + '）') + '</option>';
        })
        .join('')
    );
  }

  function renderModeration() {
    var tab = $('#tab-moderation');
    if (!tab.querySelector('#modRows') || view.acc !== state.cur) {
      view.acc = state.cur;
      view.records = [];
      view.pending = [];
      view.gap = false;
      view.next = '';
      tab.innerHTML =
        '<div class="card toolbar mod-filters">' +
        '<select id="modGroup" aria-label="群"></select>' +
        '<input id="modMember" inputmode="numeric" placeholder="成员手机号">' +
        '<select id="modKind" aria-label="触发">' + optionList(KINDS, '全部类型') + '</select>' +
        '<select id="modAction" aria-label="处理">' + optionList(ACTIONS, '全部处理') + '</select>' +
        '<select id="modOutcome" aria-label="结果">' + optionList(OUTCOMES, '全部结果') + '</select>' +
        '<select id="modRange" aria-label="时间"><option value="">全部时间</option><option value="today">今日</option>' +
        '<option value="7">近 7 天</option><option value="30">近 30 天</option><option value="custom">自定义日期</option></select>' +
        '<span id="modDates" class="row" hidden><input type="date" id="modFrom" aria-label="开始日期"> 至 <input type="date" id="modTo" aria-label="结束日期"></span>' +
        '<input id="modText" class="grow" type="search" placeholder="搜索消息内容">' +
        '<span class="row mod-buttons"><button type="button" class="btn" id="modClear">清除筛选</button>' +
        '<button type="button" class="btn" id="modRefresh">刷新</button>' +
        '<button type="button" class="btn primary" id="modExport">导出 CSV</button></span></div>' +
        '<button type="button" id="modNew" class="mod-new" hidden></button>' +
        '<div class="card"><div class="table-wrap"><table class="table mod-table"><thead><tr>' +
        '<th>时间</th><th>群</th><th>群成员</th><th>触发</th><th>处理</th><th>结果</th><th>消息</th></tr></thead>' +
        '<tbody id="modRows"></tbody></table></div>' +
        '<div class="row mod-more"><button type="button" class="btn" id="modMore" hidden>加载更多</button></div></div>';
      tab.querySelector('#modGroup').addEventListener('focus', freshGroups);
      tab.querySelector('.mod-filters').addEventListener('change', onFilterChange);
      tab.querySelector('.mod-filters').addEventListener('input', onFilterTyping);
      tab.querySelector('#modClear').addEventListener('click', clearFilters);
      tab.querySelector('#modRefresh').addEventListener('click', function () {
        load(false);
      });
      tab.querySelector('#modExport').addEventListener('click', exportCsv);
      tab.querySelector('#modNew').addEventListener('click', showPending);
      tab.querySelector('#modMore').addEventListener('click', function () {
        load(true);
      });
      var rows = tab.querySelector('#modRows');
      rows.addEventListener('click', onRowOpen);
      rows.addEventListener('keydown', function (e) {
        if (e.key === 'Enter') onRowOpen(e);
      });
    }
    fillGroups();
    load(false);
  }

  // The group list may have arrived since the last draw; the choice stays.
  function fillGroups() {
    var group = $('#modGroup');
    var chosen = group.value;
    group.innerHTML = groupChoices();
    group.value = chosen;
    if (group.value !== chosen) group.value = '';
  }

  // The account's group list comes in when it connects, maybe after the draw.
  function freshGroups() {
    if ($('#modGroup').options.length !== state.groups.length + 1) fillGroups();
  }

  // The filters as the route's query: digits only for the member, local days
  // for the date range (the end day included).
  function filters() {
    var f = {};
    var put = function (key, value) {
      if (value !== '' && value !== undefined && value !== null) f[key] = String(value);
    };
    put('group', $('#modGroup').value);
    put('member', $('#modMember').value.replace(/[\s+\-()]/g, ''));
    put('kind', $('#modKind').value);
    put('action', $('#modAction').value);
    put('outcome', $('#modOutcome').value);
    put('q', $('#modText').value.trim());
    var range = $('#modRange').value;
    var now = new Date();
    if (range === 'today') put('since', new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime());
    else if (range === '7' || range === '30') put('since', now.getTime() - Number(range) * DAY_MS);
    else if (range === 'custom') {
      var from = localDay($('#modFrom').value);
      var to = localDay($('#modTo').value);
      if (from) put('since', from.getTime());
      if (to) put('until', new Date(to.getFullYear(), to.getMonth(), to.getDate() + 1).getTime());
    }
    return f;
  }

  function localDay(text) {
    var m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text || '');
    return m ? new Date(+m[1], +m[2] - 1, +m[3]) : null;
  }

  function filtered() {
    return Object.keys(filters()).length > 0;
  }

  function queryOf(f, extra) {
    var all = Object.assign({}, f, extra || {});
    var parts = Object.keys(all).map(function (key) {
      return encodeURIComponent(key) + '=' + encodeURIComponent(all[key]);
    });
    return parts.length ? '?' + parts.join('&') : '';
  }

  function badMember() {
    var member = $('#modMember').value.replace(/[\s+\-()]/g, '');
    return member !== '' && !/^\d+$/.test(member);
  }

  function onFilterChange(e) {
    if (e.target.id === 'modRange') $('#modDates').hidden = e.target.value !== 'custom';
    if (e.target.id === 'modMember' || e.target.id === 'modText') return;
    load(false);
  }

  // Typed filters wait for a pause, so a search does not run per key.
  function onFilterTyping(e) {
    if (e.target.id !== 'modMember' && e.target.id !== 'modText') return;
    clearTimeout(view.typing);
    view.typing = setTimeout(function () {
      load(false);
    }, 350);
  }

  function clearFilters() {
    ['#modGroup', '#modMember', '#modKind', '#modAction', '#modOutcome', '#modRange', '#modFrom', '#modTo', '#modText'].forEach(function (sel) {
      $(sel).value = '';
    });
    $('#modDates').hidden = true;
    load(false);
  }

  // The first page (more: the page after the last row shown). Failures are
  // told only when the operator asked; a log this program lacks is quiet.
  async function load(more) {
    clearTimeout(view.typing);
    if (badMember()) {
      toast('成员手机号只能填数字', true);
      return;
    }
    var mine = ++view.seq;
    var acc = state.cur;
    var extra = { limit: PAGE };
    if (more) extra.before = view.next;
    if (!more && !view.records.length) drawEmpty('加载中…');
    var answer;
    try {
      answer = await req('GET', A('/moderation' + queryOf(filters(), extra)));
    } catch (e) {
      if (mine !== view.seq || acc !== state.cur) return;
      view.absent = e.status === 404;
      if (!view.absent) toast(e.message, true);
      if (!more) {
        view.records = [];
        view.next = '';
        drawRows();
      }
      return;
    }
    if (mine !== view.seq || acc !== state.cur) return;
    view.absent = false;
    var list = Array.isArray(answer.records) ? answer.records : [];
    if (more) view.records = view.records.concat(list);
    else {
      view.records = list;
      view.pending = [];
      view.gap = false;
    }
    view.next = answer.next || '';
    drawRows();
  }

  function drawEmpty(text) {
    $('#modRows').innerHTML = '<tr><td class="empty" colspan="7">' + esc(text) + '</td></tr>';
  }

  function drawRows(fresh) {
    var rows = $('#modRows');
    if (!rows) return;
    fresh = fresh || new Set();
    $('#modMore').hidden = !view.next;
    $('#modExport').disabled = view.absent;
    drawBar();
    if (!view.records.length) {
      drawEmpty(filtered() && !view.absent ? '没有符合条件的记录' : '还没有处理记录');
      return;
    }
    rows.innerHTML = view.records
      .map(function (r) {
        return rowHtml(r, fresh.has(r.id));
      })
      .join('');
  }

  function rowHtml(r, fresh) {
    var failed = r.outcome === 'failed';
    return (
      '<tr class="mod-row' + (fresh ? ' fresh' : '') + '" data-id="' + esc(r.id) + '" tabindex="0">' +
      '<td class="mono m-time">' + esc(shortTime(r.at)) + '</td>' +
      '<td class="m-group"><span data-user>' + esc(groupName(r)) + '</span></td>' +
      '<td class="m-member">' + (r.member_name ? '<span class="m-name" data-user>' + esc(r.member_name) + '</span> ' : '') +
      '<span class="mono muted">' + esc(r.member) + '</span></td>' +
      '<td class="m-kind">' + esc(KINDS[r.kind] || r.kind) + detailHtml(r) + '</td>' +
      '<td class="m-action">' + esc(ACTIONS[r.action] || r.action) + '</td>' +
      '<td class="m-outcome"><span class="chip small ' + (failed ? 'bad' : 'ok') + '"' + (failed && r.error ? ' title="' + esc(r.error) + '"' : '') + '>' +
      esc(OUTCOMES[r.outcome] || r.outcome) + '</span></td>' +
      '<td class="m-text"><span data-user>' + esc(firstLine(r.text, 80)) + '</span></td></tr>'
    );
  }

  // The name the record kept, else the one the group list knows, else the number.
  function groupName(r) {
    return r.group || groupLabel(r.gid);
  }

  function detailHtml(r) {
    if (!r.detail) return '';
    var text = (r.kind === 'blacklist' && BLACKLIST_DETAIL[r.detail]) || r.detail;
    return ' <span class="muted m-detail" title="' + esc(text) + '"' + (TYPED_DETAIL[r.kind] ? ' data-user' : '') + '>' + esc(text) + '</span>';
  }

  // "01-03 10:22:05"; the year is in the record's dialog.
  function shortTime(ms) {
    var d = new Date(ms);
    return fmtShort(d) + ':' + pad2(d.getSeconds());
  }

  // ---- Live rows ----

  // The new records of the current account: added at the top while the
  // operator sees the top of the unfiltered table, else counted on the bar.
  function onModeration(data) {
    // The table may still be the last account's until the switch redraws it.
    if (!data || data.acc !== state.cur || data.acc !== view.acc || state.tab !== 'moderation' || view.absent || !$('#modRows')) return;
    if (view.refreshing) {
      view.again = true;
      return;
    }
    refresh();
  }

  async function refresh() {
    view.refreshing = true;
    view.again = false;
    var mine = view.seq;
    var acc = state.cur;
    var answer = null;
    try {
      answer = await req('GET', A('/moderation' + queryOf(filters(), { limit: PAGE })));
    } catch (e) {
      // A live update that fails says nothing; the next one or a reload repairs it.
    }
    view.refreshing = false;
    if (answer && mine === view.seq && acc === state.cur && state.tab === 'moderation') takeNewer(answer.records || []);
    if (view.again) refresh();
  }

  function takeNewer(list) {
    var known = new Set();
    view.records.concat(view.pending).forEach(function (r) {
      known.add(r.id);
    });
    var newer = [];
    var joined = false;
    for (var i = 0; i < list.length; i++) {
      if (known.has(list[i].id)) {
        joined = true;
        break;
      }
      newer.push(list[i]);
    }
    if (!newer.length) return;
    if (!joined && known.size) view.gap = true;
    view.pending = newer.concat(view.pending);
    if (!filtered() && seesTop()) showPending();
    else drawBar();
  }

  // Whether the first rows are where the operator looks: the table's top is
  // not scrolled away above the window.
  function seesTop() {
    var table = $('#modRows').closest('table');
    return table.getBoundingClientRect().top >= 0;
  }

  function drawBar() {
    var bar = $('#modNew');
    var count = view.pending.length;
    bar.hidden = count === 0;
    bar.textContent = (view.gap ? count + '+' : count) + ' 条新记录';
  }

  function showPending() {
    if (view.gap) {
      view.pending = [];
      load(false);
    } else {
      var fresh = new Set(
        view.pending.map(function (r) {
          return r.id;
        }),
      );
      view.records = view.pending.concat(view.records);
      view.pending = [];
      drawRows(fresh);
    }
    var table = $('#modRows').closest('table');
    if (!seesTop()) table.closest('.card').scrollIntoView({ block: 'start' });
  }

  // ---- The record's dialog and the export ----

  function onRowOpen(e) {
    var row = e.target.closest('tr[data-id]');
    if (!row) return;
    var id = row.getAttribute('data-id');
    var record = view.records.find(function (r) {
      return String(r.id) === id;
    });
    if (record) openRecord(record);
  }

  function openRecord(r) {
    var failed = r.outcome === 'failed';
    var rule = ((state.settings && state.settings.rules) || []).find(function (x) {
      return r.rule_id && x.id === r.rule_id;
    });
    var line = function (label, html) {
      return '<dt>' + label + '</dt><dd>' + html + '</dd>';
    };
    var box = $('#modDialog');
    box.innerHTML =
      '<h3>记录详情</h3><dl class="mod-record">' +
      line('时间', esc(fmtTime(Math.floor(r.at / 1000)))) +
      line('群', '<span data-user>' + esc(groupName(r) === String(r.gid) ? '' : groupName(r)) + '</span> <span class="mono muted">' + esc(r.gid) + '</span>') +
      line('群成员', '<span data-user>' + esc(r.member_name || '') + '</span> <span class="mono muted">' + esc(r.member) + '</span>') +
      (r.lid ? line('LID', '<span class="mono">' + esc(r.lid) + '</span>') : '') +
      line('触发', esc(KINDS[r.kind] || r.kind) + detailHtml(r)) +
      (r.rule_id ? line('规则', rule ? '<span data-user>' + esc(rule.keyword) + '</span>' : '<span class="muted">已删除的规则</span>') : '') +
      line('处理', esc(ACTIONS[r.action] || r.action)) +
      line('结果', '<span class="chip small ' + (failed ? 'bad' : 'ok') + '">' + esc(OUTCOMES[r.outcome] || r.outcome) + '</span>' +
        (failed && r.error ? ' <span class="bad-text">' + esc(r.error) + '</span>' : '')) +
      line('消息', r.text ? '<div class="mod-text" data-user>' + esc(r.text) + '</div>' : '<span class="muted">（没有文字）</span>') +
      '</dl><div class="dialog-btns"><button type="button" class="btn primary" id="modClose">关闭</button></div>';
    $('#modMask').hidden = false;
    box.querySelector('#modClose').focus();
  }

  function closeRecord() {
    $('#modMask').hidden = true;
  }

  function exportCsv() {
    if (view.absent) return;
    if (badMember()) {
      toast('成员手机号只能填数字', true);
      return;
    }
    var link = document.createElement('a');
    link.href = A('/moderation.csv' + queryOf(filters()));
    link.download = '';
    document.body.appendChild(link);
    link.click();
    link.remove();
  }

  document.addEventListener('DOMContentLoaded', function () {
    var mask = $('#modMask');
    mask.addEventListener('click', function (e) {
      if (e.target === mask || e.target.id === 'modClose') closeRecord();
    });
    document.addEventListener('keydown', function (e) {
      if (e.key === 'Escape' && !mask.hidden) closeRecord();
    });
  });

  registerView('moderation', {
    render: renderModeration,
    subtitle: '自动回复、撤回、警告、移出和入群审核，每一条都有记录',
    streams: { moderation: onModeration },
    // The overview counts today's records by these.
    actions: ACTIONS,
  });
})();
