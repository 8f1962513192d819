// Joining: automatic approval of join requests and the welcome message.
(function () {
  function renderJoin() {
    var view = $('#tab-join');
    var s = state.settings || {};
    var jr = s.joinReview || {};
    var wc = s.welcome || {};
    view.innerHTML =
      '<div class="grid2"><div class="card"><div class="row between"><h3>自动审核加群申请</h3>' +
      '<label class="switch"><input type="checkbox" id="joinOn"' + (jr.enabled ? ' checked' : '') + '><span></span></label></div>' +
      '<p data-i18n-html>WhatsApp 的入群申请没有“验证信息”和等级可以检查。开启后：对开启了“需管理员批准”的托管群，自动<b>同意所有非黑名单的申请</b>（每 75 秒检查一次）；不想自动放行就不要开。需要本号是群管理员。</p>' +
      '<p class="muted hint">黑名单里的人总会被自动拒绝，不管有没有开启审核。</p>' +
      '<div class="row end"><button type="button" class="btn primary" id="joinSave">保存</button></div></div>' +
      '<div class="card"><div class="row between"><h3>新成员入群欢迎</h3>' +
      '<label class="switch"><input type="checkbox" id="welcomeOn"' + (wc.enabled ? ' checked' : '') + '><span></span></label></div>' +
      '<textarea id="welcomeText" rows="5">' + esc(wc.message) + '</textarea>' +
      '<div class="row"><button type="button" class="btn small" data-img="#welcomeText">插入图片</button></div>' +
      '<p class="muted hint">可用变量：{at} @新成员，{phone} 手机号，{name} 昵称。多条随机：中间单独写一行 ---。</p>' +
      '<div class="row end"><button type="button" class="btn primary" id="welcomeSave">保存</button></div></div></div>';
    view.querySelector('#joinSave').addEventListener('click', function (e) {
      saveOnce(e.target, { joinReview: { enabled: $('#joinOn').checked, keywords: [], minLevel: 0, noMatch: 'ignore', rejectReason: '' } }, '入群审核已保存');
    });
    view.querySelector('#welcomeSave').addEventListener('click', function (e) {
      saveOnce(e.target, { welcome: { enabled: $('#welcomeOn').checked, message: $('#welcomeText').value } }, '欢迎设置已保存');
    });
  }

  async function saveOnce(button, partial, message) {
    if (button.disabled) return;
    button.disabled = true;
    await saveSettings(partial, message);
    button.disabled = false;
  }

  registerView('join', {
    render: renderJoin,
    subtitle: '入群欢迎和加群申请自动审核',
  });
})();
