'use strict';
// The scrolling-screenshot stitcher on its own, in a real page: synthetic
// frames of a window with a fixed header and footer over scrolled content.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser } = require('./harness');

const STITCHER_JS = fs.readFileSync(path.join(__dirname, '../../public/stitcher.js'), 'utf8');

// Runs in the page: draws frames of a window (width × height) whose top
// `header` and bottom `footer` rows stay put while the content between them
// shows the document from row `scroll` on. `seed` tells windows apart.
function pageHelpers() {
  window.paint = function (width, height, header, footer, scroll, seed) {
    const data = new Uint8ClampedArray(width * height * 4);
    const noise = (a, b) => {
      let h = Math.imul(a ^ 0x9e3779b9, 0x85ebca6b) ^ Math.imul(b + seed * 7919, 0xc2b2ae35);
      h ^= h >>> 13;
      h = Math.imul(h, 0x27d4eb2d);
      return (h ^ (h >>> 15)) & 255;
    };
    for (let y = 0; y < height; y++) {
      let source;
      if (y < header) source = -1 - y;
      else if (y >= height - footer) source = -1000 - (height - y);
      else source = scroll + y - header;
      for (let x = 0; x < width; x++) {
        const p = (y * width + x) * 4;
        const v = noise(source, x >> 2);
        data[p] = v;
        data[p + 1] = (v * 3) & 255;
        data[p + 2] = 255 - v;
        data[p + 3] = 255;
      }
    }
    return { width, height, data };
  };
  // Pushes frames at the given scroll positions; answers and the finished
  // picture as rows of pixels are compared in the page.
  window.stitch = function ({ width, height, header, footer, frames }) {
    const s = window.createStitcher();
    const answers = frames.map((f) => s.push(window.paint(width, height, header, footer, f.scroll, f.seed || 1)));
    const strips = s.finish();
    const total = strips.reduce((n, st) => n + st.height, 0);
    const joined = new Uint8ClampedArray(width * total * 4);
    let at = 0;
    for (const st of strips) {
      joined.set(st.data, at);
      at += st.data.length;
    }
    return { answers, total, joined };
  };
  // The picture a perfect stitch gives: header, content rows [from, to), footer.
  window.expected = function ({ width, height, header, footer, from, to, seed }) {
    const first = window.paint(width, height, header, footer, from, seed || 1);
    const rows = (frame, a, b) => frame.data.slice(a * width * 4, b * width * 4);
    const parts = [rows(first, 0, header)];
    for (let at = from; at < to; at += height - header - footer) {
      const frame = window.paint(width, height, header, footer, at, seed || 1);
      const take = Math.min(height - header - footer, to - at);
      parts.push(rows(frame, header, header + take));
    }
    parts.push(rows(first, height - footer, height));
    const total = parts.reduce((n, p) => n + p.length, 0);
    const out = new Uint8ClampedArray(total);
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  };
  window.same = function (a, b) {
    if (a.length !== b.length) return `length ${a.length} ≠ ${b.length}`;
    for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return `byte ${i} differs`;
    return '';
  };
}

describe('scrolling screenshot stitcher', () => {
  let browser;
  let page;

  before(async () => {
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.setContent('<!doctype html><title>stitcher</title>');
    await page.addScriptTag({ content: STITCHER_JS });
    await page.evaluate(pageHelpers);
  });

  after(async () => {
    await browser?.close();
  });

  const W = 400;
  const H = 300;
  const HEAD = 40;
  const FOOT = 30;
  const VIEW = H - HEAD - FOOT;
  const at = (...scrolls) => scrolls.map((scroll) => ({ scroll }));

  const cases = [
    {
      name: 'a window that does not scroll',
      frames: at(0, 0, 0, 0),
      answers: ['start', 'unchanged', 'unchanged', 'unchanged'],
      picture: { from: 0, to: VIEW },
    },
    {
      name: 'fixed header and footer, scrolled 40 px a frame',
      frames: at(0, 40, 80, 120, 160, 200),
      answers: ['start', 'joined', 'joined', 'joined', 'joined', 'joined'],
      picture: { from: 0, to: 200 + VIEW },
    },
    {
      name: 'a jump of 90 % is lost, going back joins again',
      frames: at(0, 40, 40 + 0.9 * H, 80),
      answers: ['start', 'joined', 'lost', 'joined'],
      picture: { from: 0, to: 80 + VIEW },
    },
    {
      name: 'two misses before the first join start again from the new window',
      frames: [{ scroll: 0, seed: 2 }, { scroll: 500 }, { scroll: 500 }, { scroll: 540 }],
      answers: ['start', 'unchanged', 'start', 'joined'],
      picture: { from: 500, to: 540 + VIEW },
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const shape = { width: W, height: H, header: HEAD, footer: FOOT };
      const result = await page.evaluate(
        ({ shape, frames, picture }) => {
          const got = window.stitch({ ...shape, frames });
          const want = window.expected({ ...shape, ...picture });
          return { answers: got.answers, total: got.total, diff: window.same(got.joined, want) };
        },
        { shape, frames: c.frames, picture: c.picture }
      );
      assert.deepEqual(result.answers, c.answers);
      assert.equal(result.total, HEAD + (c.picture.to - c.picture.from) + FOOT);
      assert.equal(result.diff, '', 'the picture is the source, pixel for pixel');
    });
  }

  it('ends with full once 30000 px are joined', async () => {
    const result = await page.evaluate(
      ({ W, H, HEAD, FOOT }) => {
        const s = window.createStitcher();
        const answers = [];
        for (let i = 0; i < 400 && answers[answers.length - 1] !== 'full'; i++) {
          answers.push(s.push(window.paint(W, H, HEAD, FOOT, i * 150, 1)));
        }
        return { answers, total: s.total() };
      },
      { W, H, HEAD, FOOT }
    );
    // The first join keeps the frame above the footer, each later one adds 150 rows.
    const joins = Math.ceil((30000 - (H - FOOT)) / 150);
    assert.equal(result.answers.length, joins + 1);
    assert.equal(result.answers.at(-1), 'full');
    assert.ok(result.answers.slice(1, -1).every((a) => a === 'joined'));
    assert.equal(result.total, H - FOOT + joins * 150);
  });
});
