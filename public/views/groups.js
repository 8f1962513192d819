// The group list: search, the managed switches, bulk management, the members view of a group.
(function () {
  // The managed set is changed here first and then saved whole, so a quick run
  // of clicks never undoes an earlier one while its save is still on the way.
  var groupView = { q: '', managedOnly: false, managed: new Set(), acc: null };

  function groupTerms(text) {
    var words = String(text || '').toLowerCase().split(/\s+/).filter(Boolean);
    var terms = { incl: [], excl: [] };
    words.forEach(function (w) {
      if (w.length > 1 && w[0] === '-') terms.excl.push(w.slice(1));
      else if (w !== '-') terms.incl.push(w);
    });
    return terms;
  }

  function groupShown(g, terms) {
    var text = (String(g.group_name === undefined ? '' : g.group_name) + ' ' + g.group_id).toLowerCase();
    if (terms.incl.length && !terms.incl.some(function (w) { return text.includes(w); })) return false;
    if (terms.excl.some(function (w) { return text.includes(w); })) return false;
    return !groupView.managedOnly || groupView.managed.has(g.group_id);
  }

  function shownGroups() {
    var terms = groupTerms(groupView.q);
    return state.groups.filter(function (g) {
      return groupShown(g, terms);
    });
  }

  function syncManaged() {
    groupView.managed = new Set((state.settings && state.settings.managedGroups) || []);
    groupView.acc = state.cur;
  }

  function renderGroups() {
    var view = $('#tab-groups');
    if (!view.querySelector('#groupQ')) {
      view.innerHTML =
        '<div class="card toolbar">' +
        '<input id="groupQ" class="grow" placeholder="关键词，多个用空格；-词 排除">' +
        '<label class="check"><input type="checkbox" id="groupManagedOnly"> 只看已托管</label>' +
        '<button type="button" class="btn" id="groupManageAll">托管匹配的群</button>' +
        '<button type="button" class="btn" id="groupUnmanageAll">取消托管匹配的群</button>' +
        '<button type="button" class="btn" id="groupRefresh">刷新</button></div>' +
        '<div class="card"><div class="row between"><b id="groupCount"></b></div>' +
        '<p class="muted hint">“托管”的群才会执行规则、防护、入群审核和欢迎，也只有托管群能收到群通知。</p>' +
        '<div class="table-wrap"><table class="table"><thead><tr><th>托管</th><th>群名</th><th>群编号</th><th>人数</th><th></th></tr></thead>' +
        '<tbody id="groupRows"></tbody></table></div></div>';
      view.querySelector('#groupQ').addEventListener('input', function (e) {
        groupView.q = e.target.value;
        filterGroupRows();
      });
      view.querySelector('#groupManagedOnly').addEventListener('change', function (e) {
        groupView.managedOnly = e.target.checked;
        filterGroupRows();
      });
      view.querySelector('#groupManageAll').addEventListener('click', function () {
        bulkManage(true);
      });
      view.querySelector('#groupUnmanageAll').addEventListener('click', function () {
        bulkManage(false);
      });
      view.querySelector('#groupRefresh').addEventListener('click', refreshGroups);
      view.querySelector('#groupRows').addEventListener('change', onManagedSwitch);
      view.querySelector('#groupRows').addEventListener('click', onGroupButton);
    }
    syncManaged();
    view.querySelector('#groupQ').value = groupView.q;
    view.querySelector('#groupManagedOnly').checked = groupView.managedOnly;
    drawGroupRows();
  }

  // The table holds a row per group; the search only hides rows, so a keystroke
  // does not rebuild 200 rows.
  function drawGroupRows() {
    var rows = state.groups.map(function (g) {
      var count = g.member_count ? String(g.member_count) : '-';
      if (g.max_member_count) count += ' / ' + g.max_member_count;
      return (
        '<tr data-gid="' + esc(g.group_id) + '">' +
        '<td><label class="switch"><input type="checkbox" class="managed-switch"' +
        (groupView.managed.has(g.group_id) ? ' checked' : '') + '><span></span></label></td>' +
        '<td><span data-user>' + esc(g.group_name) + '</span>' + roleBadge(g) + '</td><td class="mono">' + esc(g.group_id) + '</td>' +
        '<td>' + esc(count) + '</td>' +
        '<td class="actions"><button type="button" class="btn small" data-members>成员</button>' +
        '<button type="button" class="btn small" data-describe>改群描述</button></td></tr>'
      );
    });
    var s = state.accounts[state.cur];
    rows.push('<tr class="no-groups"><td class="empty" colspan="5">' + (s && s.connected ? '没有群' : '账号未连接') + '</td></tr>');
    $('#groupRows').innerHTML = rows.join('');
    filterGroupRows();
  }

  function filterGroupRows() {
    var shown = shownGroups();
    var managedShown = shown.filter(function (g) {
      return groupView.managed.has(g.group_id);
    }).length;
    var managedAll = state.groups.filter(function (g) {
      return groupView.managed.has(g.group_id);
    }).length;
    $('#groupCount').textContent =
      '匹配 ' + shown.length + ' / 共 ' + state.groups.length + ' 个群，其中已托管 ' + managedAll + ' 个';
    $('#groupManageAll').disabled = !shown.length || managedShown === shown.length;
    $('#groupUnmanageAll').disabled = managedShown === 0;
    var visible = new Set(
      shown.map(function (g) {
        return String(g.group_id);
      }),
    );
    var rows = $('#groupRows').rows;
    for (var i = 0; i < rows.length; i++) {
      var gid = rows[i].getAttribute('data-gid');
      rows[i].hidden = gid === null ? shown.length > 0 : !visible.has(gid);
    }
  }

  // Where the account may moderate. A managed group where it is a plain member
  // is marked: deletions, removals and join approval will fail there.
  function roleBadge(g) {
    if (g.self_role === 'owner') return ' <span class="chip small ok">群主</span>';
    if (g.self_role === 'admin') return ' <span class="chip small ok">管理员</span>';
    if (g.self_role === 'member' && groupView.managed.has(g.group_id)) {
      return ' <span class="chip small bad" title="本号不是这个群的管理员：撤回、移出和入群审核在这里都会失败">不是管理员</span>';
    }
    return '';
  }

  async function saveManaged(message) {
    var saved = await saveSettings({ managedGroups: Array.from(groupView.managed) }, message);
    if (!saved) await reloadSettings();
    return saved;
  }

  function onManagedSwitch(e) {
    if (!e.target.classList.contains('managed-switch')) return;
    var g = groupById(e.target.closest('tr').getAttribute('data-gid'));
    if (!g) return;
    if (groupView.acc !== state.cur) syncManaged();
    if (e.target.checked) groupView.managed.add(g.group_id);
    else groupView.managed.delete(g.group_id);
    drawGroupRows();
    var plain = e.target.checked && g.self_role === 'member';
    saveManaged((e.target.checked ? '已托管 ' : '已取消托管 ') + g.group_name).then(function (saved) {
      if (saved && plain) toast('已托管 ' + g.group_name + '，但本号不是这个群的管理员：撤回、移出和入群审核在这里会失败', true);
    });
  }

  function bulkManage(want) {
    var change = shownGroups().filter(function (g) {
      return groupView.managed.has(g.group_id) !== want;
    });
    if (!change.length) return;
    var verb = want ? '托管' : '取消托管';
    if (!confirm(verb + '当前匹配的 ' + change.length + ' 个群？')) return;
    change.forEach(function (g) {
      if (want) groupView.managed.add(g.group_id);
      else groupView.managed.delete(g.group_id);
    });
    drawGroupRows();
    saveManaged('已' + verb + ' ' + change.length + ' 个群');
  }

  async function refreshGroups() {
    var button = $('#groupRefresh');
    button.disabled = true;
    var groups = await loadGroups(true);
    button.disabled = false;
    if (groups && state.tab === 'groups') drawGroupRows();
  }

  async function onGroupButton(e) {
    var button = e.target.closest('button');
    if (!button) return;
    var g = groupById(button.closest('tr').getAttribute('data-gid'));
    if (!g) return;
    if (button.hasAttribute('data-members')) {
      views.members.open(g.group_id);
      return;
    }
    var acc = state.cur;
    var text = await ask('修改「' + g.group_name + '」的群描述', {
      hint: 'WhatsApp 没有“群公告”，对应的是“群描述”，会覆盖原来的内容；本号需要是该群管理员。',
      rows: 6,
      value: g.description || '',
    });
    if (text === undefined || !text.trim() || state.cur !== acc) return;
    var done = await run(function () {
      return req('POST', A('/groups/' + g.group_id + '/announce'), { content: text });
    });
    if (!done) return;
    g.description = text.trim();
    toast('群描述已更新');
  }

  registerView('groups', {
    render: renderGroups,
    subtitle: '打开“托管”后，这个群才会执行自动回复、防护、入群审核等功能',
    bulkManage: bulkManage,
  });
})();
