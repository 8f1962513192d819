// Statistics of the managed groups: messages, speakers, joins and leaves.
(function () {
  // The chosen group survives redraws while it is still managed; `seq` drops an
  // answer that arrives after the account or the choice changed.
  var statsView = { gid: 0, seq: 0 };

  function statsGroups() {
    var ids = (state.settings && state.settings.managedGroups) || [];
    return ids.map(function (id) {
      var g = groupById(id);
      return { id: id, name: g && g.group_name ? g.group_name : String(id) };
    });
  }

  function renderStats() {
    var view = $('#tab-stats');
    var groups = statsGroups();
    if (!groups.some(function (g) { return String(g.id) === String(statsView.gid); })) statsView.gid = 0;
    view.innerHTML =
      '<div class="card toolbar"><select id="statsGroup"><option value="0">全部托管群</option>' +
      groups
        .map(function (g) {
          return '<option value="' + esc(g.id) + '"' + (String(g.id) === String(statsView.gid) ? ' selected' : '') + ' data-user>' + esc(g.name) + '</option>';
        })
        .join('') +
      '</select><button type="button" class="btn" id="statsRefresh">刷新</button>' +
      '<a class="btn" id="statsExport" href="' + esc(exportUrl()) + '" download>导出 CSV</a>' +
      '<span class="muted">只统计托管群，保留 30 天，每分钟保存一次。</span></div>' +
      '<div class="grid2 stats"><div class="card"><h3>近 14 天</h3><div class="table-wrap"><table class="table">' +
      '<thead><tr><th>日期</th><th>发言</th><th data-i18n-html><span>入群</span></th><th>退群</th></tr></thead><tbody id="statsDays">' +
      '<tr><td class="empty" colspan="4">加载中…</td></tr></tbody></table></div></div>' +
      '<div><div class="card"><h3>今日发言排行</h3><ol id="statsToday" class="rank"></ol></div>' +
      '<div class="card"><h3>近 7 天发言排行 <small class="muted" id="statsSpeakers"></small></h3><ol id="statsWeek" class="rank"></ol></div></div></div>';
    view.querySelector('#statsGroup').addEventListener('change', function (e) {
      statsView.gid = e.target.value;
      view.querySelector('#statsExport').href = exportUrl();
      loadStats();
    });
    view.querySelector('#statsRefresh').addEventListener('click', loadStats);
    loadStats();
  }

  // The day rows of the report shown, as a file.
  function exportUrl() {
    return A('/activity.csv?gid=' + encodeURIComponent(statsView.gid || 0));
  }

  async function loadStats() {
    var seq = ++statsView.seq;
    var acc = state.cur;
    var report = await run(function () {
      return req('GET', A('/activity?gid=' + encodeURIComponent(statsView.gid || 0)));
    });
    if (!report || seq !== statsView.seq || acc !== state.cur || state.tab !== 'stats') return;
    drawStats(report);
  }

  function drawStats(report) {
    var days = report.days || [];
    var most = Math.max(1, Math.max.apply(null, days.map(function (d) { return d.msgs || 0; }).concat([0])));
    $('#statsDays').innerHTML = days.length
      ? days
          .map(function (d) {
            var pct = Math.round(((d.msgs || 0) / most) * 100);
            return (
              '<tr><td class="mono">' + esc(String(d.date || '').slice(5)) + '</td>' +
              '<td><div class="stat-bar">' + (pct ? '<i style="width:' + pct + '%"></i>' : '') + '<b>' + esc(d.msgs || 0) + '</b></div></td>' +
              '<td>' + esc(d.joins || 0) + '</td><td>' + esc(d.leaves || 0) + '</td></tr>'
            );
          })
          .join('')
      : '<tr><td class="empty" colspan="4">暂无数据</td></tr>';
    statsRank($('#statsToday'), report.topToday || []);
    statsRank($('#statsWeek'), report.topWeek || []);
    $('#statsSpeakers').textContent = '（共 ' + (report.speakers7 || 0) + ' 人发过言）';
  }

  function statsRank(list, rows) {
    list.innerHTML = rows.length
      ? rows
          .map(function (r, i) {
            return (
              '<li><span class="rank-no">' + (i + 1) + '</span><span class="grow" data-user>' + esc(r.name || r.qq) + '</span>' +
              '<span class="mono muted">' + esc(r.qq) + '</span><b>' + esc(r.count) + ' 条</b></li>'
            );
          })
          .join('')
      : '<li class="empty">暂无数据</li>';
  }

  registerView('stats', {
    render: renderStats,
    subtitle: '托管群的发言和进退群统计',
  });
})();
