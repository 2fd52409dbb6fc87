(function () {
  // Start-up trace of the main page (bench_main_view_start.py, KD_BENCH_TRACE=1): the channel calls
  // (sent, headers, body read), main-thread stalls (a 5 ms timer's lateness), the page's milestones.
  var now = function () { return performance.now(); };
  var calls = [], stalls = [], marks = [];
  var byResponse = new WeakMap();
  var realFetch = window.fetch;
  window.fetch = function (input) {
    var url = typeof input === 'string' ? input : input.url;
    var p = realFetch.apply(this, arguments);
    if (url.indexOf('ipc:') !== 0 && url.indexOf('/ipc/') < 0) return p;
    var rec = { n: decodeURIComponent(url.split('/').pop()), s: now(), h: 0, e: 0, b: 0 };
    calls.push(rec);
    return p.then(function (r) { rec.h = now(); rec.b = +(r.headers.get('content-length') || 0); byResponse.set(r, rec); return r; },
                  function (e) { rec.h = rec.e = now(); throw e; });
  };
  ['json', 'text', 'arrayBuffer'].forEach(function (m) {
    var real = Response.prototype[m];
    Response.prototype[m] = function () {
      var rec = byResponse.get(this);
      var p = real.apply(this, arguments);
      if (!rec) return p;
      return p.then(function (v) { rec.e = now(); return v; });
    };
  });
  var last = now();
  (function tick() {
    var t = now();
    if (t - last > 30) stalls.push([Math.round(last), Math.round(t - last)]);
    last = t;
    setTimeout(tick, 5);
  })();
  function mark(name, test) {
    var o = new MutationObserver(function () {
      if (!test()) return;
      o.disconnect();
      marks.push([name, Math.round(now())]);
    });
    o.observe(document, { childList: true, subtree: true });
  }
  mark('root content', function () { var r = document.getElementById('root'); return !!r && r.childElementCount > 0; });
  mark('main view', function () { return !!document.querySelector('.sb-row'); });
  mark('board item', function () { return !!document.querySelector('.board-item'); });
  // The first frames once the board shows an item: [the frame's callbacks, the next task after the
  // frame] — the gap is the frame's style, layout and paint.
  var frames = [];
  var watchFrames = new MutationObserver(function () {
    if (!document.querySelector('.board-item')) return;
    watchFrames.disconnect();
    (function frame() {
      requestAnimationFrame(function () {
        var row = [Math.round(now()), 0];
        frames.push(row);
        setTimeout(function () { row[1] = Math.round(now()); }, 0);
        if (frames.length < 8) frame();
      });
    })();
  });
  watchFrames.observe(document, { childList: true, subtree: true });
  // Every frame from the start until the board's: [the frame's callbacks, the next task after it].
  var allFrames = [];
  (function frame() {
    requestAnimationFrame(function () {
      var row = [Math.round(now()), 0];
      allFrames.push(row);
      setTimeout(function () { row[1] = Math.round(now()); }, 0);
      if (frames.length === 0 && allFrames.length < 200) frame();
    });
  })();
  document.addEventListener('DOMContentLoaded', function () { marks.push(['DOMContentLoaded', Math.round(now())]); });
  window.__kdTrace = function () {
    return { calls: calls.map(function (c) { return [c.n, Math.round(c.s), Math.round(c.h), Math.round(c.e), c.b]; }),
             stalls: stalls, marks: marks, frames: frames, allFrames: allFrames };
  };
})();
