// How fast the page stitches a scrolling screenshot: one 1920×1080 frame with a
// fixed header and footer, scrolled 60 px against the last joined one (median
// of 30 frames), and whether a 30000 px picture of that width encodes as JPEG
// (and how long it takes). Run by hand: node bench/capture_stitch.mjs
// Figures only; nothing here passes or fails.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const { launchBrowser } = require('../tests/e2e/harness.js');
const here = path.dirname(fileURLToPath(import.meta.url));
const STITCHER_JS = fs.readFileSync(path.join(here, '../public/stitcher.js'), 'utf8');

const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.setContent('<!doctype html><title>bench</title>');
  await page.addScriptTag({ content: STITCHER_JS });
  const figures = await page.evaluate(async () => {
    const W = 1920;
    const H = 1080;
    const HEAD = 90;
    const FOOT = 60;
    const paint = (scroll) => {
      const data = new Uint8ClampedArray(W * H * 4);
      for (let y = 0; y < H; y++) {
        const source = y < HEAD ? -1 - y : y >= H - FOOT ? -5000 - (H - y) : scroll + y - HEAD;
        for (let x = 0; x < W; x++) {
          let h = Math.imul(source ^ 0x9e3779b9, 0x85ebca6b) ^ Math.imul(x >> 3, 0xc2b2ae35);
          h ^= h >>> 13;
          const v = h & 255;
          const p = (y * W + x) * 4;
          data[p] = v;
          data[p + 1] = (v * 5) & 255;
          data[p + 2] = 255 - v;
          data[p + 3] = 255;
        }
      }
      return { width: W, height: H, data };
    };
    const frames = Array.from({ length: 31 }, (_, i) => paint(i * 60));
    const s = window.createStitcher();
    const times = [];
    const answers = new Set();
    frames.forEach((f, i) => {
      const t0 = performance.now();
      answers.add(s.push(f));
      if (i > 0) times.push(performance.now() - t0);
    });
    times.sort((a, b) => a - b);

    const canvas = document.createElement('canvas');
    canvas.width = W;
    canvas.height = 30000;
    const ctx = canvas.getContext('2d');
    const strip = paint(0);
    for (let y = 0; y < 30000; y += H) ctx.putImageData(new ImageData(strip.data, W, H), 0, y);
    const t0 = performance.now();
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.92));
    return {
      median: times[times.length >> 1],
      worst: times[times.length - 1],
      answers: [...answers],
      encodeMs: performance.now() - t0,
      bytes: blob ? blob.size : 0,
    };
  });
  console.log(`stitch one 1920×1080 frame: median ${figures.median.toFixed(1)} ms, worst ${figures.worst.toFixed(1)} ms (answers ${figures.answers.join(', ')})`);
  console.log(
    figures.bytes
      ? `30000 px JPEG: encoded in ${figures.encodeMs.toFixed(0)} ms, ${(figures.bytes / 1048576).toFixed(1)} MB`
      : '30000 px JPEG: the browser could not encode it'
  );
} finally {
  await browser.close();
}
