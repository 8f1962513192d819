'use strict';
// The capture view with the browser's screen sharing replaced by a canvas that
// shows a window with a fixed header and footer over scrolling content:
// screenshots, stitched scrolling screenshots, recordings with Chromium's fake
// microphone, and every way a task ends releasing what it opened.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Program, launchBrowser, openPanel, nextDialog, toastText, waitFor, waitView, screenshot } = require('./harness');

const W = 640;
const H = 400;
const HEAD = 50;
const FOOT = 40;

// Runs before the page's own scripts. window.fakeScreen steers the shared
// "window": `step` rows scrolled every 40 ms until `stopAt`, `width` to resize
// it, `refuse` to answer the share dialog with that error, `micFails` to have
// no microphone. Every stream handed
// out (shared screens and microphones) is kept in window.handedOut.
function fakeSharing({ W, H, HEAD, FOOT }) {
  window.handedOut = [];
  window.fakeScreen = { step: 0, stopAt: 0, width: W, refuse: '', micFails: false };
  window.paintWindow = function (width, height, scroll) {
    const img = new ImageData(width, height);
    for (let y = 0; y < height; y++) {
      const source = y < HEAD ? -1 - y : y >= height - FOOT ? -5000 - (height - y) : scroll + y - HEAD;
      for (let x = 0; x < width; x++) {
        let h = Math.imul(source ^ 0x9e3779b9, 0x85ebca6b) ^ Math.imul(x >> 4, 0xc2b2ae35);
        h ^= h >>> 13;
        const v = h & 255;
        const p = (y * width + x) * 4;
        img.data[p] = img.data[p + 1] = img.data[p + 2] = v;
        img.data[p + 3] = 255;
      }
    }
    return img;
  };
  const media = navigator.mediaDevices;
  const realUserMedia = media && media.getUserMedia ? media.getUserMedia.bind(media) : null;
  if (realUserMedia) {
    media.getUserMedia = async (c) => {
      if (window.fakeScreen.micFails) throw new DOMException('no microphone', 'NotFoundError');
      const stream = await realUserMedia(c);
      window.handedOut.push(stream);
      return stream;
    };
  }
  if (!media) return;
  media.getDisplayMedia = async () => {
    const fake = window.fakeScreen;
    if (fake.refuse) throw new DOMException('refused', fake.refuse);
    const canvas = document.createElement('canvas');
    canvas.width = fake.width;
    canvas.height = H;
    const ctx = canvas.getContext('2d');
    let scroll = 0;
    const draw = () => {
      if (canvas.width !== fake.width) canvas.width = fake.width;
      ctx.putImageData(window.paintWindow(canvas.width, H, scroll), 0, 0);
      window.fakeScroll = scroll;
      if (fake.step && scroll < fake.stopAt) scroll = Math.min(fake.stopAt, scroll + fake.step);
    };
    draw();
    const stream = canvas.captureStream(30);
    const timer = setInterval(draw, 40);
    stream.getVideoTracks()[0].addEventListener('ended', () => clearInterval(timer));
    // A stopped track fires no "ended" of its own; the interval goes with it.
    const stop = MediaStreamTrack.prototype.stop;
    stream.getVideoTracks()[0].stop = function () {
      clearInterval(timer);
      stop.call(this);
    };
    window.handedOut.push(stream);
    return stream;
  };
}

const sharing = `(${fakeSharing})(${JSON.stringify({ W, H, HEAD, FOOT })});`;

async function allReleased(page) {
  return page.evaluate(() =>
    window.handedOut.every((s) => s.getTracks().every((t) => t.readyState === 'ended'))
  );
}

async function idle(page) {
  await waitFor(async () => page.locator('#capLive').isHidden(), 'the task to end');
  for (const id of ['#capShot', '#capLong', '#capRec']) assert.equal(await page.locator(id).isDisabled(), false, id);
  assert.ok(await allReleased(page), 'every shared stream and microphone is stopped');
}

async function resultInfo(page) {
  await waitFor(async () => (await page.locator('#capInfo').textContent()) !== '', 'a result');
  return page.locator('#capInfo').textContent();
}

describe('capture tool', () => {
  let program;
  let browser;

  before(async () => {
    browser = await launchBrowser(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream']);
    program = await Program.start({ accounts: [{ id: 'a1', name: '工作号' }] });
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  async function open(opts = {}) {
    const page = await openPanel(browser, program, {
      storage: { curAccount: 'a1' },
      init: opts.init || sharing,
      viewport: opts.viewport,
    });
    await page.context().grantPermissions(['microphone'], { origin: program.origin });
    await page.locator('.nav-btn[data-tab="capture"]').click();
    await waitView(page, 'capture');
    return page;
  }

  it('takes a screenshot of the shared window at its size', async () => {
    const page = await open();
    await screenshot(page, 'capture-idle-1440');
    await page.locator('#capShot').click();
    assert.match(await resultInfo(page), new RegExp(`^截屏 · ${W}×${H} · \\d`));
    const size = await page.locator('#capPreview img').evaluate((img) => [img.naturalWidth, img.naturalHeight]);
    assert.deepEqual(size, [W, H]);
    await idle(page);
    await page.locator('#capInfo').scrollIntoViewIfNeeded();
    await screenshot(page, 'capture-result-1440');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('stitches a scrolled window into the source picture', async () => {
    const page = await open();
    await page.locator('#capLong').click();
    await waitFor(async () => (await page.locator('#capStatus').textContent()).includes('开始往下滚'), 'the start');
    assert.equal(await page.locator('#capShot').isDisabled(), true);
    await page.locator('#capStatus').scrollIntoViewIfNeeded();
    await screenshot(page, 'capture-running-1440');
    const target = 900;
    await page.evaluate((t) => Object.assign(window.fakeScreen, { step: 6, stopAt: t }), target);
    const joined = H - FOOT + target;
    await waitFor(
      async () => (await page.locator('#capStatus').textContent()) === `长截屏中：已拼接 ${joined} 像素高（滚完回到这里点“完成”）`,
      'the whole scroll joined'
    );
    await page.locator('#capFinish').click();
    assert.match(await resultInfo(page), new RegExp(`^长截屏 · ${W}×${joined + FOOT} · `));
    // Taller than two frames: JPEG, so compared with a tolerance.
    const diff = await page.locator('#capPreview img').evaluate(async (img, { W, H, HEAD, FOOT, target }) => {
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      const ctx = c.getContext('2d');
      ctx.drawImage(img, 0, 0);
      const got = ctx.getImageData(0, 0, c.width, c.height).data;
      const type = await fetch(img.src).then((r) => r.blob()).then((b) => b.type);
      // The source: header, content rows 0 to target + the content height, footer.
      const rowsOf = (scroll, y) => window.paintWindow(W, H, scroll).data.subarray(y * W * 4, (y + 1) * W * 4);
      let sum = 0;
      let n = 0;
      for (let y = 0; y < c.height; y++) {
        let want;
        if (y < HEAD) want = rowsOf(0, y);
        else if (y >= c.height - FOOT) want = rowsOf(0, H - (c.height - y));
        else {
          const content = y - HEAD;
          const scroll = Math.min(content, target);
          want = rowsOf(scroll, HEAD + content - scroll);
        }
        for (let x = 0; x < W * 4; x += 4 * 7) {
          sum += Math.abs(got[y * W * 4 + x] - want[x]);
          n += 1;
        }
      }
      return { mean: sum / n, type };
    }, { W, H, HEAD, FOOT, target });
    assert.equal(diff.type, 'image/jpeg');
    assert.ok(diff.mean < 12, `mean difference ${diff.mean.toFixed(2)} within JPEG tolerance`);
    await idle(page);
    await page.context().close();
  });

  it('finishes by itself when the shared window changes size, keeping what was stitched', async () => {
    const page = await open();
    await page.locator('#capLong').click();
    await waitFor(async () => (await page.locator('#capStatus').textContent()).includes('开始往下滚'), 'the start');
    await page.evaluate((w) => {
      window.fakeScreen.width = w;
    }, W - 100);
    await toastText(page, '窗口大小变了，已自动完成');
    assert.match(await resultInfo(page), new RegExp(`^长截屏 · ${W}×${H} · `));
    await idle(page);
    await page.context().close();
  });

  it('records the screen with the microphone into a listed video type', async () => {
    const page = await open();
    await page.locator('#capRec').click();
    await waitFor(async () => /^录制中 0:0[1-9]/.test(await page.locator('#capStatus').textContent()), 'a second of recording');
    assert.equal(await page.locator('#capFinish').isVisible(), true);
    await page.locator('#capFinish').click();
    const info = await resultInfo(page);
    const type = await page.locator('#capPreview video').evaluate((v) => fetch(v.src).then((r) => r.blob()).then((b) => b.type));
    assert.ok(['video/mp4', 'video/webm'].includes(type), type);
    assert.match(info, /^录屏 · \d+:\d\d · /);
    assert.equal(info.includes('无声音'), false, 'the fake microphone gives sound');
    assert.equal(info.includes('WebM 格式'), type === 'video/webm');
    await idle(page);
    await page.context().close();
  });

  it('records without narration when the microphone fails, labelled as silent', async () => {
    const page = await open();
    await page.evaluate(() => {
      window.fakeScreen.micFails = true;
    });
    await page.locator('#capRec').click();
    assert.equal(await toastText(page, '无法使用麦克风（no microphone），将不录讲解声音'), 'toast bad');
    await waitFor(async () => /^录制中 0:0[1-9].*（没有声音）$/.test(await page.locator('#capStatus').textContent()), 'a silent second');
    await page.locator('#capFinish').click();
    assert.match(await resultInfo(page), /^录屏 · \d+:\d\d · [^·]+ · 无声音/);
    await idle(page);
    await page.context().close();
  });

  it('releases everything and leaves no result when a task is discarded or the dialog is cancelled', async () => {
    const page = await open();
    const endings = [
      ['long, discarded', '#capLong', async () => page.locator('#capDiscard').click()],
      ['screenshot with delay, discarded', '#capShot', async () => page.locator('#capDiscard').click(), '5'],
      ['recording, discarded', '#capRec', async () => page.locator('#capDiscard').click()],
    ];
    for (const [what, button, end, delay] of endings) {
      if (delay) await page.locator('#capDelay').selectOption(delay);
      const before = await page.evaluate(() => window.handedOut.length);
      await page.locator(button).click();
      await waitFor(async () => (await page.evaluate(() => window.handedOut.length)) > before, `${what}: sharing`);
      await end();
      await idle(page);
      assert.equal(await page.locator('#capInfo').textContent(), '', `${what}: no result`);
    }
    for (const refusal of ['NotAllowedError', 'AbortError']) {
      await page.evaluate((r) => {
        window.fakeScreen.refuse = r;
      }, refusal);
      for (const button of ['#capShot', '#capLong', '#capRec']) {
        await page.locator(button).click();
        await idle(page);
      }
      assert.equal(await page.locator('#toast').isHidden(), true, `${refusal} is silent`);
    }
    await page.evaluate(() => {
      window.fakeScreen.refuse = 'NotReadableError';
    });
    await page.locator('#capShot').click();
    await toastText(page, '无法开始：refused');
    await idle(page);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('uploads a result once when it is kept in the library, and again after a refused upload', async () => {
    const page = await open();
    await page.locator('#capShot').click();
    await resultInfo(page);
    // A refused first upload keeps the result for another try.
    const tooBig = '文件超过 100MB，请缩短录屏时间';
    await page.route(
      '**/api/media',
      (route) => route.fulfill({ status: 413, contentType: 'application/json', body: JSON.stringify({ error: tooBig }) }),
      { times: 1 }
    );
    await page.locator('#capLibrary').click();
    assert.equal(await toastText(page, `上传失败：${tooBig}`), 'toast bad');
    assert.match(await page.locator('#capInfo').textContent(), /^截屏 · /);
    assert.equal(await page.locator('#capLibrary').textContent(), '存入素材库');
    await page.locator('#capLibrary').click();
    await page.locator('#askMask').waitFor({ state: 'visible' });
    assert.match(await page.locator('#askText').inputValue(), /^截屏 \d\d-\d\d \d\d:\d\d$/);
    await page.locator('#askText').fill('测试截图');
    await page.locator('#askOk').click();
    const list = await waitFor(async () => {
      const items = await program.api('GET', '/api/library');
      return items.length === 1 && items;
    }, 'the library item');
    assert.equal(list[0].title, '测试截图');
    assert.match(list[0].media, /^lib\/.+\.png$/);
    assert.equal(page.requests.filter((u) => u.endsWith('/api/media')).length, 2, 'the refused upload and one more');
    const ref = list[0].media;
    await page.locator('#capLibrary').click();
    await page.locator('#askMask').waitFor({ state: 'visible' });
    await page.locator('#askCancel').click();
    assert.equal(page.requests.filter((u) => u.endsWith('/api/media')).length, 2, 'an uploaded result is not sent again');
    assert.equal(ref.startsWith('lib/'), true);
    await page.context().close();
  });

  it('shows only the notice where the browser cannot share the screen', async () => {
    const page = await open({
      init: () => {
        delete MediaDevices.prototype.getDisplayMedia;
      },
    });
    await page.locator('#tab-capture .card h3').waitFor();
    assert.equal(await page.locator('#tab-capture .card').count(), 1);
    assert.equal(await page.locator('#tab-capture h3').textContent(), '当前打开方式不支持截屏录屏。');
    assert.equal(await page.locator('#capShot').count(), 0);
    await page.context().close();
  });

  it('looks right on a phone-sized window and in English', async () => {
    const page = await open({ viewport: { width: 390, height: 844 } });
    await page.locator('#capShot').click();
    await resultInfo(page);
    await page.locator('#capShot').scrollIntoViewIfNeeded();
    await screenshot(page, 'capture-idle-390');
    await page.locator('#capInfo').scrollIntoViewIfNeeded();
    await screenshot(page, 'capture-result-390');
    await page.evaluate(() => window.I18N.setLang('en'));
    await page.setViewportSize({ width: 1440, height: 900 });
    await waitFor(async () => (await page.locator('#capShot b').textContent()) === 'Screenshot', 'English');
    await screenshot(page, 'capture-en-1440');
    assert.deepEqual(await page.evaluate(() => window.I18N.missing), []);
    await page.context().close();
  });
  it('hands a screenshot to the announcement, which sends it to a group', async () => {
    await program.link('a1');
    const groups = await program.api('GET', '/api/a/a1/groups');
    const reading = groups.find((g) => g.group_name === '读书交流群').group_id;
    await program.api('PUT', '/api/a/a1/settings', { managedGroups: [reading], broadcast: { intervalSec: 10, dailyCap: 50 } });
    const page = await open();
    await page.locator('#capShot').click();
    await resultInfo(page);
    await page.locator('#capSend').click();
    await waitView(page, 'broadcast');
    await toastText(page, '已作为附件放到“群通知”，选好群后点“开始发送”');
    assert.match(await page.locator('#bcAttach b[data-user]').textContent(), /^截屏/);
    await waitFor(() => page.locator('#bcAttach img').evaluate((img, width) => img.complete && img.naturalWidth === width, W), 'the preview');
    await page.locator(`#bcGroups input[value="${reading}"]`).check();
    const since = (await program.sim('log')).next;
    const asked = nextDialog(page);
    await page.locator('#bcStart').click();
    assert.equal(await asked, '用“工作号”向 1 个群发送这条通知（含附件）？');
    await waitFor(
      async () => (await page.locator('#bcProgress .bc-line').textContent()) === '已完成：成功 1，失败 0，跳过 0，共 1',
      'the screenshot sent'
    );
    const log = await program.sim(`log?since=${since}`);
    assert.ok(log.entries.some((e) => e.account === 'a1' && e.kind === 'message' && e.content === 'image'));
    assert.equal(page.requests.filter((u) => u.endsWith('/api/media')).length, 1);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
