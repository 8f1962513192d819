// Protection: flood, advertising and newcomer-link settings and the whitelist.
(function () {
  function renderProtect() {
    var view = $('#tab-protect');
    var s = state.settings || {};
    var sp = s.antiSpam || {};
    var ad = s.adBlock || {};
    var nb = s.newbie || {};
    var chk = function (id, on) {
      return '<input type="checkbox" id="' + id + '"' + (on ? ' checked' : '') + '>';
    };
    var sw = function (id, on) {
      return '<label class="switch">' + chk(id, on) + '<span></span></label>';
    };
    var box = function (id, value, min) {
      return '<input type="number" class="days" id="' + id + '" min="' + min + '" value="' + esc(value) + '">';
    };
    view.innerHTML =
      '<p class="muted hint">以下防护只针对普通成员，群主、管理员和白名单不受影响。</p><div class="grid2">' +
      '<div class="card"><div class="row between"><h3>刷屏检测</h3>' + sw('spamOn', sp.enabled) + '</div>' +
      '<div class="row">' + box('spamWindow', sp.windowSec, 1) + ' 秒内发超过 ' + box('spamMax', sp.maxMsgs, 2) + ' 条</div>' +
      '<div class="row">连续发同样内容 ' + box('spamRepeat', sp.repeatMax, 0) + ' 次（0 = 不检测）</div>' +
      '<label class="check">' + chk('spamRecall', sp.recall) + ' 撤回该条（需要本号是群管理员）</label>' +
      '<p class="muted hint">WhatsApp 没有“禁言单个成员”的功能，所以只能撤回并警告。</p></div>' +
      '<div class="card"><div class="row between"><h3>广告拦截</h3>' + sw('adOn', ad.enabled) + '</div>' +
      '<div class="row"><label class="check">' + chk('adLink', ad.link) + ' 网址</label>' +
      '<label class="check">' + chk('adCard', ad.card) + ' 联系人名片 / 位置</label>' +
      '<label class="check">' + chk('adForward', ad.forward) + ' 转发的消息</label></div>' +
      '<textarea id="adDomains" rows="3" placeholder="允许的域名，一行一个">' + esc((ad.allowDomains || []).join('\n')) + '</textarea>' +
      '<label class="check">' + chk('adRecall', ad.recall) + ' 撤回（需要本号是群管理员）</label>' +
      '<input id="adWarn" class="wide" placeholder="警告语（留空不发）" value="' + esc(ad.warn) + '"></div>' +
      '<div class="card"><div class="row between"><h3>新人观察期</h3>' + sw('nbOn', nb.enabled) + '</div>' +
      '<div class="row">入群 ' + box('nbMinutes', nb.noLinkMinutes, 0) + ' 分钟内不许发链接和卡片（发了自动撤回）</div>' +
      '<p class="muted hint">面板重启后，重启前入群的新人不再算在观察期内。</p></div>' +
      '<div class="card"><h3>白名单</h3>' +
      '<textarea id="whiteList" rows="4" placeholder="一行一个手机号，含国家区号，不带 +">' + esc((s.whitelist || []).join('\n')) + '</textarea></div>' +
      '</div><div class="row end"><button type="button" class="btn primary" id="protectSave">保存</button></div>';
    view.querySelector('#protectSave').addEventListener('click', saveProtect);
  }

  async function saveProtect() {
    var white = phoneEntries($('#whiteList').value);
    if (white.bad.length && !white.list.length) {
      toast('号码无效：' + white.bad[0], true);
      return;
    }
    var button = $('#protectSave');
    button.disabled = true;
    var checked = function (id) {
      return $('#' + id).checked;
    };
    var saved = await saveSettings(
      {
        antiSpam: { enabled: checked('spamOn'), windowSec: num('#spamWindow'), maxMsgs: num('#spamMax'), repeatMax: num('#spamRepeat'), recall: checked('spamRecall') },
        adBlock: {
          enabled: checked('adOn'),
          link: checked('adLink'),
          card: checked('adCard'),
          forward: checked('adForward'),
          allowDomains: lines($('#adDomains').value),
          recall: checked('adRecall'),
          warn: $('#adWarn').value,
        },
        newbie: { enabled: checked('nbOn'), noLinkMinutes: num('#nbMinutes') },
        whitelist: white.list,
      },
      white.bad.length ? '防护设置已保存（忽略 ' + white.bad.length + ' 个无效号码）' : '防护设置已保存',
    );
    if (button.isConnected) button.disabled = false;
    if (saved && state.tab === 'protect' && state.settings === saved) renderProtect();
  }

  registerView('protect', {
    render: renderProtect,
    subtitle: '广告、刷屏、新人发链接拦截',
  });
})();
