// System: the account list, autostart, disconnection alerts, AI settings, copying settings, backup and restore.
(function () {
  var COPY_PARTS = [
    ['rules', '关键词规则', true],
    ['protect', '防护设置', true],
    ['joinReview', '入群审核', true],
    ['welcome', '入群欢迎', true],
    ['schedules', '定时任务', false],
    ['broadcast', '群通知限额', false],
  ];

  // The account editor's rows (a copy until saved); `seq` drops the answers of
  // an earlier draw of the view.
  var sysView = { rows: [], max: 10, seq: 0, busy: new Set() };

  function sysPause(ms) {
    return new Promise(function (resolve) {
      setTimeout(resolve, ms);
    });
  }

  function sysAccountName(id) {
    var s = state.accounts[id];
    return s ? s.name : id;
  }

  async function renderSystem() {
    var view = $('#tab-system');
    var seq = ++sysView.seq;
    var others = state.order.filter(function (id) {
      return id !== state.cur;
    });
    view.innerHTML =
      '<div class="grid2 system">' +
      '<div class="card"><h3>WhatsApp 账号</h3>' +
      '<p class="muted hint">在这里添加要管理的 WhatsApp 号（最多 10 个，保存后程序会自动重启一次）。重启后页面顶部会出现二维码，用手机 WhatsApp 的“已关联的设备 → 关联设备”扫码登录，也可以改用手机号配对码。本软件以“关联设备”的方式登录，与 WhatsApp Web 类似，手机需要偶尔联网。</p>' +
      '<div id="sysAccRows" class="acc-rows"></div>' +
      '<div class="row"><button type="button" class="btn" id="sysAccAdd">＋ 添加账号</button>' +
      '<button type="button" class="btn" id="sysUnlink">退出当前账号的登录</button>' +
      '<button type="button" class="btn primary" id="sysAccSave">保存并重启</button></div></div>' +
      '<div class="card"><div class="row between"><h3>开机自动启动</h3>' +
      '<label class="switch"><input type="checkbox" id="sysAutostart"><span></span></label></div>' +
      '<p class="muted hint">打开后，电脑开机登录就会在后台运行（只显示右下角托盘图标），定时通知和自动回复不会因为忘了打开而漏掉。</p>' +
      '<p class="muted" id="sysAppLine"></p></div>' +
      '<div class="card"><div class="row between"><h3>掉线提醒（所有账号共用）</h3>' +
      '<label class="switch"><input type="checkbox" id="sysAlertOn"><span></span></label></div>' +
      '<div class="row">某个号断线超过 <input type="number" class="days" id="sysAlertDelay" min="1" value="5"> 分钟，就用另一个在线的号私聊通知</div>' +
      '<div class="row">接收提醒的手机号 <input id="sysAlertQQ" class="grow" inputmode="numeric" placeholder="填自己的号码（含国家区号）"></div>' +
      '<p class="muted hint">接收人只能是通讯录里的联系人或发提醒的号自己。只有一个号或所有号都掉线时无法提醒。恢复连接时也会通知。</p>' +
      '<div class="row end"><button type="button" class="btn primary" id="sysAlertSave">保存</button></div></div>' +
      '<div class="card"><h3>把当前账号的设置复制到其他号</h3><div class="row">' +
      COPY_PARTS.map(function (p) {
        return '<label class="check"><input type="checkbox" name="copyPart" value="' + p[0] + '"' + (p[2] ? ' checked' : '') + '> ' + esc(p[1]) + '</label>';
      }).join('') +
      '</div><div class="row">复制到：' +
      (others.length
        ? others
            .map(function (id) {
              return '<label class="check"><input type="checkbox" name="copyTarget" value="' + esc(id) + '"> <span data-user>' + esc(sysAccountName(id)) + '</span></label>';
            })
            .join('')
        : '<span class="muted">没有其他账号</span>') +
      '</div><p class="muted hint">会覆盖目标账号的对应设置。只对特定群生效的规则和定时任务，只保留目标号也托管的群，一个都没有就不复制。托管群不复制。</p>' +
      '<div class="row end"><button type="button" class="btn primary" id="sysCopy">复制</button></div></div>' +
      '<div class="card"><h3>AI 设置（所有账号共用）</h3>' +
      '<label class="field">接口地址 <input id="aiBase" placeholder="https://api.example.com/v1"></label>' +
      '<label class="field">API 密钥 <input id="aiKey" type="password" autocomplete="new-password"></label>' +
      '<label class="field">模型 <input id="aiModel" placeholder="gpt-4o-mini"></label>' +
      '<div class="row">每条最多 <input type="number" class="days" id="aiMaxLen" min="20" max="1500"> 字</div>' +
      '<label class="field">统一风格要求（可选）<textarea id="aiPersona" rows="2" placeholder="例如：语气亲切口语化，适合 25-40 岁的宝妈群；结尾提醒有问题找群主。"></textarea></label>' +
      '<p class="muted hint">支持任何兼容 OpenAI 接口的服务，如 DeepSeek、通义千问、Kimi、OpenAI。密钥只保存在本机数据文件夹，不会显示在页面上，也不会放进备份。AI 写的价格、时间只来自你给的资料，发送前请核对。</p>' +
      '<div class="row"><button type="button" class="btn primary" id="aiSave">保存</button>' +
      '<button type="button" class="btn" id="aiTest">测试</button>' +
      '<button type="button" class="btn danger" id="aiClear">清除密钥</button></div>' +
      '<p class="muted" id="aiKeyLine"></p></div>' +
      '<div class="card"><h3>备份与恢复</h3>' +
      '<p class="muted hint">备份所有账号的设置、黑名单和掉线提醒设置；不含 config.json 里的密码和 token。</p>' +
      '<div class="row"><a class="btn" id="sysBackup" href="/api/backup" download>下载备份</a>' +
      '<label class="btn" for="sysRestoreFile">从备份恢复</label>' +
      '<input type="file" id="sysRestoreFile" accept=".json,application/json" hidden></div></div>' +
      '</div>';
    view.querySelector('#sysAccRows').addEventListener('input', function (e) {
      var i = Number(e.target.getAttribute('data-row'));
      if (sysView.rows[i]) sysView.rows[i].name = e.target.value;
    });
    view.querySelector('#sysAccRows').addEventListener('click', onAccountRowButton);
    view.querySelector('#sysAccAdd').addEventListener('click', addAccountRow);
    view.querySelector('#sysAccSave').addEventListener('click', saveAccounts);
    view.querySelector('#sysUnlink').addEventListener('click', unlinkCurrent);
    view.querySelector('#sysAutostart').addEventListener('change', changeAutostart);
    view.querySelector('#sysAlertSave').addEventListener('click', saveAlert);
    view.querySelector('#sysCopy').addEventListener('click', copySettings);
    view.querySelector('#aiSave').addEventListener('click', function (e) {
      sysStep(e.currentTarget, saveAI);
    });
    view.querySelector('#aiTest').addEventListener('click', function (e) {
      sysStep(e.currentTarget, testAI);
    });
    view.querySelector('#aiClear').addEventListener('click', function (e) {
      sysStep(e.currentTarget, clearAIKey);
    });
    view.querySelector('#sysRestoreFile').addEventListener('change', restoreBackup);
    sysView.rows = [];
    drawAccountRows();

    var cfg = await run(function () {
      return req('GET', '/api/config/accounts');
    });
    if (seq !== sysView.seq) return;
    if (cfg) {
      sysView.rows = (cfg.accounts || []).map(function (a) {
        return { id: a.id, name: a.name };
      });
      sysView.max = cfg.max || 10;
      drawAccountRows();
    }
    var info = await run(function () {
      return req('GET', '/api/app');
    });
    if (seq !== sysView.seq) return;
    if (info) drawAppInfo(info);
    var alert = await run(function () {
      return req('GET', '/api/global');
    });
    if (seq !== sysView.seq) return;
    if (alert) {
      $('#sysAlertOn').checked = !!alert.enabled;
      $('#sysAlertDelay').value = alert.delayMin || 1;
      $('#sysAlertQQ').value = alert.notifyQQ ? String(alert.notifyQQ) : '';
    }
    var ai = await run(function () {
      return req('GET', '/api/ai');
    });
    if (seq !== sysView.seq) return;
    if (ai) drawAI(ai);
  }

  // A button that starts a request stays disabled until it is answered.
  async function sysStep(button, step) {
    if (sysView.busy.has(button.id)) return;
    sysView.busy.add(button.id);
    button.disabled = true;
    try {
      await step(button);
    } finally {
      sysView.busy.delete(button.id);
      if (button.isConnected) button.disabled = false;
    }
  }

  function drawAccountRows() {
    var box = $('#sysAccRows');
    if (!box) return;
    box.innerHTML = sysView.rows.length
      ? sysView.rows
          .map(function (r, i) {
            return (
              '<div class="row acc-row"><input class="grow" maxlength="20" data-row="' + i + '" placeholder="名称，如 工作号" value="' + esc(r.name) + '">' +
              (r.id ? '<span class="mono muted">' + esc(r.id) + '</span>' : '') +
              '<button type="button" class="btn small danger" data-del="' + i + '">删除</button></div>'
            );
          })
          .join('')
      : '<div class="empty">还没有账号，点下面的“添加账号”</div>';
  }

  function addAccountRow() {
    if (sysView.rows.length >= sysView.max) {
      toast('最多 ' + sysView.max + ' 个账号', true);
      return;
    }
    sysView.rows.push({ id: '', name: '' });
    drawAccountRows();
    var fields = document.querySelectorAll('#sysAccRows input');
    if (fields.length) fields[fields.length - 1].focus();
  }

  function onAccountRowButton(e) {
    var button = e.target.closest('[data-del]');
    if (!button) return;
    var i = Number(button.getAttribute('data-del'));
    var row = sysView.rows[i];
    if (!row) return;
    if (row.id && !confirm('删除“' + (row.name || row.id) + '”？它的设置数据会保留在电脑上，需要的话请先备份。')) return;
    sysView.rows.splice(i, 1);
    drawAccountRows();
  }

  async function saveAccounts(e) {
    var button = e.currentTarget;
    if (sysView.busy.has('restart')) return;
    sysView.busy.add('restart');
    button.disabled = true;
    var answer = await run(function () {
      return req(
        'PUT',
        '/api/config/accounts',
        sysView.rows.map(function (r) {
          return { id: r.id, name: r.name.trim() };
        }),
      );
    });
    if (!answer) {
      sysView.busy.delete('restart');
      if (button.isConnected) button.disabled = false;
      return;
    }
    $('#restartMask').hidden = false;
    await waitForRestart();
    location.href = '/go?k=' + encodeURIComponent(answer.key || '');
  }

  // The old process answers for another moment and the new one may already be
  // up by the first probe, so a late success counts too.
  async function waitForRestart() {
    var gone = false;
    for (var probe = 1; probe <= 60; probe++) {
      await sysPause(700);
      var up;
      try {
        var res = await fetch('/favicon.png?probe=' + Date.now(), { cache: 'no-store', credentials: 'same-origin' });
        up = res.ok;
      } catch (e) {
        up = false;
      }
      if (!up) gone = true;
      else if (gone || probe >= 8) return;
    }
  }

  async function unlinkCurrent() {
    var s = state.accounts[state.cur];
    if (!s) {
      toast('请先选择账号', true);
      return;
    }
    if (!confirm('让「' + s.name + '」退出 WhatsApp 登录？之后需要重新扫码。设置和统计数据会保留。')) return;
    var done = await run(function () {
      return req('POST', A('/unlink'), {});
    });
    if (done) toast('已退出登录，请稍等，页面顶部会出现新的二维码');
  }

  function drawAppInfo(info) {
    $('#sysAutostart').checked = !!info.autostart;
    $('#sysAppLine').textContent = '版本 ' + (info.version || '') + ' · 数据保存在 ' + (info.dataDir || '');
  }

  async function changeAutostart(e) {
    var box = e.target;
    var want = box.checked;
    box.disabled = true;
    var info = await run(function () {
      return req('PUT', '/api/app', { autostart: want });
    });
    box.disabled = false;
    if (!info) {
      box.checked = !want;
      return;
    }
    drawAppInfo(info);
    toast(info.autostart ? '已设为开机自动启动' : '已取消开机自动启动');
  }

  async function saveAlert(e) {
    var enabled = $('#sysAlertOn').checked;
    var field = $('#sysAlertQQ').value.trim();
    var qq = /^\d+$/.test(field) && Number.isSafeInteger(Number(field)) ? Number(field) : 0;
    if (enabled && !qq) {
      toast('请填写接收提醒的手机号', true);
      return;
    }
    await sysStep(e.currentTarget, async function () {
      var saved = await run(function () {
        return req('PUT', '/api/global', { enabled: enabled, notifyQQ: qq, delayMin: Math.trunc(num('#sysAlertDelay')) });
      });
      if (!saved) return;
      $('#sysAlertDelay').value = saved.delayMin;
      toast('掉线提醒已保存');
    });
  }

  function sysChecked(name) {
    return Array.from(document.querySelectorAll('input[name="' + name + '"]:checked')).map(function (b) {
      return b.value;
    });
  }

  async function copySettings(e) {
    var parts = sysChecked('copyPart');
    var targets = sysChecked('copyTarget');
    if (!state.cur || !parts.length || !targets.length) {
      toast('请选择要复制的内容和目标账号', true);
      return;
    }
    if (!confirm('把“' + sysAccountName(state.cur) + '”的设置复制到 ' + targets.length + ' 个账号？会覆盖它们的对应设置。')) return;
    await sysStep(e.currentTarget, async function () {
      var answer = await run(function () {
        return req('POST', A('/copy'), { parts: parts, targets: targets });
      });
      if (answer) toast('已复制到：' + ((answer.done || []).join('、') || '无'));
    });
  }

  function drawAI(ai) {
    $('#aiBase').value = ai.baseURL || '';
    $('#aiKey').value = '';
    $('#aiKey').placeholder = ai.hasKey ? '已保存，不改请留空' : 'sk-…';
    $('#aiModel').value = ai.model || '';
    $('#aiMaxLen').value = ai.maxLen || '';
    $('#aiPersona').value = ai.persona || '';
    var line = $('#aiKeyLine');
    // A key saved on another computer (or under another user) cannot be read
    // here; the server says so instead of showing a tail.
    line.classList.toggle('bad-text', !!ai.keyUnreadable);
    if (ai.keyUnreadable) line.textContent = ai.keyNote || '已保存的 AI 密钥无法在本机解密，请重新输入';
    else line.textContent = ai.hasKey ? '已保存密钥（尾号 ' + (ai.keyTail || '') + '）' : '未设置密钥';
  }

  function aiForm(extra) {
    return Object.assign(
      {
        baseURL: $('#aiBase').value.trim(),
        apiKey: $('#aiKey').value.trim(),
        model: $('#aiModel').value.trim(),
        persona: $('#aiPersona').value,
        maxLen: Math.trunc(num('#aiMaxLen')),
      },
      extra || {},
    );
  }

  async function putAI(body, message) {
    var ai = await run(function () {
      return req('PUT', '/api/ai', body);
    });
    if (!ai) return null;
    if ($('#aiKey')) drawAI(ai);
    toast(message);
    return ai;
  }

  function saveAI() {
    return putAI(aiForm(), 'AI 设置已保存');
  }

  async function testAI() {
    if (!(await saveAI())) return;
    var answer = await run(function () {
      return req('POST', '/api/ai/write', { prompt: '写一句简短的群聊早安问候，用来测试接口是否正常', reference: '' });
    });
    if (answer) toast('连接正常：' + String(answer.text || '').slice(0, 60));
  }

  async function clearAIKey() {
    if (!confirm('清除已保存的 AI 密钥？AI 写作和 AI 定时群发将无法使用。')) return;
    await putAI(aiForm({ apiKey: '', clearKey: true }), '密钥已清除');
  }

  // The server answers account ids: configured accounts are shown by name,
  // ids from another installation as they are.
  async function restoreBackup(e) {
    var chooser = e.target;
    var file = chooser.files && chooser.files[0];
    chooser.value = '';
    if (!file || sysView.busy.has('restore')) return;
    if (!confirm('用这个备份覆盖当前所有账号的设置和黑名单？')) return;
    sysView.busy.add('restore');
    try {
      var text = await file.text();
      var answer = await run(function () {
        return req('POST', '/api/restore', text, true);
      });
      if (!answer) return;
      var restored = (answer.restored || []).map(sysAccountName);
      var skipped = answer.skipped || [];
      toast('已恢复：' + (restored.join('、') || '无') + (skipped.length ? '；跳过不存在的账号：' + skipped.join('、') : ''));
      if (state.cur) await reloadSettings();
      renderView();
    } finally {
      sysView.busy.delete('restore');
    }
  }

  registerView('system', {
    render: renderSystem,
    subtitle: '账号管理、开机启动、掉线提醒、AI 设置、复制设置、备份与恢复',
    accountless: true,
  });
})();
