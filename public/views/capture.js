// The capture tool: screenshots, stitched scrolling screenshots (stitcher.js)
// and narrated screen recordings, kept in the library or sent to groups.
(function () {
  var MAX_HEIGHT = 30000;
  var FRAME_GAP_MS = 120;
  var POLL_MS = 150;
  var RECORD_LIMIT = 95000000;
  var FORMATS = [
    'video/mp4;codecs=avc1.42E01F,mp4a.40.2',
    'video/mp4;codecs=avc1,opus',
    'video/mp4',
    'video/webm;codecs=vp9,opus',
    'video/webm;codecs=vp8,opus',
    'video/webm',
  ];
  var EXTENSIONS = { 'image/png': 'png', 'image/jpeg': 'jpg', 'video/mp4': 'mp4', 'video/webm': 'webm' };

  // ---- Tasks ----------------------------------------------------------------

  var cap = { task: null, result: null };

  function supported() {
    return !!(window.isSecureContext && navigator.mediaDevices && navigator.mediaDevices.getDisplayMedia);
  }

  function fmtSize(bytes) {
    if (bytes >= 1048576) return (bytes / 1048576).toFixed(1) + ' MB';
    if (bytes >= 1024) return Math.round(bytes / 1024) + ' KB';
    return bytes + ' B';
  }

  function fmtDuration(ms) {
    var sec = Math.floor(ms / 1000);
    return Math.floor(sec / 60) + ':' + pad2(sec % 60);
  }

  // A task owns everything it opened; `end` releases all of it, whatever way
  // the task ends.
  function beginTask(kind, finishable) {
    var task = {
      kind: kind,
      finishable: finishable,
      done: false,
      discarded: false,
      streams: [],
      timers: [],
      wakers: [],
      source: null,
      audio: null,
      onStop: null,
    };
    task.wait = function (ms) {
      return new Promise(function (resolve) {
        if (task.done) {
          resolve();
          return;
        }
        var id = setTimeout(resolve, ms);
        task.timers.push(id);
        task.wakers.push(resolve);
      });
    };
    // Finish early (or discard): wakes every wait and unblocks a pending frame.
    task.stop = function (discard) {
      if (discard) task.discarded = true;
      if (task.done) return;
      task.done = true;
      if (task.source) task.source.close();
      task.wakers.forEach(function (wake) {
        wake();
      });
      if (task.onStop) task.onStop();
    };
    cap.task = task;
    drawLive();
    return task;
  }

  function endTask(task) {
    task.done = true;
    if (task.source) task.source.close();
    task.streams.forEach(function (stream) {
      stream.getTracks().forEach(function (track) {
        track.stop();
      });
    });
    task.timers.forEach(function (id) {
      clearTimeout(id);
      clearInterval(id);
    });
    task.wakers.forEach(function (wake) {
      wake();
    });
    if (task.audio) task.audio.close().catch(function () {});
    task.streams = [];
    task.audio = null;
    if (cap.task === task) cap.task = null;
    drawLive();
  }

  function status(task, text) {
    if (cap.task !== task) return;
    var line = document.querySelector('#capStatus');
    if (line) line.textContent = text;
  }

  async function chooseScreen(audio) {
    try {
      return await navigator.mediaDevices.getDisplayMedia({ video: { frameRate: 30 }, audio: !!audio });
    } catch (e) {
      // Closing the browser's share dialog is the user's answer, not a failure.
      if (e && (e.name === 'NotAllowedError' || e.name === 'AbortError')) return null;
      toast('无法开始：' + ((e && e.message) || String(e)), true);
      return null;
    }
  }

  // Frames of a video track: read one by one where the browser can (this keeps
  // working while the panel is in the background), else sampled from a hidden
  // video. next() gives {image, width, height, close}, {ended} or {} (no frame yet).
  function frameSource(track, stream) {
    if (typeof window.MediaStreamTrackProcessor === 'function') {
      var reader = new MediaStreamTrackProcessor({ track: track }).readable.getReader();
      var closed = false;
      return {
        next: async function () {
          if (closed) return { ended: true };
          var got = await reader.read();
          if (got.done || !got.value) return { ended: true };
          var frame = got.value;
          if (closed) {
            frame.close();
            return { ended: true };
          }
          return {
            image: frame,
            width: frame.displayWidth,
            height: frame.displayHeight,
            close: function () {
              frame.close();
            },
          };
        },
        close: function () {
          if (closed) return;
          closed = true;
          reader.cancel().catch(function () {});
        },
      };
    }
    var video = document.createElement('video');
    video.muted = true;
    video.playsInline = true;
    video.srcObject = stream;
    video.play().catch(function () {});
    var wake = null;
    var shut = false;
    return {
      next: function () {
        return new Promise(function (resolve) {
          if (shut) {
            resolve({ ended: true });
            return;
          }
          var id = setTimeout(function () {
            wake = null;
            if (track.readyState === 'ended') resolve({ ended: true });
            else if (!video.videoWidth) resolve({});
            else resolve({ image: video, width: video.videoWidth, height: video.videoHeight, close: function () {} });
          }, POLL_MS);
          wake = function () {
            clearTimeout(id);
            resolve({ ended: true });
          };
        });
      },
      close: function () {
        if (shut) return;
        shut = true;
        if (wake) wake();
        video.pause();
        video.srcObject = null;
      },
    };
  }

  async function nextFrame(task) {
    for (;;) {
      if (task.done) return null;
      var f = await task.source.next();
      if (f.ended) return null;
      if (task.done) {
        if (f.close) f.close();
        return null;
      }
      if (f.image) return f;
    }
  }

  function encode(canvas, type, quality) {
    return new Promise(function (resolve) {
      try {
        canvas.toBlob(resolve, type, quality);
      } catch (e) {
        resolve(null);
      }
    });
  }

  // ---- Screenshot -----------------------------------------------------------

  async function takeShot() {
    if (cap.task) return;
    var delay = Number($('#capDelay').value) || 0;
    var task = beginTask('shot', false);
    status(task, '准备截屏…');
    try {
      var stream = await chooseScreen(false);
      if (!stream) return;
      task.streams.push(stream);
      if (task.done) return;
      for (var left = delay; left > 0 && !task.done; left--) {
        status(task, left + ' 秒后截屏…');
        await task.wait(1000);
      }
      await task.wait(300);
      if (task.done) return;
      task.source = frameSource(stream.getVideoTracks()[0], stream);
      var frame = await nextFrame(task);
      if (!frame) return;
      var canvas = document.createElement('canvas');
      canvas.width = frame.width;
      canvas.height = frame.height;
      canvas.getContext('2d').drawImage(frame.image, 0, 0, frame.width, frame.height);
      frame.close();
      var blob = await encode(canvas, 'image/png');
      if (!blob) {
        toast('图片太大，生成失败，请截短一些', true);
        return;
      }
      setResult(blob, 'image', '截屏', [canvas.width + '×' + canvas.height, fmtSize(blob.size)]);
    } catch (e) {
      toast((e && e.message) || String(e), true);
    } finally {
      endTask(task);
    }
  }

  // ---- Scrolling screenshot -------------------------------------------------

  async function takeLong() {
    if (cap.task) return;
    var task = beginTask('long', true);
    status(task, '长截屏中：切到要截的窗口，用滚轮慢慢往下滚…');
    try {
      var stream = await chooseScreen(false);
      if (!stream) return;
      task.streams.push(stream);
      if (task.done) return;
      var track = stream.getVideoTracks()[0];
      track.addEventListener('ended', function () {
        task.stop(false);
      });
      task.source = frameSource(track, stream);
      var work = document.createElement('canvas');
      var ctx = work.getContext('2d', { willReadFrequently: true });
      var stitcher = window.createStitcher(MAX_HEIGHT);
      var width = 0;
      var height = 0;
      var lastUsed = 0;
      for (;;) {
        var frame = await nextFrame(task);
        if (!frame) break;
        var now = performance.now();
        if (lastUsed && now - lastUsed < FRAME_GAP_MS) {
          frame.close();
          continue;
        }
        lastUsed = now;
        if (!width) {
          width = work.width = frame.width;
          height = work.height = frame.height;
        } else if (frame.width !== width || frame.height !== height) {
          frame.close();
          toast('窗口大小变了，已自动完成', true);
          break;
        }
        ctx.drawImage(frame.image, 0, 0, width, height);
        frame.close();
        var answer = stitcher.push(ctx.getImageData(0, 0, width, height));
        if (answer === 'start') status(task, '长截屏中：开始往下滚吧（滚完回到这里点“完成”）');
        else if (answer === 'lost') status(task, '接不上了：滚得太快，请往回滚一点，再慢慢往下滚');
        else if (answer === 'joined') status(task, '长截屏中：已拼接 ' + stitcher.total() + ' 像素高（滚完回到这里点“完成”）');
        else if (answer === 'full') {
          toast('已达到最大长度，自动完成');
          break;
        }
      }
      if (task.discarded || !width) return;
      var image = await joinStrips(stitcher.finish(), height);
      if (!image) {
        toast('图片太大，生成失败，请截短一些', true);
        return;
      }
      setResult(image.blob, 'image', '长截屏', [image.width + '×' + image.height, fmtSize(image.blob.size)]);
    } catch (e) {
      toast((e && e.message) || String(e), true);
    } finally {
      endTask(task);
    }
  }

  // Long pictures go out as JPEG: PNG of that size is slow and may not encode.
  async function joinStrips(strips, frameHeight) {
    var width = strips[0].width;
    var total = strips.reduce(function (sum, s) {
      return sum + s.height;
    }, 0);
    var canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = total;
    var ctx = canvas.getContext('2d');
    if (!ctx) return null;
    var y = 0;
    try {
      strips.forEach(function (s) {
        if (s.height > 0) ctx.putImageData(new ImageData(s.data, s.width, s.height), 0, y);
        y += s.height;
      });
    } catch (e) {
      return null;
    }
    var jpeg = total > 2 * frameHeight;
    var blob = await encode(canvas, jpeg ? 'image/jpeg' : 'image/png', jpeg ? 0.92 : undefined);
    canvas.width = canvas.height = 0;
    return blob ? { blob: blob, width: width, height: total } : null;
  }

  // ---- Screen recording -----------------------------------------------------

  async function takeRecording() {
    if (cap.task) return;
    var task = beginTask('rec', true);
    status(task, '准备录屏…');
    var chunks = [];
    var size = 0;
    var recorder = null;
    try {
      if ($('#capMic').checked) {
        try {
          task.streams.push(
            await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true } }),
          );
        } catch (e) {
          toast('无法使用麦克风（' + ((e && e.message) || String(e)) + '），将不录讲解声音', true);
        }
      }
      var mic = task.streams[0] || null;
      if (task.done) {
        endTask(task);
        return;
      }
      var screen = await chooseScreen($('#capSound').checked);
      if (!screen || task.done) {
        if (screen) task.streams.push(screen);
        endTask(task);
        return;
      }
      task.streams.push(screen);
      var video = screen.getVideoTracks()[0];
      var sources = [mic, screen].filter(function (s) {
        return s && s.getAudioTracks().length;
      });
      var tracks = [video];
      if (sources.length === 1) tracks.push(sources[0].getAudioTracks()[0]);
      else if (sources.length === 2) {
        task.audio = new AudioContext();
        var mix = task.audio.createMediaStreamDestination();
        sources.forEach(function (s) {
          task.audio.createMediaStreamSource(s).connect(mix);
        });
        tracks.push(mix.stream.getAudioTracks()[0]);
        task.streams.push(mix.stream);
      }
      var silent = tracks.length === 1;
      var format = FORMATS.find(function (f) {
        return window.MediaRecorder && MediaRecorder.isTypeSupported(f);
      });
      try {
        recorder = new MediaRecorder(new MediaStream(tracks), {
          mimeType: format,
          videoBitsPerSecond: 1500000,
          audioBitsPerSecond: 96000,
        });
      } catch (e) {
        endTask(task);
        toast('无法录屏：' + ((e && e.message) || String(e)), true);
        return;
      }
      var started = Date.now();
      var stopped = new Promise(function (resolve) {
        recorder.addEventListener('stop', resolve);
        recorder.addEventListener('error', resolve);
      });
      recorder.addEventListener('dataavailable', function (e) {
        if (!e.data || !e.data.size) return;
        chunks.push(e.data);
        size += e.data.size;
        if (size > RECORD_LIMIT && recorder.state !== 'inactive') {
          toast('录屏接近 100MB，已自动停止', true);
          task.stop(false);
        }
      });
      task.onStop = function () {
        if (recorder.state !== 'inactive') recorder.stop();
      };
      video.addEventListener('ended', function () {
        task.stop(false);
      });
      var tick = function () {
        status(task, '录制中 ' + fmtDuration(Date.now() - started) + (size ? ' · ' + fmtSize(size) : '') + (silent ? '（没有声音）' : ''));
      };
      recorder.start(1000);
      tick();
      task.timers.push(setInterval(tick, 500));
      await stopped;
      var duration = Date.now() - started;
      endTask(task);
      if (task.discarded || !chunks.length) return;
      var type = (recorder.mimeType || format || 'video/webm').split(';')[0];
      var info = [fmtDuration(duration), fmtSize(size)];
      if (silent) info.push('无声音');
      if (type === 'video/webm') info.push('WebM 格式，WhatsApp 里可能无法播放，建议更新 Chrome / Edge 后再录');
      setResult(new Blob(chunks, { type: type }), 'video', '录屏', info);
    } catch (e) {
      endTask(task);
      toast((e && e.message) || String(e), true);
    }
  }

  // ---- Result ---------------------------------------------------------------

  function setResult(blob, kind, label, parts) {
    if (cap.result) URL.revokeObjectURL(cap.result.url);
    cap.result = {
      blob: blob,
      type: blob.type,
      kind: kind,
      label: label,
      parts: parts,
      info: parts.join(' · '),
      url: URL.createObjectURL(blob),
      id: '',
      size: blob.size,
      uploading: null,
    };
    drawResult();
  }

  function stamp() {
    var d = new Date();
    return {
      file: d.getFullYear() + pad2(d.getMonth() + 1) + pad2(d.getDate()) + pad2(d.getHours()) + pad2(d.getMinutes()) + pad2(d.getSeconds()),
      title: fmtShort(d),
    };
  }

  function download() {
    var r = cap.result;
    if (!r) return;
    var a = document.createElement('a');
    a.href = r.url;
    a.download = r.label + '-' + stamp().file + '.' + (EXTENSIONS[r.type] || 'bin');
    document.body.appendChild(a);
    a.click();
    a.remove();
  }

  // Uploads the result once; a failure keeps it for another try.
  async function upload(r, button) {
    if (r.id) return r.id;
    if (r.uploading) return r.uploading;
    var label = button.textContent;
    button.disabled = true;
    button.textContent = '上传中…';
    r.uploading = (async function () {
      var res;
      try {
        res = await fetch('/api/media', { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': r.type }, body: r.blob });
      } catch (e) {
        throw new Error('连接不上本软件，请确认它正在运行', { cause: e });
      }
      var data = await res.json().catch(function () {
        return {};
      });
      if (!res.ok) throw new Error((data && data.error) || 'HTTP ' + res.status);
      r.id = data.id;
      return data.id;
    })();
    try {
      return await r.uploading;
    } catch (e) {
      toast('上传失败：' + e.message, true);
      return '';
    } finally {
      r.uploading = null;
      button.disabled = false;
      button.textContent = label;
    }
  }

  async function toLibrary(e) {
    var r = cap.result;
    if (!r || !views.library) return;
    var id = await upload(r, e.currentTarget);
    if (!id || cap.result !== r) return;
    var title = await ask('存入素材库', { hint: '给这个素材起个标题', rows: 1, value: r.label + ' ' + stamp().title });
    if (title === undefined) return;
    var item = await views.library.save(title, id);
    if (item && item.media) {
      r.id = item.media;
      r.label = item.title || r.label;
      if (cap.result === r) drawResult();
    }
  }

  async function toGroup(e) {
    var r = cap.result;
    if (!r || !views.broadcast) return;
    var id = await upload(r, e.currentTarget);
    if (!id || cap.result !== r) return;
    views.broadcast.setAttach({ id: id, kind: r.kind, label: r.label, info: r.info, url: r.url, size: r.size });
    go('broadcast');
    toast('已作为附件放到“群通知”，选好群后点“开始发送”');
  }

  // ---- View -----------------------------------------------------------------

  function bigButton(id, title, hint) {
    return '<button type="button" class="cap-btn" id="' + id + '"><b>' + esc(title) + '</b><small>' + esc(hint) + '</small></button>';
  }

  function buildView(view) {
    view.innerHTML =
      '<div class="card"><div class="cap-btns">' +
      bigButton('capShot', '截屏', '选一个窗口或整个屏幕，截一张图') +
      bigButton('capLong', '长截屏', '选窗口后慢慢往下滚，自动连续截取并拼成一张长图') +
      bigButton('capRec', '录屏讲解', '录制屏幕，可同时录麦克风讲解') +
      '</div><div class="row cap-opts">' +
      '<label class="check"><input type="checkbox" id="capMic" checked> 录麦克风（讲解）</label>' +
      '<label class="check"><input type="checkbox" id="capSound"> 录电脑声音</label>' +
      '<label class="check">截屏延迟 <select id="capDelay"><option value="0">不延迟</option><option value="3">3 秒</option><option value="5">5 秒</option></select></label>' +
      '</div><div id="capLive" class="cap-live" hidden><span id="capStatus"></span>' +
      '<span class="row"><button type="button" class="btn primary" id="capFinish">完成</button>' +
      '<button type="button" class="btn" id="capDiscard">放弃</button></span></div>' +
      '<ul class="muted hint cap-hint"><li>点按钮后，浏览器会问要共享哪个窗口、屏幕或标签页，选好后点“共享”。</li>' +
      '<li>长截屏：选好窗口后切过去，用滚轮慢慢往下滚，滚完回到这里点“完成”。</li>' +
      '<li>录屏最长约 8 分钟（100MB 以内）。</li>' +
      '<li>文件只保存在这台电脑上，7 天后自动删除；想长期保留请存入素材库。</li></ul></div>' +
      '<div class="card"><h3>结果</h3><div id="capPreview" class="cap-preview"></div>' +
      '<div id="capInfo" class="muted"></div>' +
      '<div class="row"><button type="button" class="btn" id="capDownload">下载</button>' +
      '<button type="button" class="btn" id="capLibrary">存入素材库</button>' +
      '<button type="button" class="btn primary" id="capSend">发到群</button></div></div>';
    view.querySelector('#capShot').addEventListener('click', takeShot);
    view.querySelector('#capLong').addEventListener('click', takeLong);
    view.querySelector('#capRec').addEventListener('click', takeRecording);
    view.querySelector('#capFinish').addEventListener('click', function () {
      if (cap.task) cap.task.stop(false);
    });
    view.querySelector('#capDiscard').addEventListener('click', function () {
      if (cap.task) cap.task.stop(true);
    });
    view.querySelector('#capDownload').addEventListener('click', download);
    view.querySelector('#capLibrary').addEventListener('click', toLibrary);
    view.querySelector('#capSend').addEventListener('click', toGroup);
  }

  function drawLive() {
    var box = document.querySelector('#capLive');
    if (!box) return;
    var task = cap.task;
    box.hidden = !task;
    document.querySelector('#capFinish').hidden = !(task && task.finishable);
    ['#capShot', '#capLong', '#capRec'].forEach(function (id) {
      document.querySelector(id).disabled = !!task;
    });
    if (!task) document.querySelector('#capStatus').textContent = '';
  }

  function drawResult() {
    var preview = document.querySelector('#capPreview');
    if (!preview) return;
    var r = cap.result;
    if (!r) {
      preview.innerHTML = '<div class="empty">截好或录好之后在这里预览。</div>';
      document.querySelector('#capInfo').innerHTML = '';
    } else {
      preview.innerHTML =
        r.kind === 'video'
          ? '<video controls src="' + esc(r.url) + '"></video>'
          : '<img alt="' + esc(r.label) + '" src="' + esc(r.url) + '">';
      document.querySelector('#capInfo').innerHTML = [r.label]
        .concat(r.parts)
        .map(function (p) {
          return '<span>' + esc(p) + '</span>';
        })
        .join(' · ');
    }
    document.querySelector('#capDownload').disabled = !r;
    document.querySelector('#capLibrary').disabled = !r || !views.library;
    document.querySelector('#capSend').disabled = !r || !views.broadcast;
  }

  function renderCapture() {
    var view = document.querySelector('#tab-capture');
    if (!supported()) {
      view.innerHTML =
        '<div class="card"><h3>当前打开方式不支持截屏录屏。</h3>' +
        '<p data-i18n-html>浏览器只允许在 https 或本机地址下截屏。请在运行面板的电脑上，用 Chrome 或 Edge 打开 <b>http://127.0.0.1:端口</b>（不要用局域网 IP）。</p></div>';
      return;
    }
    if (!view.querySelector('#capShot')) buildView(view);
    drawLive();
    drawResult();
  }

  registerView('capture', {
    render: renderCapture,
    subtitle: '截屏、自动拼接长截屏、录屏讲解，一键发到群',
  });
})();
