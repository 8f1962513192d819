// The stitcher of scrolling screenshots: it works on plain pixel data and is
// published as `createStitcher`, so the capture view and tests drive it alike.
(function () {
  var MAX_HEIGHT = 30000;
  var SAMPLES = 48;

  // 48 grey samples per row, spread from 2 % to 94 % of the width so that the
  // scroll bar on the right stays out of the comparison.
  function rowSignatures(data, width, height) {
    var sig = new Uint8Array(height * SAMPLES);
    var left = Math.floor(0.02 * width);
    var right = Math.floor(0.94 * width);
    var cols = new Int32Array(SAMPLES);
    for (var c = 0; c < SAMPLES; c++) cols[c] = (left + Math.floor(((right - left) * c) / (SAMPLES - 1))) * 4;
    for (var y = 0; y < height; y++) {
      var row = y * width * 4;
      var out = y * SAMPLES;
      for (var k = 0; k < SAMPLES; k++) {
        var p = row + cols[k];
        sig[out + k] = (3 * data[p] + 6 * data[p + 1] + data[p + 2]) / 10;
      }
    }
    return sig;
  }

  function rowDiff(a, ay, b, by) {
    var sum = 0;
    var i = ay * SAMPLES;
    var j = by * SAMPLES;
    for (var k = 0; k < SAMPLES; k++) {
      var d = a[i + k] - b[j + k];
      sum += d < 0 ? -d : d;
    }
    return sum;
  }

  function rowRange(sig, y) {
    var lo = 255;
    var hi = 0;
    for (var k = y * SAMPLES, end = k + SAMPLES; k < end; k++) {
      if (sig[k] < lo) lo = sig[k];
      if (sig[k] > hi) hi = sig[k];
    }
    return hi - lo;
  }

  function rows(frame, from, to) {
    var stride = frame.width * 4;
    return { width: frame.width, height: to - from, data: frame.data.slice(from * stride, to * stride) };
  }

  // Joins frames of a window scrolled downwards into one tall picture. Every
  // frame is compared with the last joined one; push answers 'start',
  // 'unchanged', 'lost', 'joined' or 'full'.
  function createStitcher(maxHeight) {
    var max = maxHeight || MAX_HEIGHT;
    var height = 0;
    var last = null;
    var strips = [];
    var footer = null;
    var fixedBottom = -1;
    var total = 0;
    var misses = 0;

    function start(frame, sig) {
      height = frame.height;
      last = sig;
      strips = [rows(frame, 0, height)];
      footer = null;
      fixedBottom = -1;
      total = height;
      misses = 0;
      return 'start';
    }

    function miss(frame, sig) {
      misses += 1;
      if (fixedBottom >= 0) return 'lost';
      // Right after switching from the panel to the target window nothing
      // matches: begin again with what is shown now.
      return misses >= 2 ? start(frame, sig) : 'unchanged';
    }

    // The best downward shift of the current frame against the last joined
    // one, as {shift, score}, or null when the frame gives no answer.
    function search(sig, top, bottom) {
      var span = height - top - bottom;
      if (span < 60) return null;
      var probes = [];
      for (var y = top; y < height - bottom; y += 2) if (rowRange(sig, y) > 16) probes.push(y);
      if (probes.length < 10) return null;
      var need = Math.max(8, 0.12 * probes.length);
      var limitRow = height - bottom;
      var best = Infinity;
      var bestShift = -1;
      var maxShift = Math.floor(0.85 * span);
      for (var s = 0; s <= maxShift; s++) {
        var budget = best * probes.length * SAMPLES;
        var sum = 0;
        var n = 0;
        var hopeless = false;
        for (var i = 0; i < probes.length; i++) {
          var y2 = probes[i] + s;
          if (y2 >= limitRow) break;
          sum += rowDiff(sig, probes[i], last, y2);
          n += 1;
          if (sum > budget) {
            hopeless = true;
            break;
          }
        }
        if (hopeless) continue;
        if (n < need) break;
        var score = sum / n / SAMPLES;
        if (score < best) {
          best = score;
          bestShift = s;
        }
      }
      return bestShift < 0 ? null : { shift: bestShift, score: best };
    }

    function push(frame) {
      var sig = rowSignatures(frame.data, frame.width, frame.height);
      if (!last) return start(frame, sig);
      var h = height;
      var top = 0;
      while (top < 0.45 * h && rowDiff(sig, top, last, top) <= 2 * SAMPLES) top++;
      var bottom = 0;
      while (bottom < 0.45 * h && rowDiff(sig, h - 1 - bottom, last, h - 1 - bottom) <= 2 * SAMPLES) bottom++;
      if (top + bottom >= 0.9 * h) return 'unchanged';
      var found = search(sig, top, bottom);
      if (!found) return 'unchanged';
      if (found.score > 5) return miss(frame, sig);
      misses = 0;
      var s = found.shift;
      if (s === 0) return 'unchanged';
      if (fixedBottom < 0) {
        fixedBottom = bottom;
        strips[0] = rows(strips[0], 0, h - fixedBottom);
        total = h - fixedBottom;
      }
      if (h - fixedBottom - s < top) return 'unchanged';
      strips.push(rows(frame, h - fixedBottom - s, h - fixedBottom));
      total += s;
      footer = fixedBottom > 0 ? rows(frame, h - fixedBottom, h) : null;
      last = sig;
      return total >= max ? 'full' : 'joined';
    }

    return {
      push: push,
      total: function () {
        return total;
      },
      // The pieces of the picture, top to bottom.
      finish: function () {
        return footer ? strips.concat([footer]) : strips.slice();
      },
    };
  }

  window.createStitcher = createStitcher;
})();
