// The panel's frame: sign-in, account tabs, navigation, the status stream and
// the small functions every view uses. Views hang their drawing on `viewRender`
// (drawn here) or publish window entry points (drawn by capture.js and
// features.js); both are called only when present.

// ---- Shared state and helpers ---------------------------------------------

var state = {
  accounts: {},
  order: [],
  cur: storedAccount(),
  groups: [],
  settings: null,
  members: [],
  selected: new Set(),
  tab: 'overview',
  blacklist: [],
  attach: null,
};

var viewRender = {};

var VIEW_SUBTITLES = {
  overview: '所有账号的运行情况一目了然',
  groups: '打开“托管”后，这个群才会执行自动回复、防护、入群审核等功能',
  members: '查看成员、批量移出、仅管理员可发言',
  rules: '关键词自动回复和违规词处理',
  protect: '广告、刷屏、新人发链接拦截',
  join: '入群欢迎和加群申请自动审核',
  blacklist: '所有账号共用，拉黑后自动拒绝和移出',
  broadcast: '向托管群发通知，可带图片、视频或群文件，支持 AI 写和定时',
  live: '开播前自动提醒，可 @全体成员',
  leads: '群里有人提到关键词时私信通知你',
  remind: '生日、纪念日自动私信，支持农历',
  library: '常用文案、截图、录屏长期保存，随时取用',
  capture: '截屏、自动拼接长截屏、录屏讲解，一键发到群',
  stats: '托管群的发言和进退群统计',
  system: '账号管理、开机启动、掉线提醒、AI 设置、复制设置、备份与恢复',
};

// Views drawn by capture.js and features.js through their published entry points.
var VIEW_ENTRIES = {
  overview: 'renderOverview',
  capture: 'renderCapture',
  live: 'renderLive',
  library: 'renderLibrary',
  leads: 'renderLeads',
};

// Views that work without any WhatsApp account.
var ACCOUNTLESS_VIEWS = ['overview', 'system', 'blacklist'];

var STATE_TEXTS = {
  starting: '连接中…',
  qr: '待扫码登录',
  connected: '已连接',
  disconnected: '未连接',
  loggedout: '已退出，需重新扫码',
  banned: '被限制',
};

function $(selector) {
  return document.querySelector(selector);
}

function storedAccount() {
  try {
    return localStorage.getItem('curAccount') || '';
  } catch (e) {
    return '';
  }
}

var HTML_SPECIAL = /[&<>"']/;

function esc(value) {
  var text = String(value === undefined || value === null ? '' : value);
  // Most values (numbers, times, plain names) need no change; a table of 3000
  // members escapes 20000 of them per draw.
  if (!HTML_SPECIAL.test(text)) return text;
  return text
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function pad2(n) {
  return n < 10 ? '0' + n : String(n);
}

// Local time as "2026/03/05 08:09:10". Written by hand: a date formatter costs
// several microseconds a call, and a member table formats 6000 times.
function fmtTime(seconds) {
  if (!seconds) return '-';
  var d = new Date(seconds * 1000);
  return (
    d.getFullYear() + '/' + pad2(d.getMonth() + 1) + '/' + pad2(d.getDate()) + ' ' +
    pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds())
  );
}

// Local time as "03-05 08:09", for lists where the year goes without saying.
function fmtShort(date) {
  return pad2(date.getMonth() + 1) + '-' + pad2(date.getDate()) + ' ' + pad2(date.getHours()) + ':' + pad2(date.getMinutes());
}

function lines(text) {
  return String(text || '')
    .split(/\r?\n/)
    .map(function (l) {
      return l.trim();
    })
    .filter(Boolean);
}

// Phone numbers are longer than a float can hold past 2^53; such a part is
// refused rather than rounded into somebody else's number.
function num(field) {
  var el = typeof field === 'string' ? $(field) : field;
  if (!el || String(el.value).trim() === '') return 0;
  var n = Number(el.value);
  return Number.isFinite(n) ? n : 0;
}

function A(tail) {
  return '/api/a/' + encodeURIComponent(state.cur) + tail;
}

function stateText(s) {
  return STATE_TEXTS[s && s.state] || '未连接';
}

// ---- Requests, toasts and dialogs -------------------------------------------

async function req(method, url, body, raw) {
  var opts = { method: method, credentials: 'same-origin', headers: {} };
  if (body !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = raw ? body : JSON.stringify(body);
  }
  var res;
  try {
    res = await fetch(url, opts);
  } catch (e) {
    throw new Error('连接不上本软件，请确认它正在运行');
  }
  if (res.status === 401 && url !== '/api/login') {
    showLogin();
    throw new Error('请重新登录');
  }
  var data = {};
  try {
    data = JSON.parse(await res.text());
  } catch (e) {
    data = {};
  }
  if (data === null || typeof data !== 'object') data = {};
  if (!res.ok) throw new Error(data.error || 'HTTP ' + res.status);
  return data;
}

async function run(step) {
  try {
    return await step();
  } catch (e) {
    toast((e && e.message) || String(e), true);
    return undefined;
  }
}

var toastTimer = null;

function toast(text, bad) {
  var el = $('#toast');
  el.textContent = String(text);
  el.className = 'toast' + (bad ? ' bad' : '');
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(function () {
    el.hidden = true;
  }, 3500);
}

var askDone = null;

function ask(title, opts) {
  opts = opts || {};
  if (askDone) askDone(undefined);
  $('#askTitle').textContent = title;
  $('#askHint').textContent = opts.hint || '';
  var text = $('#askText');
  text.rows = opts.rows || 5;
  text.value = opts.value || '';
  $('#askMask').hidden = false;
  text.focus();
  return new Promise(function (resolve) {
    askDone = function (answer) {
      askDone = null;
      $('#askMask').hidden = true;
      resolve(answer);
    };
  });
}

function setupAsk() {
  $('#askOk').addEventListener('click', function () {
    if (askDone) askDone($('#askText').value);
  });
  $('#askCancel').addEventListener('click', function () {
    if (askDone) askDone(undefined);
  });
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape' && askDone) askDone(undefined);
  });
}

// The value of an image reference as it goes inside a CQ code.
function imageRef(answer) {
  var v = answer.trim();
  if (v.startsWith('"')) v = v.slice(1);
  if (v.endsWith('"')) v = v.slice(0, -1);
  if (/^[A-Za-z]:[\\/]/.test(v)) v = 'file:///' + v.replace(/\\/g, '/');
  return v.replace(/&/g, '&amp;').replace(/,/g, '&#44;').replace(/\[/g, '&#91;').replace(/\]/g, '&#93;');
}

async function insertImage(area) {
  var answer = await ask('插入图片', {
    hint: '填图片网址（https://...）或本机文件路径（如 D:\\图片\\a.png）。本机路径指运行本软件的这台电脑上的文件。',
    rows: 2,
  });
  if (answer === undefined || answer.trim() === '') return;
  var code = '[CQ:image,file=' + imageRef(answer) + ']';
  var text = area.value;
  var start = typeof area.selectionStart === 'number' ? area.selectionStart : text.length;
  var end = typeof area.selectionEnd === 'number' ? area.selectionEnd : text.length;
  area.value = text.slice(0, start) + code + text.slice(end);
  area.selectionStart = area.selectionEnd = start + code.length;
  area.dispatchEvent(new Event('input', { bubbles: true }));
}

// Saves run one after another, so quick successive toggles reach the server
// in the order they were made.
var saveChain = Promise.resolve();

function saveSettings(partial, message) {
  var acc = state.cur;
  var url = A('/settings');
  var done = saveChain.then(function () {
    return run(async function () {
      var saved = await req('PUT', url, partial);
      if (state.cur === acc) {
        state.settings = saved;
        toast(message || '已保存');
      }
      return saved;
    });
  });
  saveChain = done;
  return done;
}

// ---- Sign-in and start ------------------------------------------------------

function showLogin() {
  if (events) {
    events.close();
    events = null;
  }
  $('#app').hidden = true;
  $('#login').hidden = false;
  $('#loginPassword').focus();
}

async function boot() {
  var list;
  try {
    list = await req('GET', '/api/accounts');
  } catch (e) {
    if ($('#login').hidden) toast(e.message, true);
    return;
  }
  $('#login').hidden = true;
  $('#app').hidden = false;
  state.accounts = {};
  state.order = [];
  list.forEach(function (s) {
    state.accounts[s.id] = s;
    state.order.push(s.id);
  });
  if (!state.accounts[state.cur]) state.cur = state.order.length ? state.order[0] : '';
  showView(state.tab);
  // The overview covers every account and fetches what it needs itself, so it
  // does not wait for the current account's settings and groups. Its requests
  // go out before the status stream takes one of the browser's six connections
  // to the panel; the stream's first message brings every status anyway.
  if (state.tab === 'overview') renderView();
  connectEvents();
  await switchAccount(state.cur);
}

function setupLogin() {
  $('#loginForm').addEventListener('submit', async function (e) {
    e.preventDefault();
    var field = $('#loginPassword');
    var button = $('#loginSubmit');
    var err = $('#loginErr');
    err.textContent = '';
    button.disabled = true;
    try {
      await req('POST', '/api/login', { password: field.value });
      field.value = '';
      // The language told at load was refused without a session.
      I18N.tellServer();
      await boot();
    } catch (failure) {
      err.textContent = failure.message;
    } finally {
      button.disabled = false;
    }
  });
  $('#logoutBtn').addEventListener('click', function () {
    req('POST', '/api/logout')
      .catch(function () {})
      .then(function () {
        location.reload();
      });
  });
}

// ---- Accounts ---------------------------------------------------------------

async function switchAccount(id) {
  if (!id) {
    state.cur = '';
    state.groups = [];
    state.settings = null;
    drawAccount();
    renderView();
    return;
  }
  state.cur = id;
  try {
    localStorage.setItem('curAccount', id);
  } catch (e) {}
  state.groups = [];
  state.members = [];
  state.selected = new Set();
  state.settings = null;
  var memberRows = $('#memberRows');
  if (memberRows) memberRows.innerHTML = '<tr><td class="empty" colspan="7">选择群后点“加载成员”</td></tr>';
  drawAccount();
  var settings = await run(function () {
    return req('GET', A('/settings'));
  });
  // A failed load has said why once; the group list would only say it again.
  if (state.cur !== id || !settings) return;
  state.settings = settings;
  await loadGroups();
  if (state.cur === id && state.tab !== 'overview') renderView();
}

// An account that is not connected has no group list to give; it is loaded
// when the status stream reports the connection.
async function loadGroups(refresh) {
  var acc = state.cur;
  var s = state.accounts[acc];
  if (!s || !s.connected) return undefined;
  var groups = await run(function () {
    return req('GET', A('/groups' + (refresh ? '?refresh=1' : '')));
  });
  if (groups && state.cur === acc) state.groups = groups;
  return groups;
}

function drawAccount() {
  renderTabs();
  renderBar();
  renderQR();
}

function avatar(s) {
  var first = Array.from(s.name || '')[0] || '?';
  return (
    '<span class="avatar" data-user title="' + esc(s.nickname || s.name) + '">' + esc(first) +
    '<i class="dot' + (s.connected ? ' on' : '') + '"></i></span>'
  );
}

// Markup last drawn per element: an unchanged status leaves the element alone,
// so a click that lands while a push arrives is not lost on a replaced button.
var drawn = new WeakMap();

function draw(el, html) {
  if (drawn.get(el) === html) return;
  drawn.set(el, html);
  el.innerHTML = html;
}

function renderTabs() {
  var html = state.order
    .map(function (id) {
      var s = state.accounts[id];
      var line = s.connected ? s.selfId || '已连接' : stateText(s);
      return (
        '<button type="button" class="acc-tab' + (id === state.cur ? ' on' : '') + '" data-acc="' + esc(id) + '">' +
        avatar(s) +
        '<span class="acc-meta"><b data-user title="' + esc(s.nickname || s.name) + '">' + esc(s.name) + '</b>' +
        '<small class="acc-line">' + esc(line) + '</small></span></button>'
      );
    })
    .join('');
  draw($('#accTabs'), html);
}

function renderBar() {
  var s = state.accounts[state.cur];
  var bar = $('#accBar');
  if (!s) {
    draw(bar, '');
    return;
  }
  var chips = [
    s.connected
      ? '<span class="chip ok">已连接</span>'
      : '<span class="chip bad">' + esc(stateText(s)) + '</span>',
    '<span class="chip">WhatsApp <b data-user>' + esc(s.nickname || '-') + '</b>' +
      (s.selfId ? '（' + esc(s.selfId) + '）' : '') + '</span>',
    '<span class="chip">托管群 <b>' + esc(s.managedCount || 0) + '</b></span>',
    '<span class="chip">今日群通知 <b>' + esc(s.broadcastSentToday || 0) + '</b></span>',
  ];
  var task = s.broadcastTask;
  if (task && task.status === 'running') {
    chips.push(
      '<span class="chip busy">群通知发送中 <b>' + esc((task.sent || 0) + (task.failed || 0)) + '/' +
        esc(task.total || 0) + '</b></span>'
    );
  }
  draw(bar, chips.join(''));
}

// ---- WhatsApp sign-in box ---------------------------------------------------

var qrKey = '';
var qrSeq = 0;

function renderQR() {
  var box = $('#qrBox');
  var s = state.accounts[state.cur];
  var shown = !!s && !s.connected && ['qr', 'loggedout', 'banned'].indexOf(s.state) >= 0;
  if (!shown) {
    box.hidden = true;
    box.innerHTML = '';
    qrKey = '';
    return;
  }
  box.hidden = false;
  var key = [s.id, s.state, s.qr ? 'q' : '', s.pairCode || ''].join('|');
  if (key === qrKey) {
    // Same key: the phone field keeps what is typed; a waiting code is reloaded.
    if (s.qr) reloadQR(s);
    return;
  }
  qrKey = key;
  if (s.state === 'banned') {
    box.innerHTML =
      '<div class="qr-text"><h3 class="bad-text">账号被 WhatsApp 限制</h3>' +
      (s.note ? '<p class="bad-text">' + esc(s.note) + '</p>' : '') +
      '<p>请先暂停群发，在手机上查看 WhatsApp 的提示。多数是临时限制，过几小时到几天会恢复；请降低发送频率。</p></div>';
    return;
  }
  var typed = box.querySelector('#pairPhone');
  var phone = typed ? typed.value : '';
  box.innerHTML =
    '<div class="qr-img"></div>' +
    '<div class="qr-text"><h3>' + esc('登录「' + s.name + '」') + '</h3>' +
    '<p class="qr-note bad-text"' + (s.note ? '' : ' hidden') + '>' + esc(s.note || '') + '</p>' +
    '<ol><li>手机上打开 WhatsApp →「设置」→「已关联的设备」→「关联设备」</li>' +
    '<li>扫描左边的二维码（二维码每分钟自动更新）</li>' +
    '<li>登录后本软件作为一台“关联设备”工作，手机需要偶尔联网</li></ol>' +
    '<div class="row"><input id="pairPhone" inputmode="numeric" placeholder="或用手机号配对码：含国家区号，如 8613800138000">' +
    '<button type="button" id="pairBtn" class="btn">获取配对码</button></div>' +
    '<div id="pairLine" class="pair-line"></div></div>';
  box.querySelector('#pairPhone').value = phone;
  box.querySelector('#pairBtn').addEventListener('click', requestPairCode);
  if (s.pairCode) showPairCode(s.pairCode);
  reloadQR(s);
}

function reloadQR(s) {
  var holder = $('#qrBox .qr-img');
  var note = $('#qrBox .qr-note');
  if (note) {
    note.textContent = s.note || '';
    note.hidden = !s.note;
  }
  if (!holder) return;
  if (!s.qr) {
    holder.innerHTML = '<div class="qr-wait">正在生成二维码…</div>';
    return;
  }
  qrSeq += 1;
  var img = document.createElement('img');
  img.width = 240;
  img.height = 240;
  img.alt = 'WhatsApp 二维码';
  img.addEventListener('error', function () {
    // The code expired between the push and the fetch; the next push brings one.
    holder.innerHTML = '<div class="qr-wait">正在生成二维码…</div>';
  });
  img.src = A('/qr.png') + '?t=' + qrSeq;
  holder.replaceChildren(img);
}

function showPairCode(code) {
  var line = $('#pairLine');
  if (!line) return;
  line.innerHTML = '配对码：<b class="pair-code">' + esc(code) + '</b>（手机上选“改用手机号关联”后输入）';
}

async function requestPairCode() {
  var button = $('#pairBtn');
  var acc = state.cur;
  button.disabled = true;
  var answer = await run(function () {
    return req('POST', A('/pair_phone'), { phone: $('#pairPhone').value.trim() });
  });
  if (button.isConnected) button.disabled = false;
  if (answer && state.cur === acc) showPairCode(answer.code);
}

// ---- Navigation -------------------------------------------------------------

function navButton(tab) {
  return document.querySelector('.nav-btn[data-tab="' + tab + '"]');
}

function showView(tab) {
  var button = navButton(tab);
  if (!button) return;
  // Another view opens at its top, not at the depth the last one was read to.
  if (state.tab !== tab) window.scrollTo(0, 0);
  state.tab = tab;
  $('#pageTitle').textContent = button.textContent;
  $('#pageSub').textContent = VIEW_SUBTITLES[tab] || '';
  document.querySelectorAll('.nav-btn').forEach(function (b) {
    b.classList.toggle('on', b === button);
  });
  document.querySelectorAll('.view').forEach(function (section) {
    section.hidden = section.id !== 'tab-' + tab;
  });
}

function go(tab) {
  if (!state.cur && ACCOUNTLESS_VIEWS.indexOf(tab) < 0) {
    toast('还没有 WhatsApp 账号，先在“系统”页添加', true);
    tab = 'system';
  }
  showView(tab);
  renderView();
}

function renderView() {
  var draw = viewRender[state.tab] || window[VIEW_ENTRIES[state.tab]];
  if (typeof draw === 'function') draw();
}

// ---- Status stream ----------------------------------------------------------

var events = null;

function connectEvents() {
  if (events) events.close();
  var stream = new EventSource('/api/events');
  events = stream;
  stream.addEventListener('status', function (e) {
    var s;
    try {
      s = JSON.parse(e.data);
    } catch (failure) {
      return;
    }
    onStatus(s);
  });
  stream.addEventListener('error', function () {
    // Only a 401 means the session is gone; anything else is left to the
    // stream's own reconnection, so a stopped program gives no toast storm.
    fetch('/api/accounts', { credentials: 'same-origin' })
      .then(function (res) {
        if (res.status === 401 && events === stream) showLogin();
      })
      .catch(function () {});
  });
}

function onStatus(s) {
  if (!s || typeof s.id !== 'string') return;
  var before = state.accounts[s.id];
  if (!before) state.order.push(s.id);
  state.accounts[s.id] = s;
  renderTabs();
  if (s.id !== state.cur) return;
  renderBar();
  renderQR();
  if (state.tab === 'broadcast' && typeof viewRender.broadcastProgress === 'function') viewRender.broadcastProgress();
  if (s.connected && !(before && before.connected)) {
    loadGroups().then(function (groups) {
      if (groups && state.cur === s.id && state.tab === 'groups') renderView();
    });
  }
}

// ---- Theme ------------------------------------------------------------------

function setupTheme() {
  document.querySelectorAll('[data-theme-toggle]').forEach(function (button) {
    button.addEventListener('click', function () {
      var next = document.documentElement.getAttribute('data-theme') === 'dark' ? 'light' : 'dark';
      document.documentElement.setAttribute('data-theme', next);
      try {
        localStorage.setItem('theme', next);
      } catch (e) {}
    });
  });
}

// ---- Clicks -----------------------------------------------------------------

function setupClicks() {
  document.addEventListener('click', function (e) {
    var target = e.target.closest('[data-tab],[data-go],[data-acc],[data-img]');
    if (!target) return;
    if (target.hasAttribute('data-img')) {
      var area = document.querySelector(target.getAttribute('data-img'));
      if (area) insertImage(area);
    } else if (target.hasAttribute('data-acc')) {
      var id = target.getAttribute('data-acc');
      if (id !== state.cur) switchAccount(id);
    } else {
      go(target.getAttribute('data-tab') || target.getAttribute('data-go'));
    }
  });
}

// ---- Overview ---------------------------------------------------------------

// ---- Groups -----------------------------------------------------------------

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
      '<td data-user>' + esc(g.group_name) + '</td><td class="mono">' + esc(g.group_id) + '</td>' +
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
    })
  );
  var rows = $('#groupRows').rows;
  for (var i = 0; i < rows.length; i++) {
    var gid = rows[i].getAttribute('data-gid');
    rows[i].hidden = gid === null ? shown.length > 0 : !visible.has(gid);
  }
}

function groupById(gid) {
  return state.groups.find(function (g) {
    return String(g.group_id) === String(gid);
  });
}

async function reloadSettings() {
  var acc = state.cur;
  var settings = await run(function () {
    return req('GET', A('/settings'));
  });
  if (settings && state.cur === acc) state.settings = settings;
  if (state.tab === 'groups') renderGroups();
}

async function saveManaged(message) {
  var saved = await saveSettings({ managedGroups: Array.from(groupView.managed) }, message);
  if (!saved) await reloadSettings();
}

function onManagedSwitch(e) {
  if (!e.target.classList.contains('managed-switch')) return;
  var g = groupById(e.target.closest('tr').getAttribute('data-gid'));
  if (!g) return;
  if (groupView.acc !== state.cur) syncManaged();
  if (e.target.checked) groupView.managed.add(g.group_id);
  else groupView.managed.delete(g.group_id);
  filterGroupRows();
  saveManaged((e.target.checked ? '已托管 ' : '已取消托管 ') + g.group_name);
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
    memberView.gid = String(g.group_id);
    go('members');
    return;
  }
  var acc = state.cur;
  var text = await ask('修改「' + g.group_name + '」的群描述', {
    hint: 'WhatsApp 没有“群公告”，对应的是“群描述”，会覆盖原来的内容；本号需要是该群管理员。',
    rows: 6,
  });
  if (text === undefined || !text.trim() || state.cur !== acc) return;
  var done = await run(function () {
    return req('POST', A('/groups/' + g.group_id + '/announce'), { content: text });
  });
  if (done) toast('群描述已更新');
}

viewRender.groups = renderGroups;

// ---- Members ----------------------------------------------------------------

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
      '<td>' + esc(fmtTime(m.last_sent_time)) + '</td><td>' + esc(fmtTime(m.join_time)) + '</td></tr>'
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
    total.failed > 0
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

viewRender.members = renderMembers;

// ---- Keyword rules ----------------------------------------------------------

// The draft is rebuilt from the settings each time the view is opened; a
// group-list reload on reconnect does not redraw it, so unsaved edits stay.
var rulesView = { draft: [], saving: false };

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
}

function ruleGroupOptions(rule) {
  var managed = (state.settings && state.settings.managedGroups) || [];
  // Groups the rule names stay listed even when no longer managed, so saving
  // never drops them unseen.
  var ids = managed.slice();
  (rule.groups || []).forEach(function (id) {
    if (ids.indexOf(id) < 0) ids.push(id);
  });
  return ids
    .map(function (id) {
      var g = groupById(id);
      return (
        '<option value="' + esc(id) + '"' + ((rule.groups || []).indexOf(id) >= 0 ? ' selected' : '') + ' data-user>' +
        esc(g ? g.group_name + '（' + id + '）' : String(id)) + '</option>'
      );
    })
    .join('');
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
        '</div><div class="row rule-groups"><span>生效群：</span><select multiple data-k="groups" size="' + size + '">' + ruleGroupOptions(r) +
        '</select><span class="muted">不选 = 全部托管群（按住 Ctrl 多选）</span></div></div>'
      );
    })
    .join('');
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

viewRender.rules = renderRules;

// ---- Protection -------------------------------------------------------------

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

// Numbers too long to be held exactly are refused, never rounded.
// Phone numbers as people paste them: one per line or separated by commas,
// semicolons or spaces; a leading "+" and dashes between digits are dropped, and
// a "+86 138 0013 8001" written with spaces stays one number. Gives the
// distinct numbers and the pieces that are not numbers.
function phoneEntries(text) {
  var list = [];
  var bad = [];
  var take = function (piece) {
    var n = Number(piece.replace(/[-+]/g, ''));
    if (!/^\+?\d+(-\d+)*$/.test(piece) || !Number.isSafeInteger(n) || n <= 0) bad.push(piece);
    else if (list.indexOf(n) < 0) list.push(n);
  };
  String(text || '')
    .split(/[\r\n,，;；]+/)
    .forEach(function (piece) {
      piece = piece.trim();
      if (!piece) return;
      var spacedInternational = /^\+\d+([\s-]+\d+)+$/.test(piece) && piece.replace(/\D/g, '').length <= 15;
      if (spacedInternational) take(piece.replace(/\s+/g, ''));
      else piece.split(/\s+/).forEach(take);
    });
  return { list: list, bad: bad };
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
    white.bad.length ? '防护设置已保存（忽略 ' + white.bad.length + ' 个无效号码）' : '防护设置已保存'
  );
  if (button.isConnected) button.disabled = false;
  if (saved && state.tab === 'protect' && state.settings === saved) renderProtect();
}

viewRender.protect = renderProtect;

// ---- Joining ----------------------------------------------------------------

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

viewRender.join = renderJoin;

// ---- Blacklist --------------------------------------------------------------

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

viewRender.blacklist = renderBlacklist;

// ---- Announcements ----------------------------------------------------------

// Ticks and the attachment live outside the drawn markup, so a status push or a
// group-list reload never loses them; ticks belong to one account.
var bcView = { ticks: new Set(), acc: null, starting: false, limitsSaving: false, asFileFor: null };
var BIG_ATTACHMENT = 50 * 1048576;

function managedIds() {
  return ((state.settings && state.settings.managedGroups) || []).slice();
}

function groupLabel(gid) {
  var g = groupById(gid);
  return g && g.group_name ? g.group_name : String(gid);
}

function fileUrl(ref) {
  return '/api/file?ref=' + encodeURIComponent(ref);
}

// Bytes as the library shows them: megabytes above 1 MiB, else whole
// kilobytes (at least 1); nothing without a size.
function sizeText(bytes) {
  if (!bytes) return '';
  if (bytes > 1048576) return (bytes / 1048576).toFixed(1) + 'MB';
  return Math.max(1, Math.round(bytes / 1024)) + 'KB';
}

// The attachment a library item gives, or none for a text item.
function libAttach(item) {
  if (!item.media) return null;
  return { id: item.media, kind: item.kind, label: item.title, info: '素材库 · ' + sizeText(item.size), url: fileUrl(item.media), size: item.size || 0 };
}

function firstLine(text, max) {
  var line = String(text || '').trim().split(/\r?\n/)[0] || '';
  return Array.from(line).slice(0, max).join('');
}

// Drops the attachment with none; the announcement box shows the new one at once.
function setAttach(attach) {
  state.attach = attach || null;
  if ($('#bcAttach')) drawAttach();
}

// The button reads "AI 写作中…" for the whole request and gets its own nodes
// back on every path, so a translated label stays translated.
async function aiWrite(button, brief, material) {
  if (button && button.disabled) return undefined;
  var kids = button ? Array.from(button.childNodes) : [];
  if (button) {
    button.disabled = true;
    button.textContent = 'AI 写作中…';
  }
  try {
    var answer = await run(function () {
      return req('POST', '/api/ai/write', { prompt: brief || '', reference: material || '' });
    });
    return answer && typeof answer.text === 'string' ? answer.text : undefined;
  } finally {
    if (button) {
      button.replaceChildren.apply(button, kids);
      button.disabled = false;
    }
  }
}

function renderBroadcast() {
  var view = $('#tab-broadcast');
  if (!view.querySelector('#bcText')) {
    view.innerHTML =
      '<div class="grid2 bc-grid"><div class="card"><div class="row between"><h3>发送到（仅托管群）</h3>' +
      '<div class="row"><button type="button" class="btn small" id="bcAll">全选</button>' +
      '<button type="button" class="btn small" id="bcNone">全不选</button></div></div><div id="bcGroups" class="bc-groups"></div></div>' +
      '<div class="card"><h3>通知内容</h3>' +
      '<textarea id="bcText" rows="8" placeholder="例如：本周六晚 8 点群内直播，欢迎参加。"></textarea>' +
      '<div class="row"><button type="button" class="btn small" id="bcAi">✨ AI 写</button>' +
      '<button type="button" class="btn small" data-img="#bcText">插入图片</button>' +
      '<button type="button" class="btn small" id="bcPick">从素材库选</button>' +
      '<button type="button" class="btn small" id="bcKeep">存为素材</button></div>' +
      '<div id="bcAttach"></div>' +
      '<div class="row bc-limits"><label class="row">间隔 <input id="bcInterval" type="number" min="10" class="days"> 秒</label>' +
      '<label class="row">每日上限 <input id="bcCap" type="number" min="0" max="200" class="days"> 条</label>' +
      '<button type="button" class="btn small" id="bcLimits">保存限额</button></div>' +
      '<p id="bcInfo" class="muted"></p>' +
      '<div class="row"><button type="button" class="btn primary" id="bcStart">开始发送</button>' +
      '<button type="button" class="btn" id="bcCancel">取消</button></div>' +
      '<div id="bcProgress"></div></div></div>' +
      '<div class="card"><div class="row between"><h3>定时任务</h3><div class="row">' +
      '<button type="button" class="btn" id="schAdd">新增</button><button type="button" class="btn primary" id="schSave">保存</button></div></div>' +
      '<p class="muted hint">定时通知和 AI 定时群发同样受上面的间隔和每日上限限制。AI 定时群发：到点由 AI 按要求和资料写一条新的（会避开最近写过的内容），然后发到所选群；同一次所有群内容相同。不选群 = 全部托管群。电脑和面板需要开着才会执行。</p>' +
      '<div id="schRows"></div></div>';
    view.querySelector('#bcAll').addEventListener('click', function () {
      managedIds().forEach(function (id) {
        bcView.ticks.add(id);
      });
      drawBcGroups();
    });
    view.querySelector('#bcNone').addEventListener('click', function () {
      bcView.ticks.clear();
      drawBcGroups();
    });
    view.querySelector('#bcGroups').addEventListener('change', function (e) {
      var id = Number(e.target.value);
      if (e.target.checked) bcView.ticks.add(id);
      else bcView.ticks.delete(id);
    });
    view.querySelector('#bcAttach').addEventListener('click', function (e) {
      if (e.target.closest('#bcDrop')) setAttach(null);
    });
    view.querySelector('#bcAi').addEventListener('click', writeAnnouncement);
    view.querySelector('#bcPick').addEventListener('click', pickForAnnouncement);
    view.querySelector('#bcKeep').addEventListener('click', keepAnnouncement);
    view.querySelector('#bcLimits').addEventListener('click', saveLimits);
    view.querySelector('#bcStart').addEventListener('click', startBroadcast);
    view.querySelector('#bcCancel').addEventListener('click', cancelBroadcast);
    view.querySelector('#schAdd').addEventListener('click', function () {
      schView.draft.push(newSchedule());
      drawScheduleRows();
    });
    view.querySelector('#schSave').addEventListener('click', saveSchedules);
    var rows = view.querySelector('#schRows');
    rows.addEventListener('input', onScheduleEdit);
    rows.addEventListener('change', onScheduleEdit);
    rows.addEventListener('click', onScheduleButton);
  }
  if (bcView.acc !== state.cur) {
    bcView.acc = state.cur;
    bcView.ticks.clear();
  }
  var bc = (state.settings && state.settings.broadcast) || {};
  view.querySelector('#bcInterval').value = bc.intervalSec === undefined ? 10 : bc.intervalSec;
  view.querySelector('#bcCap').value = bc.dailyCap === undefined ? 0 : bc.dailyCap;
  drawBcGroups();
  drawAttach();
  drawBcInfo();
  drawProgress();
  schView.draft = JSON.parse(JSON.stringify((state.settings && state.settings.schedules) || []));
  drawScheduleRows();
  var acc = state.cur;
  if (typeof window.loadLibrary === 'function') {
    window.loadLibrary().then(function () {
      if (state.cur === acc && state.tab === 'broadcast') drawScheduleRows();
    });
  }
}

function drawBcGroups() {
  var ids = managedIds();
  var box = $('#bcGroups');
  if (!ids.length) {
    box.innerHTML = '<div class="empty">还没有托管群，请先到“群列表”里打开托管开关</div>';
    return;
  }
  box.innerHTML = ids
    .map(function (id) {
      return (
        '<label class="check bc-group"><input type="checkbox" value="' + esc(id) + '"' + (bcView.ticks.has(id) ? ' checked' : '') + '>' +
        '<span data-user>' + esc(groupLabel(id)) + '</span><small class="muted mono">' + esc(id) + '</small></label>'
      );
    })
    .join('');
}

function drawAttach() {
  var box = $('#bcAttach');
  var a = state.attach;
  if (!a) {
    box.innerHTML = '';
    bcView.asFileFor = null;
    return;
  }
  // The default follows the size only when a new attachment arrives; a tick
  // the operator changed stays through redraws.
  var ticked = bcView.asFileFor === a ? $('#bcAsFile').checked : (a.size || 0) > BIG_ATTACHMENT;
  var preview =
    a.kind === 'video'
      ? '<video muted preload="metadata" src="' + esc(a.url) + '"></video>'
      : '<img alt="" src="' + esc(a.url) + '">';
  box.innerHTML =
    '<div class="attach"><div class="attach-thumb">' + preview + '</div><div class="grow">' +
    '<div>附件：<b data-user>' + esc(a.label) + '</b></div><div class="muted">' + esc(a.info) + '</div>' +
    '<label class="check"><input type="checkbox" id="bcAsFile"' + (ticked ? ' checked' : '') + '> ' +
    '<span data-i18n-html>附件作为<b>文档</b>发送（适合较大的录屏；WhatsApp 只能直接播放 MP4）</span></label></div>' +
    '<button type="button" class="btn small" id="bcDrop">移除</button></div>';
  bcView.asFileFor = a;
}

function drawBcInfo() {
  var s = state.accounts[state.cur] || {};
  var bc = (state.settings && state.settings.broadcast) || {};
  $('#bcInfo').textContent =
    '今日已发 ' + (s.broadcastSentToday || 0) + ' / ' + (bc.dailyCap || 0) + ' 条，每条间隔 ' + (bc.intervalSec || 10) + ' 秒（最少 10 秒）。';
}

var TASK_WORDS = { running: '发送中', done: '已完成', cancelled: '已取消' };

function progressHtml(task) {
  var total = task.total || 0;
  var handled = (task.sent || 0) + (task.failed || 0) + (task.skipped || 0);
  var width = total ? Math.min(100, Math.round((handled / total) * 1000) / 10) : 0;
  var rows = (task.results || []).map(function (r) {
    return r.ok
      ? '<div class="bc-result ok">✓ <span data-user>' + esc(groupLabel(r.gid)) + '</span></div>'
      : '<div class="bc-result bad">✗ <span data-user>' + esc(groupLabel(r.gid)) + '</span>：<span>' + esc(r.err || '') + '</span></div>';
  });
  return (
    '<div class="bc-line"><span>' +
    esc((TASK_WORDS[task.status] || task.status) + '：成功 ' + (task.sent || 0) + '，失败 ' + (task.failed || 0) + '，跳过 ' + (task.skipped || 0) + '，共 ' + total) +
    '</span>' + (task.current ? '<span>，正在发送 </span><b data-user>' + esc(groupLabel(task.current)) + '</b>' : '') + '</div>' +
    '<div class="bar"><i style="width:' + width + '%"></i></div>' + rows.join('')
  );
}

// Drawn on every status push while the view is shown.
function drawProgress() {
  var box = $('#bcProgress');
  if (!box) return;
  var s = state.accounts[state.cur] || {};
  var task = s.broadcastTask;
  var running = !!task && task.status === 'running';
  $('#bcStart').disabled = running || bcView.starting;
  $('#bcCancel').disabled = !running;
  draw(box, task ? progressHtml(task) : '');
  drawBcInfo();
}

viewRender.broadcastProgress = drawProgress;

async function writeAnnouncement(e) {
  var button = e.currentTarget;
  var area = $('#bcText');
  var material = area.value.trim();
  var brief = await ask('AI 写群通知', {
    rows: 3,
    hint: material
      ? '输入框里现有的内容会作为资料一起交给 AI（以它为准）。写好后会替换输入框内容，发送前可以再改。'
      : '描述要写什么。也可以先在输入框里粘贴资料（活动介绍、以前的通知等），AI 会以它为准。',
  });
  if (brief === undefined || (!brief.trim() && !material)) return;
  var text = await aiWrite(button, brief.trim(), material);
  if (text === undefined) return;
  area.value = text;
  toast('AI 已写好，请检查后再发送');
}

function useItem(item) {
  if (item.text) $('#bcText').value = item.text;
  setAttach(libAttach(item));
  toast('已填入素材“' + item.title + '”');
}

function pickForAnnouncement() {
  if (typeof window.openPicker !== 'function') return;
  window.openPicker(function (item) {
    if ($('#bcText').value.trim() && item.text && !confirm('用素材内容替换输入框里现有的文字？')) return;
    useItem(item);
  });
}

async function keepAnnouncement(e) {
  var button = e.currentTarget;
  if (button.disabled) return;
  var text = $('#bcText').value.trim();
  var a = state.attach;
  if (!text && !a) {
    toast('没有可以保存的内容', true);
    return;
  }
  var title = await ask('存为素材', { hint: '给这条素材起个标题', rows: 1, value: a ? a.label : firstLine(text, 30) });
  if (title === undefined) return;
  button.disabled = true;
  var item = await run(function () {
    return req('POST', '/api/library', { title: title.trim(), text: text, media: a ? a.id : '' });
  });
  button.disabled = false;
  if (!item) return;
  // The library's copy never expires, so it replaces the upload from now on.
  if (item.media && state.attach) setAttach(Object.assign({}, state.attach, { id: item.media, url: fileUrl(item.media) }));
  if (typeof window.loadLibrary === 'function') await window.loadLibrary();
  toast('已存入素材库');
}

async function saveLimits() {
  if (bcView.limitsSaving) return;
  var interval = num('#bcInterval');
  var cap = num('#bcCap');
  if (interval < 10) {
    toast('间隔最少 10 秒', true);
    return;
  }
  if (cap < 0 || cap > 200) {
    toast('每日上限应在 0 到 200 条之间', true);
    return;
  }
  bcView.limitsSaving = true;
  $('#bcLimits').disabled = true;
  var saved = await saveSettings({ broadcast: { intervalSec: Math.trunc(interval), dailyCap: Math.trunc(cap) } }, '限额已保存');
  bcView.limitsSaving = false;
  $('#bcLimits').disabled = false;
  if (saved && state.tab === 'broadcast' && state.settings === saved) {
    var bc = saved.broadcast || {};
    $('#bcInterval').value = bc.intervalSec;
    $('#bcCap').value = bc.dailyCap;
    drawBcInfo();
  }
}

async function startBroadcast() {
  if (bcView.starting) return;
  var managed = managedIds();
  var groups = managed.filter(function (id) {
    return bcView.ticks.has(id);
  });
  var message = $('#bcText').value.trim();
  var a = state.attach;
  if (!groups.length) {
    toast('请选择群', true);
    return;
  }
  if (!message && !a) {
    toast('请填写内容', true);
    return;
  }
  var s = state.accounts[state.cur] || {};
  if (!confirm('用“' + s.name + '”向 ' + groups.length + ' 个群发送这条通知' + (a ? '（含附件）' : '') + '？')) return;
  var asFile = !!a && !!$('#bcAsFile') && $('#bcAsFile').checked;
  var acc = state.cur;
  bcView.starting = true;
  $('#bcStart').disabled = true;
  var answer = await run(function () {
    return req('POST', A('/broadcast'), { groups: groups, message: message, media: a ? a.id : '', asFile: asFile, title: a ? a.label || '' : '' });
  });
  bcView.starting = false;
  if (answer && answer.task && state.accounts[acc]) {
    // A short task can be over, and pushed, before this answer arrives; the
    // pushed copy is the newer one then.
    var pushed = state.accounts[acc].broadcastTask;
    if (!pushed || pushed.id !== answer.task.id) state.accounts[acc] = Object.assign({}, state.accounts[acc], { broadcastTask: answer.task });
    if (state.attach === a) setAttach(null);
    toast('已开始发送');
  }
  if (state.cur === acc && state.tab === 'broadcast') drawProgress();
  else if ($('#bcStart')) $('#bcStart').disabled = false;
}

async function cancelBroadcast() {
  var button = $('#bcCancel');
  button.disabled = true;
  await run(function () {
    return req('POST', A('/broadcast/cancel'));
  });
  drawProgress();
}

viewRender.broadcast = renderBroadcast;

// ---- Scheduled tasks --------------------------------------------------------

var schView = { draft: [], saving: false, trying: false };
var SCHEDULE_TYPES = [
  ['notice', '发群通知'],
  ['ai', 'AI 写并群发'],
  ['banOn', '仅管理员可发言'],
  ['banOff', '恢复所有人可发言'],
];
var WEEK_CHARS = '日一二三四五六';

function newSchedule() {
  return { id: '', enabled: true, type: 'banOn', time: '23:00', days: [], groups: [], message: '', reference: '', media: '' };
}

function libraryNow() {
  return typeof window.getLibrary === 'function' ? window.getLibrary() || [] : [];
}

function scheduleGroupOptions(row) {
  var ids = managedIds();
  (row.groups || []).forEach(function (id) {
    if (ids.indexOf(id) < 0) ids.push(id);
  });
  return ids
    .map(function (id) {
      return (
        '<option value="' + esc(id) + '"' + ((row.groups || []).indexOf(id) >= 0 ? ' selected' : '') + ' data-user>' +
        esc(groupLabel(id) + '（' + id + '）') + '</option>'
      );
    })
    .join('');
}

function mediaOptions(row) {
  var withMedia = libraryNow().filter(function (it) {
    return it.media;
  });
  var known = !row.media || withMedia.some(function (it) {
    return it.media === row.media;
  });
  var html = '<option value=""' + (row.media ? '' : ' selected') + '>不带附件</option>';
  if (!known) html += '<option value="' + esc(row.media) + '" selected>附件（素材已不存在）</option>';
  return (
    html +
    withMedia
      .map(function (it) {
        return '<option value="' + esc(it.media) + '"' + (it.media === row.media ? ' selected' : '') + '>附件：' + esc(it.title) + '</option>';
      })
      .join('')
  );
}

function scheduleRowHtml(row, i) {
  var type = SCHEDULE_TYPES.map(function (t) {
    return '<option value="' + t[0] + '"' + (row.type === t[0] ? ' selected' : '') + '>' + t[1] + '</option>';
  }).join('');
  var days = Array.from(WEEK_CHARS)
    .map(function (ch, d) {
      return '<label class="check day"><input type="checkbox" data-day="' + d + '"' + ((row.days || []).indexOf(d) >= 0 ? ' checked' : '') + '>' + ch + '</label>';
    })
    .join('');
  var extra = '';
  if (row.type === 'notice') {
    extra =
      '<div class="row"><select data-k="media">' + mediaOptions(row) + '</select>' +
      '<button type="button" class="btn small" data-fill>从素材库填入</button></div>' +
      '<textarea data-k="message" rows="2" placeholder="通知内容（带附件时可以留空）">' + esc(row.message) + '</textarea>';
  } else if (row.type === 'ai') {
    extra =
      '<textarea data-k="message" rows="2" placeholder="写作要求，例如：写一条早安问候，顺带提醒今晚 8 点的直播">' + esc(row.message) + '</textarea>' +
      '<textarea data-k="reference" rows="3" placeholder="已有内容 / 资料（可选）：活动介绍、产品说明、以前发过的通知等，AI 以此为准">' + esc(row.reference) + '</textarea>' +
      '<div class="row"><button type="button" class="btn small" data-try>✨ 试写一条</button></div>';
  }
  return (
    '<div class="sched" data-i="' + i + '"><div class="row">' +
    '<label class="switch"><input type="checkbox" data-k="enabled"' + (row.enabled ? ' checked' : '') + '><span></span></label>' +
    '<input type="time" data-k="time" value="' + esc(row.time) + '">' +
    '<select data-k="type">' + type + '</select>' +
    '<span class="row days-row">周 ' + days + '<span class="muted">（不选 = 每天）</span></span>' +
    '<select multiple size="2" data-k="groups" title="不选 = 全部托管群">' + scheduleGroupOptions(row) + '</select>' +
    '<button type="button" class="btn small danger" data-del>删除</button></div>' + extra + '</div>'
  );
}

function drawScheduleRows() {
  var rows = $('#schRows');
  if (!rows) return;
  rows.innerHTML = schView.draft.length
    ? schView.draft.map(scheduleRowHtml).join('')
    : '<div class="empty">还没有定时任务。例：每天 23:00 设为仅管理员可发言、07:00 恢复。</div>';
}

function onScheduleEdit(e) {
  var box = e.target.closest('.sched');
  if (!box) return;
  var row = schView.draft[Number(box.getAttribute('data-i'))];
  if (!row) return;
  if (e.target.hasAttribute('data-day')) {
    row.days = Array.from(box.querySelectorAll('[data-day]:checked')).map(function (c) {
      return Number(c.getAttribute('data-day'));
    });
    return;
  }
  var key = e.target.getAttribute('data-k');
  if (!key) return;
  if (key === 'enabled') row.enabled = e.target.checked;
  else if (key === 'groups') {
    row.groups = Array.from(e.target.selectedOptions).map(function (o) {
      return Number(o.value);
    });
  } else row[key] = e.target.value;
  if (key === 'type' && e.type === 'change') drawScheduleRows();
}

async function onScheduleButton(e) {
  var button = e.target.closest('button');
  var box = e.target.closest('.sched');
  if (!button || !box) return;
  var i = Number(box.getAttribute('data-i'));
  var row = schView.draft[i];
  if (!row) return;
  if (button.hasAttribute('data-del')) {
    schView.draft.splice(i, 1);
    drawScheduleRows();
  } else if (button.hasAttribute('data-fill') && typeof window.openPicker === 'function') {
    window.openPicker(function (item) {
      if (item.text) row.message = item.text;
      row.media = item.media || '';
      drawScheduleRows();
    });
  } else if (button.hasAttribute('data-try')) {
    if (schView.trying) return;
    schView.trying = true;
    var text = await aiWrite(button, row.message, row.reference);
    schView.trying = false;
    if (text !== undefined) await ask('AI 试写结果（仅预览，不会发送）', { rows: 8, value: text, hint: '到点时会重新写一条。不满意可以调整写作要求或资料。' });
  }
}

async function saveSchedules() {
  if (schView.saving) return;
  schView.saving = true;
  var button = $('#schSave');
  button.disabled = true;
  var saved = await saveSettings({ schedules: schView.draft }, '定时任务已保存');
  schView.saving = false;
  button.disabled = false;
  if (saved && state.tab === 'broadcast' && state.settings === saved) {
    schView.draft = JSON.parse(JSON.stringify(saved.schedules || []));
    drawScheduleRows();
  }
}

// ---- Scheduled DMs ----------------------------------------------------------

// Contacts and the status map belong to one account and go when it changes.
var rmView = { draft: [], acc: null, contacts: [], statuses: {}, saving: false, nextSeq: 0, nextTimer: null, previewing: false };
var REMIND_KINDS = [
  ['birthday', '生日'],
  ['anniversary', '纪念日'],
  ['other', '其他'],
];

function newReminder() {
  return { id: '', enabled: true, qq: 0, name: '', kind: 'birthday', date: '', time: '08:00', message: '', useAI: false, lunar: false };
}

function contactName(c) {
  return c.remark || c.nickname || '';
}

function renderRemind() {
  var view = $('#tab-remind');
  if (!view.querySelector('#rmRows')) {
    view.innerHTML =
      '<div class="card"><div class="row between"><h3>生日 / 纪念日私信</h3><div class="row">' +
      '<button type="button" class="btn" id="rmContacts">读取通讯录</button>' +
      '<button type="button" class="btn" id="rmAdd">新增</button>' +
      '<button type="button" class="btn primary" id="rmSave">保存</button></div></div>' +
      '<div class="muted hint"><p>每年到了日期就在设定的时间自动私信对方。日期写 MM-DD（如 03-08）或 YYYY-MM-DD（带年份时内容里可用 {years}：生日是年龄，纪念日是周年数）；{name} 是称呼。用单独一行 --- 分隔多条，随机发一条；勾选“AI 写”时内容是写作要求，到时由 AI 写一条。</p>' +
      '<p>农历：每年在对应的公历日发送；闰月不重复发；小月没有三十时在廿九发；年数按农历年计算。公历 2 月 29 日在平年的 2 月 28 日发送。</p></div>' +
      '<p id="rmLine" class="muted"></p><datalist id="rmPeople"></datalist><div id="rmRows"></div></div>';
    view.querySelector('#rmContacts').addEventListener('click', loadContacts);
    view.querySelector('#rmAdd').addEventListener('click', function () {
      rmView.draft.push(newReminder());
      drawRemindRows();
    });
    view.querySelector('#rmSave').addEventListener('click', saveReminders);
    var rows = view.querySelector('#rmRows');
    rows.addEventListener('input', onRemindEdit);
    rows.addEventListener('change', onRemindEdit);
    rows.addEventListener('click', onRemindButton);
  }
  if (rmView.acc !== state.cur) {
    rmView.acc = state.cur;
    rmView.contacts = [];
    rmView.statuses = {};
    $('#rmLine').textContent = '';
  }
  drawPeople();
  rmView.draft = JSON.parse(JSON.stringify((state.settings && state.settings.reminders) || []));
  drawRemindRows();
  var acc = state.cur;
  req('GET', A('/reminders/status'))
    .then(function (map) {
      if (state.cur !== acc || !map) return;
      rmView.statuses = map;
      if (state.tab === 'remind') drawRemindRows();
    })
    .catch(function () {});
}

function drawPeople() {
  $('#rmPeople').innerHTML = rmView.contacts
    .map(function (c) {
      return '<option value="' + esc(c.user_id) + '" label="' + esc(contactName(c)) + '"></option>';
    })
    .join('');
}

async function loadContacts(e) {
  var button = e.currentTarget;
  if (button.disabled) return;
  var acc = state.cur;
  button.disabled = true;
  var list = await run(function () {
    return req('GET', A('/friends'));
  });
  button.disabled = false;
  if (!Array.isArray(list) || state.cur !== acc) return;
  rmView.contacts = list;
  drawPeople();
  var line = '已读取 ' + list.length + ' 个联系人，在手机号框里输入可搜索选择';
  $('#rmLine').textContent = line;
  toast(line);
}

function remindRowHtml(r, i) {
  var opt = function (value, label, cur) {
    return '<option value="' + value + '"' + (cur === value ? ' selected' : '') + '>' + label + '</option>';
  };
  var status = rmView.statuses[r.id];
  return (
    '<div class="card remind" data-i="' + i + '"><div class="row">' +
    '<label class="switch"><input type="checkbox" data-k="enabled"' + (r.enabled ? ' checked' : '') + '><span></span></label>' +
    '<select data-k="kind">' + REMIND_KINDS.map(function (k) {
      return opt(k[0], k[1], r.kind);
    }).join('') + '</select>' +
    '<input data-k="name" class="short" placeholder="称呼，如 妈妈" value="' + esc(r.name) + '">' +
    '<input data-k="qq" list="rmPeople" inputmode="numeric" placeholder="对方手机号（含区号）" value="' + esc(r.qq || '') + '">' +
    '<select data-k="lunar">' + opt('0', '公历', r.lunar ? '1' : '0') + opt('1', '农历', r.lunar ? '1' : '0') + '</select>' +
    '<input data-k="date" class="short" placeholder="' + (r.lunar ? '农历 MM-DD' : 'MM-DD') + '" value="' + esc(r.date) + '">' +
    '<input type="time" data-k="time" value="' + esc(r.time) + '">' +
    '<span class="chip next-chip"></span>' +
    '<label class="check"><input type="checkbox" data-k="useAI"' + (r.useAI ? ' checked' : '') + '> AI 写</label>' +
    '<button type="button" class="btn small" data-preview>预览</button>' +
    '<button type="button" class="btn small danger" data-del>删除</button></div>' +
    '<textarea data-k="message" rows="2" placeholder="' +
    (r.useAI ? '写作要求（可选），例如：提到她最近换了新工作，语气温暖一点' : '内容，例如：{name}，生日快乐！祝你 {years} 岁这一年顺顺利利 🎂') + '">' +
    esc(r.message) + '</textarea>' +
    (status ? '<div class="muted">上次：<span>' + esc(status) + '</span></div>' : '') + '</div>'
  );
}

function drawRemindRows() {
  var rows = $('#rmRows');
  if (!rows) return;
  rows.innerHTML = rmView.draft.length
    ? rmView.draft.map(remindRowHtml).join('')
    : '<div class="empty">还没有定时私信。点“新增”添加家人朋友的生日或纪念日。</div>';
  queueNextDates();
}

// One request for all rows 250 ms after the last date edit; an answer that a
// newer request or an account change overtook is dropped.
function queueNextDates() {
  clearTimeout(rmView.nextTimer);
  var mine = ++rmView.nextSeq;
  rmView.nextTimer = setTimeout(async function () {
    var acc = state.cur;
    var list = rmView.draft.map(function (r) {
      return { date: r.date, lunar: !!r.lunar };
    });
    if (!list.length) return;
    var answer;
    try {
      answer = await req('POST', '/api/reminders/next', list);
    } catch (e) {
      return;
    }
    if (mine !== rmView.nextSeq || state.cur !== acc || !Array.isArray(answer)) return;
    document.querySelectorAll('#rmRows .remind').forEach(function (box) {
      var n = answer[Number(box.getAttribute('data-i'))];
      var chip = box.querySelector('.next-chip');
      if (!n || !chip) return;
      chip.innerHTML = nextChipHtml(n);
      chip.className = 'chip next-chip' + (n.days < 0 ? ' bad' : n.days === 0 ? ' ok' : '');
    });
  }, 250);
}

function nextChipHtml(n) {
  if (n.days < 0) return '日期格式不对';
  var d = /^\d{4}-(\d{2})-(\d{2})$/.exec(n.solar || '');
  var when = d ? '<span>（</span><span>' + esc(Number(d[1]) + '月' + Number(d[2]) + '日') + '</span><span>）</span>' : '';
  // The lunar label names a date of the Chinese calendar; it is shown as written.
  return (n.text ? '<span data-user>' + esc(n.text) + '</span> · ' : '') + '<span>' + (n.days === 0 ? '今天' : esc(n.days + ' 天后')) + '</span>' + when;
}

function onRemindEdit(e) {
  var box = e.target.closest('.remind');
  var key = e.target.getAttribute('data-k');
  if (!box || !key) return;
  var r = rmView.draft[Number(box.getAttribute('data-i'))];
  if (!r) return;
  if (key === 'enabled') r.enabled = e.target.checked;
  else if (key === 'useAI') r.useAI = e.target.checked;
  else if (key === 'lunar') r.lunar = e.target.value === '1';
  else if (key === 'qq') {
    var n = Number(String(e.target.value).trim());
    r.qq = Number.isSafeInteger(n) && n > 0 ? n : 0;
    var c = rmView.contacts.find(function (p) {
      return String(p.user_id) === String(e.target.value).trim();
    });
    if (c && !r.name.trim() && contactName(c)) {
      r.name = contactName(c);
      box.querySelector('[data-k="name"]').value = r.name;
    }
  } else r[key] = e.target.value;
  if ((key === 'useAI' || key === 'lunar') && e.type === 'change') drawRemindRows();
  else if (key === 'date') queueNextDates();
}

async function onRemindButton(e) {
  var button = e.target.closest('button');
  var box = e.target.closest('.remind');
  if (!button || !box) return;
  var i = Number(box.getAttribute('data-i'));
  var r = rmView.draft[i];
  if (!r) return;
  if (button.hasAttribute('data-del')) {
    rmView.draft.splice(i, 1);
    drawRemindRows();
    return;
  }
  if (!button.hasAttribute('data-preview') || rmView.previewing) return;
  rmView.previewing = true;
  var kids = Array.from(button.childNodes);
  button.disabled = true;
  button.textContent = r.useAI ? 'AI 写作中…' : '生成中…';
  var answer = await run(function () {
    return req('POST', A('/reminders/preview'), r);
  });
  button.replaceChildren.apply(button, kids);
  button.disabled = false;
  rmView.previewing = false;
  if (answer && typeof answer.text === 'string') {
    await ask('预览（不会发送）', { rows: 8, value: answer.text, hint: r.useAI ? '到时会重新写一条。' : '有多条用 --- 分隔时，每次随机选一条。' });
  }
}

async function saveReminders() {
  if (rmView.saving) return;
  rmView.saving = true;
  var button = $('#rmSave');
  button.disabled = true;
  var saved = await saveSettings({ reminders: rmView.draft }, '定时私信已保存');
  rmView.saving = false;
  button.disabled = false;
  if (saved && state.tab === 'remind' && state.settings === saved) {
    rmView.draft = JSON.parse(JSON.stringify(saved.reminders || []));
    drawRemindRows();
  }
}

viewRender.remind = renderRemind;

// ---- Statistics -------------------------------------------------------------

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
    '<span class="muted">只统计托管群，保留 30 天，每分钟保存一次。</span></div>' +
    '<div class="grid2 stats"><div class="card"><h3>近 14 天</h3><div class="table-wrap"><table class="table">' +
    '<thead><tr><th>日期</th><th>发言</th><th data-i18n-html><span>入群</span></th><th>退群</th></tr></thead><tbody id="statsDays">' +
    '<tr><td class="empty" colspan="4">加载中…</td></tr></tbody></table></div></div>' +
    '<div><div class="card"><h3>今日发言排行</h3><ol id="statsToday" class="rank"></ol></div>' +
    '<div class="card"><h3>近 7 天发言排行 <small class="muted" id="statsSpeakers"></small></h3><ol id="statsWeek" class="rank"></ol></div></div></div>';
  view.querySelector('#statsGroup').addEventListener('change', function (e) {
    statsView.gid = e.target.value;
    loadStats();
  });
  view.querySelector('#statsRefresh').addEventListener('click', loadStats);
  loadStats();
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

viewRender.stats = renderStats;

// ---- System -----------------------------------------------------------------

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
      })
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
    var up = false;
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
    extra || {}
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

viewRender.system = renderSystem;

// ---- Page load --------------------------------------------------------------

setupLogin();
setupAsk();
setupTheme();
setupClicks();
boot();
