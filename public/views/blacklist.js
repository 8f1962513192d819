// The blacklist shared by all accounts, and sweeping a number out of every managed group.
(function () {
  var sweeping = new Set();

  async function renderBlacklist() {
    var view = $('#tab-blacklist');
    if (!view.querySelector('#blackRows')) {
      view.innerHTML =
        '<div class="grid2"><div class="card"><h3>添加到黑名单（所有账号共用）</h3>' +
        '<textarea id="blackNums" rows="2" placeholder="手机号（含国家区号，不带 +），多个用空格或换行分隔"></textarea>' +
        '<div class="row"><input id="blackReason" class="grow" placeholder="原因（可选）">' +
        '<button type="button" class="btn primary" id="blackAdd">添加</button></div></div>' +
        '<div class="card"><h3>批量导入</h3>' +
        '<textarea id="blackImportText" rows="2" placeholder="每行一个号码，可在逗号或 Tab 后写原因；也可以选择 CSV 文件"></textarea>' +
        '<div class="row"><input id="blackImportReason" class="grow" placeholder="没写原因的行用这个原因（可选）">' +
        '<label class="btn" for="blackImportFile">选择文件</label>' +
        '<input type="file" id="blackImportFile" accept=".csv,.txt,text/csv,text/plain" hidden>' +
        '<button type="button" class="btn primary" id="blackImportGo">导入</button></div>' +
        '<div id="blackImportResult"></div></div></div>' +
        '<p class="muted hint">黑名单成员：加群申请自动拒绝；进群或在托管群发言会被自动移出。点“从所有群移出”可立即在所有在线账号的托管群里查找并移出。</p>' +
        '<div class="card"><div class="row end"><a class="btn small" id="blackExport" href="/api/blacklist.csv" download>导出 CSV</a></div>' +
        '<div class="table-wrap"><table class="table"><thead><tr><th>手机号</th><th>原因</th><th>加入时间</th><th></th></tr></thead>' +
        '<tbody id="blackRows"></tbody></table></div></div>';
      view.querySelector('#blackAdd').addEventListener('click', addBlack);
      view.querySelector('#blackRows').addEventListener('click', onBlackButton);
      view.querySelector('#blackImportGo').addEventListener('click', importBlack);
      view.querySelector('#blackImportFile').addEventListener('change', readImportFile);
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

  // Spreadsheets on Chinese systems save CSV files as GBK unless told
  // otherwise: a file that is not UTF-8 is read as GB 18030, which covers GBK.
  async function readImportFile(e) {
    var chooser = e.target;
    var file = chooser.files && chooser.files[0];
    chooser.value = '';
    if (!file) return;
    var bytes = await file.arrayBuffer();
    var text;
    try {
      text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    } catch (err) {
      text = new TextDecoder('gb18030').decode(bytes);
    }
    $('#blackImportText').value = text;
    $('#blackImportResult').innerHTML = '';
    toast('已读入 ' + file.name + '，确认后点“导入”');
  }

  async function importBlack() {
    var button = $('#blackImportGo');
    var text = $('#blackImportText').value;
    if (!text.trim()) {
      toast('请粘贴号码或选择文件', true);
      return;
    }
    button.disabled = true;
    var answer = await run(function () {
      return req('POST', '/api/blacklist/import', { text: text, reason: $('#blackImportReason').value.trim() });
    });
    button.disabled = false;
    if (!answer) return;
    var refused = answer.refused || [];
    state.blacklist = answer.blacklist || [];
    if (!refused.length) $('#blackImportText').value = '';
    drawBlackRows();
    drawImportResult(answer);
    toast('导入完成：新增 ' + answer.added + '，已在名单中 ' + answer.already + '，未导入 ' + refused.length, refused.length > 0);
  }

  // The refused lines by their number in the text, so they can be fixed there.
  function drawImportResult(answer) {
    var refused = answer.refused || [];
    $('#blackImportResult').innerHTML =
      '<p class="muted hint">新增 ' + esc(answer.added) + '，已在名单中 ' + esc(answer.already) + '，未导入 ' + refused.length + '</p>' +
      (refused.length
        ? '<div class="table-wrap"><table class="table"><thead><tr><th>行</th><th>所填内容</th><th>未导入的原因</th></tr></thead><tbody>' +
          refused
            .map(function (r) {
              return '<tr><td class="mono">' + esc(r.line) + '</td><td data-user>' + esc(r.input) + '</td><td>' + esc(r.reason) + '</td></tr>';
            })
            .join('') +
          '</tbody></table></div>'
        : '');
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
