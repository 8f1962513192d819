// Members of one managed group: search, inactivity, batch removal, admins-only mode.
(function () {
  var MEMBER_ROWS_MAX = 3000;
  var ROLE_ORDER = { owner: 0, admin: 1, member: 2 };
  var ROLE_TEXTS = { owner: '群主', admin: '管理员', member: '成员' };
  var BATCH_MAX = 200;

  var memberView = { gid: '', q: '', inactive: false, days: '30', seq: 0, acc: null, busy: false, loading: false, loaded: '', drawn: [] };

  function renderMembers() {
    var view = $('#tab-members');
    if (!view.querySelector('#memberGroup')) {
      view.innerHTML =
        '<div class="card toolbar">' +
        '<select id="memberGroup" class="grow"></select>' +
        '<button type="button" class="btn" id="memberLoad">加载成员</button>' +
        '<input id="memberQ" placeholder="搜索昵称 / 手机号">' +
        '<button type="button" class="btn" id="wholeBanOn" title="开启后只有群管理员能发言">仅管理员可发言</button>' +
        '<button type="button" class="btn" id="wholeBanOff">恢复所有人可发言</button></div>' +
        '<div class="card"><div class="row"><label class="check"><input type="checkbox" id="memberInactive"> 只看</label>' +
        '<input id="memberDays" type="number" min="1" value="30" class="days">' +
        '<span>天没发言的（不含群主和管理员）</span></div>' +
        '<p class="muted hint">发言时间只记录本软件开始统计之后的；没有记录的人按“开始统计时间”算，不会被误当成久未发言。</p>' +
        '<div class="row sel-bar"><b id="memberSel"></b>' +
        '<button type="button" class="btn danger" id="memberKick">移出群</button>' +
        '<button type="button" class="btn danger" id="memberBlackKick">拉黑并移出</button></div>' +
        '<div class="table-wrap"><table class="table member-table"><thead><tr><th><input type="checkbox" id="memberAll"></th>' +
        '<th>手机号</th><th>昵称</th><th>群名片</th><th>身份</th><th>最后发言</th><th>入群时间</th></tr></thead>' +
        '<tbody id="memberRows"><tr><td class="empty" colspan="7">选择群后点“加载成员”</td></tr></tbody></table></div></div>';
      view.querySelector('#memberGroup').addEventListener('change', function (e) {
        memberView.gid = e.target.value;
        loadMembers();
      });
      view.querySelector('#memberLoad').addEventListener('click', loadMembers);
      view.querySelector('#memberQ').addEventListener('input', function (e) {
        memberView.q = e.target.value;
        drawMemberRows();
      });
      var onFilter = function () {
        memberView.inactive = $('#memberInactive').checked;
        memberView.days = $('#memberDays').value;
        state.selected = new Set();
        drawMemberRows();
      };
      view.querySelector('#memberInactive').addEventListener('change', onFilter);
      view.querySelector('#memberDays').addEventListener('input', onFilter);
      view.querySelector('#memberAll').addEventListener('change', function (e) {
        memberView.drawn.forEach(function (m) {
          if (e.target.checked) state.selected.add(m.user_id);
          else state.selected.delete(m.user_id);
        });
        drawMemberRows();
      });
      view.querySelector('#memberRows').addEventListener('change', function (e) {
        if (!e.target.classList.contains('member-check')) return;
        var uid = Number(e.target.closest('tr').getAttribute('data-uid'));
        if (e.target.checked) state.selected.add(uid);
        else state.selected.delete(uid);
        drawSelection();
      });
      view.querySelector('#memberKick').addEventListener('click', function () {
        kickSelected(false);
      });
      view.querySelector('#memberBlackKick').addEventListener('click', function () {
        kickSelected(true);
      });
      view.querySelector('#wholeBanOn').addEventListener('click', function () {
        wholeBan(true);
      });
      view.querySelector('#wholeBanOff').addEventListener('click', function () {
        wholeBan(false);
      });
    }
    if (memberView.acc !== state.cur) {
      // Member lists belong to one account.
      memberView.acc = state.cur;
      if (!groupById(memberView.gid)) memberView.gid = '';
      state.members = [];
      state.selected = new Set();
      memberView.loaded = '';
      memberView.loading = false;
      memberView.seq += 1;
    }
    var select = view.querySelector('#memberGroup');
    select.innerHTML =
      '<option value="">选择群</option>' +
      state.groups
        .map(function (g) {
          return '<option value="' + esc(g.group_id) + '" data-user>' + esc(g.group_name + '（' + g.group_id + '）') + '</option>';
        })
        .join('');
    select.value = memberView.gid;
    if (memberView.gid && memberView.loaded !== memberView.gid) loadMembers();
    else drawMemberRows();
  }

  function memberTime(m) {
    return m.last_sent_time || m.join_time || 0;
  }

  async function loadMembers() {
    var gid = memberView.gid;
    if (!gid) return;
    var acc = state.cur;
    var seq = ++memberView.seq;
    state.members = [];
    state.selected = new Set();
    memberView.loaded = gid;
    memberView.loading = true;
    memberView.drawn = [];
    $('#memberRows').innerHTML = '<tr><td class="empty" colspan="7">加载中…</td></tr>';
    drawSelection();
    var list = await run(function () {
      return req('GET', A('/groups/' + gid + '/members'));
    });
    // A newer load, another group or another account wins.
    if (seq !== memberView.seq || state.cur !== acc || memberView.gid !== gid) return;
    memberView.loading = false;
    if (!Array.isArray(list)) {
      memberView.loaded = '';
      $('#memberRows').innerHTML = '<tr><td class="empty" colspan="7">无成员</td></tr>';
      return;
    }
    list.sort(function (a, b) {
      var ra = a.role in ROLE_ORDER ? ROLE_ORDER[a.role] : 3;
      var rb = b.role in ROLE_ORDER ? ROLE_ORDER[b.role] : 3;
      return ra - rb || (b.last_sent_time || 0) - (a.last_sent_time || 0);
    });
    state.members = list;
    drawMemberRows();
  }

  function filteredMembers() {
    var q = memberView.q.trim().toLowerCase();
    var days = Number(memberView.days) || 30;
    var before = Date.now() / 1000 - days * 86400;
    return state.members.filter(function (m) {
      if (q) {
        var hit = [m.user_id, m.nickname, m.card].some(function (v) {
          return String(v === undefined || v === null ? '' : v).toLowerCase().includes(q);
        });
        if (!hit) return false;
      }
      if (memberView.inactive) return m.role === 'member' && memberTime(m) <= before;
      return true;
    });
  }

  function drawMemberRows() {
    var body = $('#memberRows');
    if (!body) return;
    if (memberView.loading) return;
    if (!memberView.loaded) {
      memberView.drawn = [];
      body.innerHTML = '<tr><td class="empty" colspan="7">选择群后点“加载成员”</td></tr>';
      drawSelection();
      return;
    }
    var list = filteredMembers();
    var drawn = list.slice(0, MEMBER_ROWS_MAX);
    memberView.drawn = drawn;
    var html = drawn.map(function (m) {
      return (
        '<tr data-uid="' + esc(m.user_id) + '"><td><input type="checkbox" class="member-check"' +
        (state.selected.has(m.user_id) ? ' checked' : '') + '></td>' +
        '<td class="mono">' + esc(m.user_id) + '</td><td data-user title="' + esc(m.nickname) + '">' + esc(m.nickname) + '</td>' +
        '<td data-user title="' + esc(m.card) + '">' + esc(m.card) + '</td><td>' + esc(ROLE_TEXTS[m.role] || m.role || '') + '</td>' +
        '<td>' + esc(fmtDate(m.last_sent_time)) + '</td><td>' + esc(fmtTime(m.join_time)) + '</td></tr>'
      );
    });
    if (list.length > MEMBER_ROWS_MAX) {
      html.push('<tr><td class="empty" colspan="7">共 ' + list.length + ' 人，只显示前 3000 人，请用搜索或筛选缩小范围</td></tr>');
    }
    if (!drawn.length) html.push('<tr><td class="empty" colspan="7">无成员</td></tr>');
    body.innerHTML = html.join('');
    drawSelection();
  }

  function drawSelection() {
    var sel = $('#memberSel');
    if (!sel) return;
    var all = $('#memberAll');
    all.checked =
      memberView.drawn.length > 0 &&
      memberView.drawn.every(function (m) {
        return state.selected.has(m.user_id);
      });
    if (memberView.busy) return;
    sel.textContent = '已选 ' + state.selected.size + ' 人';
    $('#memberKick').disabled = false;
    $('#memberBlackKick').disabled = false;
  }

  // The server handles at most 200 members per request and takes about a second
  // per member, so the chunks go one after another and their results add up.
  async function kickMembers(gid, uids) {
    var total = { ok: 0, failed: 0, skipped: 0, err: '' };
    for (var i = 0; i < uids.length; i += BATCH_MAX) {
      var chunk = uids.slice(i, i + BATCH_MAX);
      try {
        var answer = await req('POST', A('/groups/' + gid + '/batch'), { action: 'kick', user_ids: chunk });
        // The server leaves the account's own number out of a batch.
        total.skipped += Math.max(0, chunk.length - (answer.results || []).length);
        (answer.results || []).forEach(function (r) {
          if (r.ok) total.ok += 1;
          else {
            total.failed += 1;
            if (!total.err) total.err = r.err || '';
          }
        });
      } catch (e) {
        // The rest were never tried: they count as failed, with the reason.
        total.failed += uids.length - i;
        if (!total.err) total.err = e.message;
        break;
      }
    }
    return total;
  }

  async function kickSelected(blacklistToo) {
    if (memberView.busy) return;
    var gid = memberView.loaded;
    var uids = Array.from(state.selected);
    if (!gid || !uids.length) {
      toast('请先勾选成员', true);
      return;
    }
    var acc = state.cur;
    if (blacklistToo) {
      var reason = await ask('把 ' + uids.length + ' 人加入黑名单并移出本群', { hint: '原因（可选）', rows: 1 });
      if (reason === undefined) return;
      var list = await run(function () {
        return req('POST', '/api/blacklist', { qq: uids, reason: reason.trim() });
      });
      if (!list) return;
      state.blacklist = list;
    } else if (!confirm('确定对 ' + uids.length + ' 人执行“移出”？')) {
      return;
    }
    memberView.busy = true;
    var busyText = '正在移出 ' + uids.length + ' 人…';
    $('#memberSel').textContent = busyText;
    $('#memberKick').disabled = true;
    $('#memberBlackKick').disabled = true;
    toast(busyText);
    var total = await kickMembers(gid, uids);
    memberView.busy = false;
    toast(
      '移出完成：成功 ' + total.ok + '，失败 ' + total.failed + (total.err ? '（' + total.err + '）' : '') + (total.skipped ? '；自己的号不移出' : ''),
      total.failed > 0,
    );
    if (state.cur === acc && memberView.gid === gid) loadMembers();
    else drawSelection();
  }

  async function wholeBan(enable) {
    var gid = memberView.gid;
    if (!gid) {
      toast('请先选择群', true);
      return;
    }
    if (!confirm(enable ? '开启“仅管理员可发言”？' : '恢复所有人可发言？')) return;
    var done = await run(function () {
      return req('POST', A('/groups/' + gid + '/whole_ban'), { enable: enable });
    });
    if (done) toast(enable ? '已设为仅管理员可发言' : '已恢复所有人可发言');
  }

  registerView('members', {
    render: renderMembers,
    subtitle: '查看成员、批量移出、仅管理员可发言',
    // Opens the members of one group.
    open: function (gid) {
      memberView.gid = String(gid);
      go('members');
    },
    load: loadMembers,
    state: memberView,
  });
})();
