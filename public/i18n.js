// Shows the page in English when the operator picks it. The page and the server
// write Chinese; this engine translates texts and four attributes as they are
// drawn or changed, remembers every Chinese source, and restores it exactly when
// the operator switches back.
(function () {
  var CJK = /[\u4e00-\u9fff]/;
  var ATTRS = ['placeholder', 'title', 'alt', 'aria-label'];
  // Names, messages and other values typed by people are never translated.
  var KEEP = '[data-user],[data-lang-btn]';
  var PLACEHOLDER = /\{(\d+)\}/;

  var lang = pickLang();
  var exact = new Map();
  var patterns = [];
  var missing = [];
  var missingSeen = new Set();
  var textSrc = new WeakMap(); // text node -> {src, out}
  var attrSrc = new WeakMap(); // element -> {attr: {src, out}}
  var htmlSrc = new WeakMap(); // data-i18n-html element -> {src, out}
  var observer = null;
  var busy = false;

  function pickLang() {
    var stored = null;
    try { stored = localStorage.getItem('lang'); } catch (e) {}
    if (stored === 'zh' || stored === 'en') return stored;
    return (navigator.language || '').toLowerCase().indexOf('zh') === 0 ? 'zh' : 'en';
  }

  function norm(s) {
    return String(s).replace(/\s+/g, ' ').trim();
  }

  function escRe(s) {
    return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  }

  function rebuild() {
    exact = new Map();
    patterns = [];
    var dict = window.I18N_EN || {};
    Object.keys(dict).forEach(function (raw) {
      var key = norm(raw);
      if (!PLACEHOLDER.test(key)) {
        exact.set(key, dict[raw]);
        return;
      }
      var parts = key.split(/\{(\d+)\}/);
      var source = '^';
      var order = [];
      var fixed = 0;
      var lead = parts[0].length;
      parts.forEach(function (p, i) {
        if (i % 2) {
          source += '(.*?)';
          order.push(Number(p));
        } else {
          source += escRe(p);
          fixed += p.length;
        }
      });
      patterns.push({ re: new RegExp(source + '$', 's'), order: order, value: dict[raw], lead: lead, fixed: fixed });
    });
    // Of two patterns that fit, the one meant is the one with the longer fixed
    // start (the outer message: "第 {0} 条定时任务：{1}" holds "{0} 的定时通知…"),
    // then the one with more fixed text ("成功 {0}，失败 {1}" must not swallow the
    // note that "成功 {0}，失败 {1}；…" spells out).
    patterns.sort(function (a, b) {
      return b.lead - a.lead || b.fixed - a.fixed;
    });
  }

  function noteMissing(text) {
    if (missingSeen.has(text)) return;
    missingSeen.add(text);
    missing.push(text);
  }

  // The English of one normalised text, or null when the dictionary has none.
  function lookup(text) {
    var hit = exact.get(text);
    if (hit !== undefined) return hit;
    for (var i = 0; i < patterns.length; i++) {
      var p = patterns[i];
      var m = p.re.exec(text);
      if (!m) continue;
      return p.value.replace(/\{(\d+)\}/g, function (_, n) {
        var at = p.order.indexOf(Number(n));
        if (at < 0) return '';
        var part = m[at + 1];
        // A capture that is the whole text (a key made only of placeholders)
        // would translate itself forever.
        return norm(part) === text ? part : nested(part);
      });
    }
    return null;
  }

  function nested(part) {
    if (!part || !CJK.test(part)) return part;
    var found = lookup(norm(part));
    return found === null ? part : found;
  }

  function tr(text) {
    if (lang !== 'en' || !text || !CJK.test(text)) return text;
    var key = norm(text);
    var found = lookup(key);
    if (found === null) {
      noteMissing(key);
      return text;
    }
    return found;
  }

  function kept(el) {
    return !!(el.closest && el.closest(KEEP));
  }

  function doText(node) {
    var value = node.nodeValue;
    var rec = textSrc.get(node);
    if (rec && value !== rec.out && value !== rec.src) rec = null;
    if (!rec) {
      if (!CJK.test(value)) return;
      rec = { src: value, out: value };
      textSrc.set(node, rec);
    }
    var out = rec.src;
    if (lang === 'en') {
      var lead = rec.src.match(/^\s*/)[0];
      var trail = rec.src.slice(lead.length).match(/\s*$/)[0];
      out = lead + tr(rec.src) + trail;
    }
    rec.out = out;
    if (node.nodeValue !== out) node.nodeValue = out;
  }

  function doAttrs(el) {
    var recs = attrSrc.get(el);
    for (var i = 0; i < ATTRS.length; i++) {
      var name = ATTRS[i];
      if (!el.hasAttribute(name)) continue;
      var value = el.getAttribute(name);
      var rec = recs && recs[name];
      if (rec && value !== rec.out && value !== rec.src) rec = null;
      if (!rec) {
        if (!CJK.test(value)) continue;
        rec = { src: value, out: value };
        if (!recs) attrSrc.set(el, (recs = {}));
        recs[name] = rec;
      }
      var out = lang === 'en' ? tr(rec.src) : rec.src;
      rec.out = out;
      if (value !== out) el.setAttribute(name, out);
    }
  }

  // A block whose inline markup belongs to the sentence is translated whole.
  function doHtml(el) {
    var html = el.innerHTML;
    var rec = htmlSrc.get(el);
    if (rec && html !== rec.out && html !== rec.src) rec = null;
    if (!rec) {
      rec = { src: html, out: html };
      htmlSrc.set(el, rec);
    }
    var english = exact.get(norm(rec.src));
    if (english === undefined) {
      if (lang === 'en' && CJK.test(rec.src)) noteMissing('U:' + norm(rec.src));
      return false;
    }
    var out = lang === 'en' ? english : rec.src;
    rec.out = out;
    if (el.innerHTML !== out) el.innerHTML = out;
    return true;
  }

  function walk(node) {
    if (node.nodeType === 3) {
      var parent = node.parentElement;
      if (parent && !skipped(parent) && !kept(parent)) doText(node);
      return;
    }
    if (node.nodeType !== 1 || kept(node)) return;
    walkElement(node);
  }

  // Elements whose text is not the page's: code, style, and what the operator
  // typed into a text box (whose placeholder and title still are the page's).
  function skipped(el) {
    var tag = el.tagName;
    return tag === 'SCRIPT' || tag === 'STYLE' || tag === 'TEXTAREA';
  }

  function walkElement(el) {
    var tag = el.tagName;
    if (tag === 'SCRIPT' || tag === 'STYLE' || el.matches(KEEP)) return;
    doAttrs(el);
    if (tag === 'TEXTAREA') return;
    if (el.hasAttribute('data-i18n-html') && doHtml(el)) return;
    for (var c = el.firstChild; c; c = c.nextSibling) {
      if (c.nodeType === 3) doText(c);
      else if (c.nodeType === 1) walkElement(c);
    }
  }

  function onMutations(records) {
    if (busy) return;
    busy = true;
    try {
      records.forEach(function (r) {
        if (r.type === 'childList') {
          r.addedNodes.forEach(function (n) {
            if (n.nodeType === 1) walk(n);
            else if (n.nodeType === 3 && n.parentElement) walk(n.parentElement);
          });
        } else if (r.type === 'characterData') {
          walk(r.target);
        } else if (r.type === 'attributes' && !kept(r.target)) {
          doAttrs(r.target);
        }
      });
    } finally {
      // The engine's own writes queued records of their own; they need no pass.
      if (observer) observer.takeRecords();
      busy = false;
    }
  }

  function langButtons() {
    document.querySelectorAll('[data-theme-toggle]').forEach(function (toggle) {
      var btn = toggle.nextElementSibling;
      if (!btn || !btn.hasAttribute('data-lang-btn')) {
        btn = document.createElement('button');
        btn.type = 'button';
        btn.className = toggle.className + ' lang-btn';
        btn.setAttribute('data-lang-btn', '');
        btn.addEventListener('click', function () {
          setLang(lang === 'en' ? 'zh' : 'en');
        });
        toggle.after(btn);
      }
      btn.textContent = lang === 'en' ? '中文' : 'EN';
      btn.title = lang === 'en' ? '切换到中文 / Switch to Chinese' : 'Switch to English / 切换到英文';
    });
  }

  function brand() {
    document.title = lang === 'en' ? 'Brasswick Suite' : 'Brasswick';
    document.querySelectorAll('[data-brand]').forEach(function (el) {
      el.textContent = document.title;
    });
  }

  function start() {
    if (!observer) observer = new MutationObserver(onMutations);
    observer.disconnect();
    busy = true;
    try {
      document.documentElement.lang = lang === 'en' ? 'en' : 'zh-CN';
      brand();
      langButtons();
      walkElement(document.body);
    } finally {
      observer.takeRecords();
      busy = false;
    }
    // The page writes Chinese: nothing drawn needs a pass until the operator
    // picks English, and that switch walks the whole page anyway.
    if (lang !== 'en') return;
    observer.observe(document.body, {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
      attributeFilter: ATTRS,
    });
  }

  function tellServer() {
    // A plain request: on the sign-in screen the server answers 401, which must
    // not send the page anywhere.
    fetch('/api/lang', {
      method: 'PUT',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ lang: lang }),
      credentials: 'same-origin',
    }).catch(function () {});
  }

  function setLang(next) {
    if (next !== 'zh' && next !== 'en') return;
    lang = next;
    I18N.lang = lang;
    try { localStorage.setItem('lang', lang); } catch (e) {}
    tellServer();
    start();
    document.dispatchEvent(new CustomEvent('langchange', { detail: lang }));
  }

  var nativeConfirm = window.confirm.bind(window);
  var nativeAlert = window.alert.bind(window);
  window.confirm = function (message) {
    return nativeConfirm(tr(String(message)));
  };
  window.alert = function (message) {
    return nativeAlert(tr(String(message)));
  };

  var I18N = {
    lang: lang,
    t: tr,
    setLang: setLang,
    tellServer: tellServer,
    missing: missing,
    rebuild: function () {
      rebuild();
      start();
    },
  };
  window.I18N = I18N;
  window.tr = tr;

  rebuild();
  if (document.body) start();
  else document.addEventListener('DOMContentLoaded', start);
  tellServer();
})();
