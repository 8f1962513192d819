// The panel's frame: sign-in, account tabs, navigation, the status stream and
// the small functions every view uses. Each view is a script of its own in
// views/ that registers itself with `registerView`; the shell only routes to it.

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

// The registered views by name: { render, subtitle, accountless, onStatus,
// streams, … }. `render` draws the view; `accountless` views work without any
// WhatsApp account; `onStatus(status)`, when present, follows every account's
// status pushes while the view is open; `streams` maps other event names of the
// status stream to a function that gets each event's data, whichever view is
// open. A view may publish more for other views.
var views = {};

function registerView(name, view) {
  views[name] = view;
}

// Parts of the page outside the views (the demo phone) that follow the shell:
// `ready()` once signed in, `qrBox(box, status)` when the sign-in box is drawn.
var extras = [];

function registerExtra(extra) {
  extras.push(extra);
}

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

// The local date of a time, "2026/03/05"; "-" when unknown. For values that
// name a day only (a member's last message is noon of the day it was written).
function fmtDate(seconds) {
  if (!seconds) return '-';
  var d = new Date(seconds * 1000);
  return d.getFullYear() + '/' + pad2(d.getMonth() + 1) + '/' + pad2(d.getDate());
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
    throw new Error('连接不上本软件，请确认它正在运行', { cause: e });
  }
  if (res.status === 401 && url !== '/api/login') {
    showLogin();
    throw new Error('请重新登录');
  }
  var data;
  try {
    data = JSON.parse(await res.text());
  } catch (e) {
    data = {};
  }
  if (data === null || typeof data !== 'object') data = {};
  if (!res.ok) {
    // The status lets a view tell a route this program lacks from a refusal.
    var failure = new Error(data.error || 'HTTP ' + res.status);
    failure.status = res.status;
    throw failure;
  }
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

function saveSettings(partial, message, explain) {
  var acc = state.cur;
  var url = A('/settings');
  var done = saveChain.then(function () {
    return run(async function () {
      var saved;
      try {
        saved = await req('PUT', url, partial);
      } catch (e) {
        // `explain` may say where in the view the refused value is.
        throw explain ? new Error(explain(e.message), { cause: e }) : e;
      }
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
  showOffline(false);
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
  extras.forEach(function (x) {
    if (x.ready) x.ready();
  });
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
  revealInStrip($('.acc-tab.on'));
}

// Where the account tabs and the navigation are one scrolling strip (a phone's
// screen), the chosen one is scrolled into it; the page itself does not move.
function revealInStrip(el) {
  var strip = el && el.parentElement;
  if (!strip || strip.scrollWidth <= strip.clientWidth) return;
  var box = strip.getBoundingClientRect();
  var at = el.getBoundingClientRect();
  if (at.left < box.left || at.right > box.right) strip.scrollLeft += at.left - box.left - (box.width - at.width) / 2;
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
  // Signed out of WhatsApp (or never linked): the last phone is no longer this account's.
  var linked = s.state !== 'loggedout' && s.state !== 'qr';
  var chips = [
    s.connected
      ? '<span class="chip ok">已连接</span>'
      : '<span class="chip bad">' + esc(stateText(s)) + '</span>',
    '<span class="chip">WhatsApp <b data-user>' + esc((linked && s.nickname) || '-') + '</b>' +
      (linked && s.selfId ? '（' + esc(s.selfId) + '）' : '') + '</span>',
    '<span class="chip">托管群 <b>' + esc(s.managedCount || 0) + '</b></span>',
    '<span class="chip">今日群通知 <b>' + esc(s.broadcastSentToday || 0) + '</b></span>',
  ];
  var task = s.broadcastTask;
  if (task && task.status === 'running') {
    chips.push(
      '<span class="chip busy">群通知发送中 <b>' + esc((task.sent || 0) + (task.failed || 0)) + '/' +
        esc(task.total || 0) + '</b></span>',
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
    // The code is beside the steps on a wide screen and above them on a phone's.
    '<li class="qr-beside">扫描左边的二维码（二维码每分钟自动更新）</li>' +
    '<li class="qr-above">扫描上面的二维码（二维码每分钟自动更新）</li>' +
    '<li>登录后本软件作为一台“关联设备”工作，手机需要偶尔联网</li></ol>' +
    '<div class="row"><input id="pairPhone" inputmode="numeric" placeholder="或用手机号配对码：含国家区号，如 8613800138000">' +
    '<button type="button" id="pairBtn" class="btn">获取配对码</button></div>' +
    '<div id="pairLine" class="pair-line"></div></div>';
  box.querySelector('#pairPhone').value = phone;
  box.querySelector('#pairBtn').addEventListener('click', requestPairCode);
  if (s.pairCode) showPairCode(s.pairCode);
  reloadQR(s);
  extras.forEach(function (x) {
    if (x.qrBox) x.qrBox(box, s);
  });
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
  $('#pageSub').textContent = (views[tab] && views[tab].subtitle) || '';
  document.querySelectorAll('.nav-btn').forEach(function (b) {
    b.classList.toggle('on', b === button);
  });
  revealInStrip(button);
  document.querySelectorAll('.view').forEach(function (section) {
    section.hidden = section.id !== 'tab-' + tab;
  });
}

function go(tab) {
  if (!state.cur && !(views[tab] && views[tab].accountless)) {
    toast('还没有 WhatsApp 账号，先在“系统”页添加', true);
    tab = 'system';
  }
  showView(tab);
  renderView();
}

function renderView() {
  var view = views[state.tab];
  if (view) view.render();
}

// ---- Status stream ----------------------------------------------------------

var events = null;

function connectEvents() {
  if (events) events.close();
  var stream = new EventSource('/api/events');
  events = stream;
  stream.addEventListener('open', function () {
    if (events === stream) showOffline(false);
  });
  stream.addEventListener('status', function (e) {
    var s;
    try {
      s = JSON.parse(e.data);
    } catch (failure) {
      return;
    }
    onStatus(s);
  });
  streamNames().forEach(function (name) {
    stream.addEventListener(name, function (e) {
      var data;
      try {
        data = JSON.parse(e.data);
      } catch (failure) {
        return;
      }
      Object.keys(views).forEach(function (key) {
        var handler = views[key].streams && views[key].streams[name];
        if (handler) handler(data);
      });
    });
  });
  stream.addEventListener('error', function () {
    if (events === stream && stream.readyState !== EventSource.OPEN) showOffline(true);
    // Only a 401 means the session is gone; anything else is left to the
    // stream's own reconnection, so a stopped program gives no toast storm.
    fetch('/api/accounts', { credentials: 'same-origin' })
      .then(function (res) {
        if (res.status === 401 && events === stream) showLogin();
      })
      .catch(function () {});
  });
}

// The event names that some view follows besides "status".
function streamNames() {
  var names = [];
  Object.keys(views).forEach(function (key) {
    Object.keys(views[key].streams || {}).forEach(function (name) {
      if (names.indexOf(name) < 0) names.push(name);
    });
  });
  return names;
}

// While the stream is down nothing shown is live: the chips are greyed and a
// bar says so, until the stream is back.
function showOffline(down) {
  $('#offline').hidden = !down;
  document.body.classList.toggle('offline', down);
}

function onStatus(s) {
  if (!s || typeof s.id !== 'string') return;
  var before = state.accounts[s.id];
  if (!before) state.order.push(s.id);
  state.accounts[s.id] = s;
  renderTabs();
  var view = views[state.tab];
  if (view && view.onStatus) view.onStatus(s);
  if (s.id !== state.cur) return;
  renderBar();
  renderQR();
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

// ---- Helpers of several views ----------------------------------------------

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
  if (state.tab === 'groups') renderView();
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

// The <option>s of a group choice, those of `chosen` selected: the managed
// groups, and the chosen ones no longer managed, so that saving never drops
// them unseen.
function groupOptions(chosen) {
  chosen = chosen || [];
  var ids = managedIds();
  chosen.forEach(function (id) {
    if (ids.indexOf(id) < 0) ids.push(id);
  });
  return ids
    .map(function (id) {
      var g = groupById(id);
      return (
        '<option value="' + esc(id) + '"' + (chosen.indexOf(id) >= 0 ? ' selected' : '') + ' data-user>' +
        esc(g && g.group_name ? g.group_name + '（' + id + '）' : String(id)) + '</option>'
      );
    })
    .join('');
}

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

function firstLine(text, max) {
  var line = String(text || '').trim().split(/\r?\n/)[0] || '';
  return Array.from(line).slice(0, max).join('');
}

// ---- Page load --------------------------------------------------------------

// Every view's script has run by then, so the first draw finds its view.
document.addEventListener('DOMContentLoaded', function () {
  setupLogin();
  setupAsk();
  setupTheme();
  setupClicks();
  boot();
});
