// The asset library: texts, screenshots and recordings kept for later, and the picker other views use.
(function () {
  var items = [];
  var loadSeq = 0;
  var query = '';
  var picker = { done: null, filter: null, q: '' };
  var KIND_WORDS = { image: '图片', video: '视频', text: '文字' };

  function matches(it, q) {
    if (!q) return true;
    return ((it.title || '') + ' ' + (it.text || '')).toLowerCase().indexOf(q) >= 0;
  }

  function thumbHtml(it) {
    if (it.kind === 'image') return '<img loading="lazy" alt="" src="' + esc(fileUrl(it.media)) + '">';
    if (it.kind === 'video') return '<video muted preload="metadata" src="' + esc(fileUrl(it.media) + '#t=0.5') + '"></video>';
    return '<div class="lib-text" data-user>' + esc(it.text) + '</div>';
  }

  function itemHtml(it, buttons) {
    var when = new Date(it.createdAt || 0);
    var meta = [KIND_WORDS[it.kind] || it.kind, sizeText(it.size), fmtShort(when)]
      .filter(Boolean)
      .map(function (t) {
        return '<span>' + esc(t) + '</span>';
      })
      .join(' · ');
    return (
      '<div class="lib-item" data-id="' + esc(it.id) + '"><div class="lib-thumb">' + thumbHtml(it) + '</div>' +
      '<div class="lib-body"><b class="lib-title" data-user title="' + esc(it.title) + '">' + esc(it.title) + '</b>' +
      '<div class="muted lib-meta">' + meta + '</div>' +
      (it.media && it.text ? '<div class="muted lib-line" data-user>' + esc(it.text) + '</div>' : '') +
      (buttons
        ? '<div class="row"><button type="button" class="btn small primary" data-use>用来群发</button>' +
          '<button type="button" class="btn small" data-edit>编辑</button>' +
          '<button type="button" class="btn small danger" data-del>删除</button></div>'
        : '') +
      '</div></div>'
    );
  }

  async function loadLibrary() {
    var mine = ++loadSeq;
    var list = await run(function () {
      return req('GET', '/api/library');
    });
    if (Array.isArray(list) && mine === loadSeq) items = list;
    return items;
  }

  function getLibrary() {
    return items;
  }

  // All tiles are drawn once; a search only hides and shows them, so a
  // keystroke in a full library costs no rebuild.
  function drawGrid() {
    var grid = document.getElementById('libGrid');
    if (!grid) return;
    if (!items.length) {
      grid.innerHTML = '<div class="empty">素材库是空的。可以新建文字素材，或在“截屏录屏”里把截图、录屏存进来。</div>';
      return;
    }
    grid.innerHTML =
      items
        .map(function (it) {
          return itemHtml(it, true);
        })
        .join('') + '<div class="empty" id="libNone" hidden>没有符合的素材</div>';
    filterGrid();
  }

  function filterGrid() {
    var grid = document.getElementById('libGrid');
    var none = document.getElementById('libNone');
    if (!grid || !none) return;
    var q = query.trim().toLowerCase();
    var tiles = grid.children;
    var shown = 0;
    for (var i = 0; i < items.length && i < tiles.length; i++) {
      var hit = matches(items[i], q);
      if (tiles[i].hidden === hit) tiles[i].hidden = !hit;
      if (hit) shown += 1;
    }
    none.hidden = shown > 0;
  }

  function byId(id) {
    return items.find(function (it) {
      return it.id === id;
    });
  }

  async function newText(e) {
    var button = e.currentTarget;
    if (button.disabled) return;
    var text = await ask('新建文字素材', { rows: 8, hint: '常用的通知、介绍、话术等。第一行会作为标题。' });
    if (text === undefined || !text.trim()) return;
    button.disabled = true;
    var item = await run(function () {
      return req('POST', '/api/library', { title: firstLine(text, 30), text: text, media: '' });
    });
    button.disabled = false;
    if (!item) return;
    await loadLibrary();
    drawGrid();
    toast('已存入素材库');
  }

  async function edit(it) {
    var title = await ask('素材标题', { rows: 1, value: it.title });
    if (title === undefined) return;
    var text = await ask('素材文字', { rows: 8, value: it.text, hint: it.media ? '发送时和图片 / 视频一起发出的文字，可以留空。' : '' });
    if (text === undefined) return;
    var saved = await run(function () {
      return req('PUT', '/api/library/' + encodeURIComponent(it.id), { title: title, text: text });
    });
    if (!saved) return;
    await loadLibrary();
    drawGrid();
    toast('已保存');
  }

  async function remove(it) {
    if (!confirm('删除素材“' + it.title + '”？')) return;
    var done = await run(function () {
      return req('DELETE', '/api/library/' + encodeURIComponent(it.id));
    });
    if (!done) return;
    await loadLibrary();
    drawGrid();
    toast('已删除');
  }

  // The announcement view keeps its markup once drawn, so the text put in here
  // is there when it opens.
  function useForBroadcast(it) {
    if (!document.getElementById('bcText')) views.broadcast.render();
    views.broadcast.useItem(it);
    go('broadcast');
  }

  function onGridClick(e) {
    var button = e.target.closest('button');
    var box = e.target.closest('.lib-item');
    if (!button || !box) return;
    var it = byId(box.getAttribute('data-id'));
    if (!it) return;
    if (button.hasAttribute('data-use')) useForBroadcast(it);
    else if (button.hasAttribute('data-edit')) edit(it);
    else if (button.hasAttribute('data-del')) remove(it);
  }

  async function renderLibrary() {
    var tab = document.getElementById('tab-library');
    if (!tab.querySelector('#libGrid')) {
      tab.innerHTML =
        '<div class="card toolbar"><button type="button" class="btn primary" id="libNew">新建文字素材</button>' +
        '<input id="libSearch" class="grow" type="search" placeholder="搜索标题或内容"></div>' +
        '<p class="muted hint">截图和录屏可以在“截屏录屏”或“群通知”里存进来。素材长期保存，所有账号共用。</p>' +
        '<div id="libGrid" class="lib-grid"></div>';
      tab.querySelector('#libNew').addEventListener('click', newText);
      tab.querySelector('#libSearch').addEventListener('input', function (e) {
        query = e.target.value;
        filterGrid();
      });
      tab.querySelector('#libGrid').addEventListener('click', onGridClick);
    }
    drawGrid();
    await loadLibrary();
    if (state.tab === 'library') drawGrid();
  }

  // ---- Picker ----

  // The dialog's markup is made once, in the page's own picker frame.
  function pickerBox() {
    var mask = document.getElementById('pickerMask');
    var box = document.getElementById('picker');
    if (box.querySelector('#pickGrid')) return mask;
    box.innerHTML =
      '<div class="row between"><h3>从素材库选择</h3>' +
      '<button type="button" class="btn small" id="pickClose">关闭</button></div>' +
      '<input id="pickSearch" type="search" class="wide" placeholder="搜索标题或内容"><div id="pickGrid" class="lib-grid pick-grid"></div>';
    box.querySelector('#pickClose').addEventListener('click', closePicker);
    box.querySelector('#pickSearch').addEventListener('input', function (e) {
      picker.q = e.target.value;
      drawPicker();
    });
    box.querySelector('#pickGrid').addEventListener('click', function (e) {
      var item = e.target.closest('.lib-item');
      var it = item && byId(item.getAttribute('data-id'));
      if (!it) return;
      var done = picker.done;
      closePicker();
      if (done) done(it);
    });
    return mask;
  }

  function closePicker() {
    picker.done = null;
    document.getElementById('pickerMask').hidden = true;
  }

  function drawPicker() {
    var q = picker.q.trim().toLowerCase();
    var shown = items.filter(function (it) {
      return (!picker.filter || picker.filter(it)) && matches(it, q);
    });
    document.getElementById('pickGrid').innerHTML = shown.length
      ? shown
          .map(function (it) {
            return itemHtml(it, false);
          })
          .join('')
      : '<div class="empty">没有可选的素材</div>';
  }

  async function openPicker(done, filter) {
    var mask = pickerBox();
    picker.done = done;
    picker.filter = filter || null;
    picker.q = '';
    mask.querySelector('#pickSearch').value = '';
    mask.hidden = false;
    drawPicker();
    await loadLibrary();
    if (!mask.hidden) drawPicker();
  }

  // Keeps a capture for good; the caller gets the new item.
  async function saveToLibrary(title, media) {
    var item = await run(function () {
      return req('POST', '/api/library', { title: title || '', text: '', media: media });
    });
    if (!item) return undefined;
    await loadLibrary();
    if (state.tab === 'library') drawGrid();
    toast('已存入素材库');
    return item;
  }

  registerView('library', {
    render: renderLibrary,
    subtitle: '常用文案、截图、录屏长期保存，随时取用',
    // Loads the library from the server; resolves when it is in.
    load: loadLibrary,
    // The items last loaded.
    items: getLibrary,
    // Lets the operator pick an item; calls back with it.
    openPicker: openPicker,
    // Keeps an uploaded file in the library under a title.
    save: saveToLibrary,
  });
})();
