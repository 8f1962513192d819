// The demo phone: when the program runs on its simulated network (started with
// --simulate), the operator plays the phones from the page: scan the sign-in
// code with an account's demo phone, confirm a pairing code, post into a group
// as a member, add or remove members, ask to join, cause a connection fault, and
// see what the program did on the network. Without the simulated network the
// server has no /api/sim routes, and nothing of this is ever drawn.
(function () {
  var LOG_SHOWN = 30;
  var POLL_MS = 1500;
  // What the program did on the network, as the drawer names it; other kinds
  // (typing, uploads, group queries) are noise for a person.
  var LOG_KINDS = {
    message: '发了消息',
    revoke: '撤回了这个人的消息',
    add: '拉人进群',
    remove: '移出了成员',
    approve: '同意了入群申请',
    reject: '拒绝了入群申请',
    announce: '设置仅管理员发言',
    description: '改了群描述',
    logout: '退出了登录',
  };
  var POST_KINDS = [
    ['text', '文字'],
    ['link', '链接'],
    ['image', '图片'],
    ['contact', '名片'],
    ['forward', '转发'],
  ];
  var FAULTS = [
    ['drop', '掉线'],
    ['logout', '在手机上退出'],
    ['ban', '临时限制 2 分钟'],
    ['replaced', '在别处登录'],
  ];

  var demo = { on: false, world: null, next: 0, log: [], timer: null, group: '', from: '', busy: false };

  async function ready() {
    try {
      demo.world = await req('GET', '/api/sim/state');
    } catch (e) {
      return;
    }
    demo.on = true;
    $('#app').classList.add('with-demo');
    if (!$('#demoToggle')) build();
    var s = state.accounts[state.cur];
    if (s && !$('#qrBox').hidden) qrBox($('#qrBox'), s);
  }

  function build() {
    var toggle = document.createElement('button');
    toggle.type = 'button';
    toggle.id = 'demoToggle';
    toggle.className = 'btn primary demo-toggle';
    toggle.textContent = '📱 模拟手机';
    toggle.addEventListener('click', function () {
      setOpen($('#demoDrawer').hidden);
    });
    var drawer = document.createElement('aside');
    drawer.id = 'demoDrawer';
    drawer.className = 'demo-drawer card';
    drawer.hidden = true;
    drawer.setAttribute('aria-label', '模拟手机');
    drawer.innerHTML =
      '<div class="row between"><h3>模拟手机</h3><button type="button" class="btn small" id="demoClose">关闭</button></div>' +
      '<p class="muted hint">演示模式：这里扮演手机和群成员，效果和真实 WhatsApp 一样会传到本软件。</p>' +
      '<section><h4>当前账号</h4><div class="row"><select id="demoFault">' + optionsOf(FAULTS) + '</select>' +
      '<button type="button" class="btn small" id="demoFaultGo">制造故障</button></div>' +
      '<div class="row"><input id="demoPairPhone" class="grow" inputmode="numeric" placeholder="手机号">' +
      '<input id="demoPairCode" class="grow" placeholder="配对码 ABCD-EFGH"><button type="button" class="btn small" id="demoPairGo">确认配对码</button></div></section>' +
      '<section><h4>在群里</h4><div class="row"><select id="demoGroup" class="grow"></select></div>' +
      '<div class="row"><select id="demoFrom" class="grow"></select>' +
      '<button type="button" class="btn small" data-members="remove">移出群</button></div>' +
      '<div class="row"><select id="demoKind">' + optionsOf(POST_KINDS) + '</select>' +
      '<textarea id="demoText" class="grow" rows="2" placeholder="消息内容，比如：请问怎么报名？"></textarea></div>' +
      '<div class="row end"><button type="button" class="btn primary small" id="demoPost">以这个成员发到群里</button></div>' +
      '<div class="row"><select id="demoJoiner" class="grow"></select>' +
      '<button type="button" class="btn small" data-members="add">加入群</button>' +
      '<button type="button" class="btn small" data-members="request">申请入群</button></div></section>' +
      '<section><h4>本软件在网络上做了什么</h4><ol id="demoLog" class="demo-log"></ol></section>';
    document.body.append(toggle, drawer);
    drawer.querySelector('#demoClose').addEventListener('click', function () {
      setOpen(false);
    });
    drawer.querySelector('#demoFaultGo').addEventListener('click', fault);
    drawer.querySelector('#demoPairGo').addEventListener('click', pair);
    drawer.querySelector('#demoPost').addEventListener('click', post);
    drawer.querySelector('#demoGroup').addEventListener('change', function (e) {
      demo.group = e.target.value;
      drawMembers();
    });
    drawer.querySelector('#demoFrom').addEventListener('change', function (e) {
      demo.from = e.target.value;
    });
    drawer.addEventListener('click', function (e) {
      var button = e.target.closest('[data-members]');
      if (button) members(button, button.getAttribute('data-members'));
    });
  }

  function optionsOf(pairs) {
    return pairs
      .map(function (p) {
        return '<option value="' + esc(p[0]) + '">' + esc(p[1]) + '</option>';
      })
      .join('');
  }

  function setOpen(open) {
    $('#demoDrawer').hidden = !open;
    clearTimeout(demo.timer);
    demo.timer = null;
    if (!open) return;
    refresh();
  }

  async function refresh() {
    clearTimeout(demo.timer);
    await Promise.all([loadWorld(), loadLog()]);
    if (!$('#demoDrawer').hidden) demo.timer = setTimeout(refresh, POLL_MS);
  }

  async function loadWorld() {
    try {
      demo.world = await req('GET', '/api/sim/state');
    } catch (e) {
      return;
    }
    drawGroups();
  }

  function groupsOfWorld() {
    return (demo.world && demo.world.groups) || [];
  }

  function phoneName(phone) {
    var p = ((demo.world && demo.world.phones) || []).find(function (x) {
      return x.phone === phone;
    });
    return p && p.name ? p.name : '';
  }

  function drawGroups() {
    var list = groupsOfWorld();
    if (!list.some(function (g) { return g.jid === demo.group; })) demo.group = list.length ? list[0].jid : '';
    var select = $('#demoGroup');
    if (!select.matches(':focus')) {
      select.innerHTML = list
        .map(function (g) {
          return '<option value="' + esc(g.jid) + '"' + (g.jid === demo.group ? ' selected' : '') + ' data-user>' + esc(g.subject) + '</option>';
        })
        .join('');
    }
    drawMembers();
  }

  function drawMembers() {
    var g = groupsOfWorld().find(function (x) {
      return x.jid === demo.group;
    });
    var list = g ? g.members.filter(function (m) { return m.phone; }) : [];
    if (!list.some(function (m) { return m.phone === demo.from; })) {
      // A plain member speaks by default: admins are exempt from protection.
      var plain = list.find(function (m) { return !m.admin && !m.owner; });
      demo.from = plain ? plain.phone : list.length ? list[0].phone : '';
    }
    var select = $('#demoFrom');
    if (!select.matches(':focus')) {
      select.innerHTML = list
        .map(function (m) {
          var role = m.owner ? '（群主）' : m.admin ? '（管理员）' : '';
          return '<option value="' + esc(m.phone) + '"' + (m.phone === demo.from ? ' selected' : '') + ' data-user>' + esc(phoneLabel(m.phone) + role) + '</option>';
        })
        .join('');
    }
    // Whoever of the demo world is not in the group may join it or ask to.
    var inGroup = new Set(list.map(function (m) { return m.phone; }));
    var joiners = ((demo.world && demo.world.phones) || []).filter(function (p) {
      return p.phone && !p.account && !inGroup.has(p.phone);
    });
    var joiner = $('#demoJoiner');
    if (joiner.matches(':focus')) return;
    var chosen = joiner.value;
    joiner.innerHTML = joiners.length
      ? joiners
        .map(function (p) {
          return '<option value="' + esc(p.phone) + '"' + (p.phone === chosen ? ' selected' : '') + ' data-user>' + esc(phoneLabel(p.phone)) + '</option>';
        })
        .join('')
      : '<option value="">（所有人都在群里了）</option>';
  }

  function phoneLabel(phone) {
    return phone + (phoneName(phone) ? ' ' + phoneName(phone) : '');
  }

  async function loadLog() {
    var answer;
    try {
      answer = await req('GET', '/api/sim/log?since=' + demo.next);
    } catch (e) {
      return;
    }
    demo.next = answer.next;
    (answer.entries || []).forEach(function (e) {
      if (LOG_KINDS[e.kind] && !e.error) demo.log.push(e);
    });
    demo.log = demo.log.slice(-LOG_SHOWN);
    drawLog();
  }

  function subjectOf(jid) {
    var g = groupsOfWorld().find(function (x) {
      return x.jid === jid;
    });
    return g ? g.subject : jid;
  }

  function drawLog() {
    var box = $('#demoLog');
    if (!demo.log.length) {
      box.innerHTML = '<li class="muted">还没有动作。试着在托管群里发一条关键词、一个链接，或拉一个人进群。</li>';
      return;
    }
    box.innerHTML = demo.log
      .slice()
      .reverse()
      .map(function (e) {
        var when = new Date(e.at);
        var target = String(e.target || '').split('@')[0];
        var what =
          e.kind === 'revoke' ? target : e.text || e.caption || (e.media && e.media !== 'text' && e.media !== 'extended_text' ? '[' + e.media + ']' : '') || target || e.value || '';
        var account = state.accounts[e.account];
        return (
          '<li><span class="mono muted">' + esc(pad2(when.getHours()) + ':' + pad2(when.getMinutes()) + ':' + pad2(when.getSeconds())) + '</span> ' +
          '<b>' + esc(LOG_KINDS[e.kind]) + '</b> <span data-user>' + esc((account && account.name) || e.account) + ' → ' + esc(subjectOf(e.chat)) + '</span>' +
          (what ? '<div class="demo-what" data-user>' + esc(what) + '</div>' : '') + '</li>'
        );
      })
      .join('');
  }

  // Runs one request of the drawer and refreshes what it shows; the button
  // waits for it.
  async function act(button, path, body, done) {
    if (demo.busy) return;
    demo.busy = true;
    if (button) button.disabled = true;
    var answer = await run(function () {
      return req('POST', path, body);
    });
    demo.busy = false;
    if (button) button.disabled = false;
    if (answer === undefined) return;
    if (done) toast(done);
    if (!$('#demoDrawer').hidden) refresh();
  }

  function scan(e) {
    act(e.currentTarget, '/api/sim/scan', { account: state.cur }, '模拟手机已扫码');
  }

  function fault(e) {
    var kind = $('#demoFault').value;
    var body = { account: state.cur, kind: kind };
    if (kind === 'ban') {
      body.code = 402;
      body.minutes = 2;
    }
    if (!state.cur) {
      toast('还没有 WhatsApp 账号，先在“系统”页添加', true);
      return;
    }
    act(e.currentTarget, '/api/sim/fault', body, '故障已制造');
  }

  function pair(e) {
    var phone = $('#demoPairPhone').value.trim();
    var code = $('#demoPairCode').value.trim().toUpperCase();
    if (!phone || !code) {
      toast('请填写手机号和配对码', true);
      return;
    }
    act(e.currentTarget, '/api/sim/pair', { phone: phone, code: code }, '配对码已确认');
  }

  function post(e) {
    if (!demo.group || !demo.from) {
      toast('请选择群和成员', true);
      return;
    }
    var kind = $('#demoKind').value;
    var text = $('#demoText').value.trim();
    var body = { group: demo.group, from: demo.from, kind: 'text', text: text };
    if (kind === 'link') {
      if (!/https?:\/\//.test(text)) body.text = (text ? text + ' ' : '') + 'https://promo.example.com/join';
    } else if (kind === 'image') {
      body = { group: demo.group, from: demo.from, kind: 'image', caption: text };
    } else if (kind === 'contact') {
      body = { group: demo.group, from: demo.from, kind: 'contact', text: text || '推荐一个人' };
    } else if (kind === 'forward') {
      body.forwarded = true;
      if (!text) body.text = '转发的消息';
    } else if (!text) {
      toast('请填写消息内容', true);
      return;
    }
    act(e.currentTarget, '/api/sim/post', body, '已发到群里');
  }

  function members(button, what) {
    var phone = what === 'remove' ? demo.from : $('#demoJoiner').value;
    if (!demo.group || !phone) {
      toast('请选择群和成员', true);
      return;
    }
    var body = { group: demo.group };
    body[what] = [phone];
    var done = { add: '已加入群', request: '已申请入群', remove: '已移出群' }[what];
    act(button, '/api/sim/members', body, done);
  }

  // Beside the sign-in code: the account's demo phone scans it.
  function qrBox(box, s) {
    if (!demo.on || !s.qr || box.querySelector('#demoScan')) return;
    var text = box.querySelector('.qr-text');
    if (!text) return;
    var row = document.createElement('div');
    row.className = 'row';
    row.innerHTML = '<button type="button" class="btn primary" id="demoScan">用模拟手机扫码</button>' + '<span class="muted">演示模式：不用真手机</span>';
    text.append(row);
    row.querySelector('#demoScan').addEventListener('click', scan);
  }

  registerExtra({ ready: ready, qrBox: qrBox });
})();
