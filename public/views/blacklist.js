// The blacklist shared by all accounts, and sweeping a number out of every managed group.
(function () {
  var sweeping = new Set();

  async function renderBlacklist() {
    var view = $('#tab-blacklist');
    if (!view.querySelector('#blackRows')) {
      view.innerHTML =
        '<div class="card"><h3>添加到黑名单（所有账号共用）</h3>' +
        '<textarea id="blackNums" rows="2" placeholder="手机号（含国家区号，不带 +），多个用空格或换行分隔"></textarea>' +
        '<div class="row"><input id="blackReason" class="grow" placeholder="原因（可选）">' +
        '<button type="button" class="btn primary" id="blackAdd">添加</button></div></div>' +
        '<p class="muted hint">黑名单成员：加群申请自动拒绝；进群或在托管群发言会被自动移出。点“从所有群移出”可立即在所有在线账号的托管群里查找并移出。</p>' +
        '<div class="card"><div class="table-wrap"><table class="table"><thead><tr><th>手机号</th><th>原因</th><th>加入时间</th><th></th></tr></thead>' +
        '<tbody id="blackRows"></tbody></table></div></div>';
      view.querySelector('#blackAdd').addEventListener('click', addBlack);
      view.querySelector('#blackRows').addEventListener('click', onBlackButton);
    }
    drawBlackRows();
    var list = await run(function () {
      return req('GET', '/api/blacklist');
    });
    if (Array.isArray(list)) {
      state.blacklist = list;
      drawBlackRows();
    }
  }

  function drawBlackRows() {
    var list = state.blacklist.slice().sort(function (a, b) {
      return (b.addedAt || 0) - (a.addedAt || 0);
    });
    $('#blackRows').innerHTML = list.length
      ? list
          .map(function (e) {
            var busy = sweeping.has(e.qq);
            return (
              '<tr data-qq="' + esc(e.qq) + '"><td class="mono">' + esc(e.qq) + '</td><td data-user>' + esc(e.reason) + '</td>' +
              '<td>' + esc(fmtTime(e.addedAt)) + '</td><td class="actions">' +
              '<button type="button" class="btn small" data-sweep' + (busy ? ' disabled' : '') + '>' + (busy ? '查找中…' : '从所有群移出') + '</button>' +
              '<button type="button" class="btn small danger" data-remove>移除</button></td></tr>'
            );
          })
          .join('')
      : '<tr><td class="empty" colspan="4">黑名单为空</td></tr>';
  }

  async function addBlack() {
    var button = $('#blackAdd');
    var nums = phoneEntries($('#blackNums').value);
    if (!nums.list.length) {
      toast(nums.bad.length ? '号码无效：' + nums.bad[0] : '请填写手机号', true);
      return;
    }
    button.disabled = true;
    var list = await run(function () {
      return req('POST', '/api/blacklist', { qq: nums.list, reason: $('#blackReason').value.trim() });
    });
    button.disabled = false;
    if (!list) return;
    state.blacklist = list;
    $('#blackNums').value = '';
    $('#blackReason').value = '';
    drawBlackRows();
    toast('已加入 ' + nums.list.length + ' 人' + (nums.bad.length ? '，忽略 ' + nums.bad.length + ' 个无效号码' : ''));
  }

  async function onBlackButton(e) {
    var button = e.target.closest('button');
    if (!button) return;
    var qq = button.closest('tr').getAttribute('data-qq');
    if (button.hasAttribute('data-remove')) {
      var list = await run(function () {
        return req('DELETE', '/api/blacklist/' + encodeURIComponent(qq));
      });
      if (!list) return;
      state.blacklist = list;
      drawBlackRows();
      toast('已移出黑名单');
      return;
    }
    var key = Number(qq);
    if (sweeping.has(key)) return;
    if (!confirm('在所有在线账号的托管群里查找 ' + qq + ' 并移出？群多时需要一些时间。')) return;
    sweeping.add(key);
    drawBlackRows();
    var answer = await run(function () {
      return req('POST', '/api/blacklist/' + encodeURIComponent(qq) + '/sweep');
    });
    sweeping.delete(key);
    if (state.tab === 'blacklist') drawBlackRows();
    if (!answer) return;
    var results = answer.results || [];
    if (!results.length) {
      toast('没有在任何托管群里找到此人');
      return;
    }
    var failed = results.filter(function (r) {
      return !r.ok;
    });
    var first = failed.length ? failed[0].err || '' : '';
    toast('在 ' + results.length + ' 个群找到：移出 ' + (results.length - failed.length) + '，失败 ' + failed.length + (first ? '（' + first + '）' : ''), failed.length > 0);
  }

  registerView('blacklist', {
    render: renderBlacklist,
    subtitle: '所有账号共用，拉黑后自动拒绝和移出',
    accountless: true,
  });
})();
