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

function esc(value) {
  return String(value === undefined || value === null ? '' : value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function fmtTime(seconds) {
  if (!seconds) return '-';
  return new Date(seconds * 1000).toLocaleString('zh-CN', {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hour12: false,
  });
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
function qqList(text) {
  return String(text || '')
    .split(/[\s,，;；]+/)
    .filter(function (part) {
      return /^\d+$/.test(part);
    })
    .map(Number)
    .filter(function (n) {
      return n > 0 && Number.isSafeInteger(n);
    });
}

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
  if (state.cur === id) renderView();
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

// ---- Members ----------------------------------------------------------------

// ---- Keyword rules ----------------------------------------------------------

// ---- Protection -------------------------------------------------------------

// ---- Joining ----------------------------------------------------------------

// ---- Blacklist --------------------------------------------------------------

// ---- Announcements ----------------------------------------------------------

// ---- Scheduled DMs ----------------------------------------------------------

// ---- Statistics -------------------------------------------------------------

// ---- System -----------------------------------------------------------------

// ---- Page load --------------------------------------------------------------

setupLogin();
setupAsk();
setupTheme();
setupClicks();
boot();
