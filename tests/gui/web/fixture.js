// Fixture page of the GUI tests. It reports what it sees through the host's "test_report"
// command; the scenario comes from "test_scenario".
(function () {
  var k = window.__KELPDAWN__;
  function report(text) { return k.invoke('test_report', { text: String(text) }); }
  function fail(e) { return 'error:' + (typeof e === 'string' ? e : (e && e.message) || String(e)); }

  // The command channel's round trips (the scenarios "bench" and "bench:smoke"): each case n calls
  // after one warm-up call, or one call without it when `once`.
  function roundTrips(once) {
    function time(label, n, call) {
      if (once) n = 1;
      var i = 0;
      var start = performance.now();
      function next() {
        if (i++ >= n) {
          var ms = (performance.now() - start) / n;
          return report('bench ' + label + ' n=' + n + ' ms/call=' + ms.toFixed(3));
        }
        return call().then(next);
      }
      return once ? next() : call().then(next);  // one warm-up call
    }
    var big = new Uint8Array(8 * 1024 * 1024);
    for (var j = 0; j < big.length; j += 4096) big[j] = j & 0xff;
    return time('small-json desktop_portable', 500, function () { return k.invoke('desktop_portable', {}); })
      .then(function () { return time('small-json echo', 500, function () { return k.invoke('test_echo', { a: 1, b: 'two' }); }); })
      .then(function () { return time('raw-8MiB echo (both ways)', 20, function () { return k.invoke('test_echo', big); }); })
      .then(function () { return time('raw-8MiB sink (upload only)', 20, function () { return k.invoke('test_sink', big); }); })
      .then(function () { return time('small-json desktop_portable (again)', 500, function () { return k.invoke('desktop_portable', {}); }); })
      .then(function () { return report('done'); });
  }

  var scenarios = {
    // A page that never listens to quit requests (as a page still starting up).
    unheard: function () { return report('ready'); },
    basic: function () {
      return k.invoke('desktop_portable', {})
        .then(function (v) { return report('desktop_portable=' + JSON.stringify(v)); })
        .then(function () { return k.invoke('desktop_channel'); })
        .then(function (v) { return report('desktop_channel=' + JSON.stringify(v)); })
        .then(function () { return k.invoke('desktop_show ', {}); })
        .then(function () { return report('not-found=resolved'); }, function (e) { return report('not-found=' + e); })
        .then(function () { return k.invoke('test_report', { text: 5 }); })
        .then(function () { return report('bad-args=resolved'); }, function (e) { return report('bad-args=' + e); })
        .then(function () {
          var bytes = new Uint8Array([0, 1, 2, 250, 255]);
          return k.invoke('test_echo', bytes, { headers: { 'x-name': 'a%20b' } });
        })
        .then(function (v) { return report('echo=' + Array.from(v).join(',')); }, function (e) { return report('echo=' + fail(e)); })
        .then(function () { return k.emit('desktop-quit-request', null); })
        .then(function () { return report('reserved=resolved'); }, function (e) { return report('reserved=' + e); })
        .then(function () { return report('inline=' + (window.__inlineRan === true)); })
        .then(function () { return report('crypto=' + (typeof crypto.subtle)); })
        .then(function () {
          return new Promise(function (resolve) {
            var img = new Image();
            img.onload = function () { resolve('loaded'); };
            img.onerror = function () { resolve('blocked'); };
            img.src = 'https://example.invalid/x.png';
          });
        })
        .then(function (v) { return report('remote-image=' + v); })
        .then(function () { return report('done'); });
    },
    // Request bodies against the limit of their command: at and past a command's own limit, past
    // the small limit of a name that is no command, and a large body the default limit takes.
    'body-limits': function () {
      function outcome(p) { return p.then(function (v) { return JSON.stringify(v); }, fail); }
      function sized(n) { return new Uint8Array(n); }
      var MiB = 1024 * 1024;
      return outcome(k.invoke('test_sink_small', sized(MiB)))
        .then(function (r) { return report('small-at-limit=' + r); })
        .then(function () { return outcome(k.invoke('test_sink_small', sized(MiB + 1))); })
        .then(function (r) { return report('small-past-limit=' + r); })
        .then(function () { return outcome(k.invoke('no_such_command', sized(64 * 1024 + 1))); })
        .then(function (r) { return report('unknown-large=' + r); })
        .then(function () { return outcome(k.invoke('no_such_command', sized(10))); })
        .then(function (r) { return report('unknown-small=' + r); })
        .then(function () { return outcome(k.invoke('test_sink', sized(16 * MiB))); })
        .then(function (r) { return report('default-16MiB=' + r); })
        .then(function () { return report('done'); });
    },
    quit: function () {
      return report('listening');
    },
    // Quits with events for the windows still on their way to the main loop.
    'late-event': function () {
      return report('listening').then(function () { return k.invoke('test_exit_then_event'); });
    },
    // The close button is a close request to the page, which keeps the window open here; an emit of
    // the request's name by the page is refused.
    close: function () {
      return k.listen('desktop-close-request', function (e) {
        report('close-request payload=' + JSON.stringify(e.payload) + ' visibility=' + document.visibilityState);
      })
        .then(function () { return k.emit('desktop-close-request', null); })
        .then(function () { return report('emit=resolved'); }, function (e) { return report('emit=' + e); })
        .then(function () { return report('listening'); });
    },
    storage: function () {
      var before = localStorage.getItem('kd-probe');
      localStorage.setItem('kd-probe', 'stored');
      return report('local=' + before)
        .then(function () {
          return new Promise(function (resolve) {
            var open = indexedDB.open('kd-probe-db', 1);
            open.onupgradeneeded = function () { open.result.createObjectStore('s'); };
            open.onerror = function () { resolve('error'); };
            open.onsuccess = function () {
              var db = open.result;
              var tx = db.transaction('s', 'readwrite');
              var store = tx.objectStore('s');
              var get = store.get('k');
              get.onsuccess = function () {
                var previous = get.result;
                store.put('stored', 'k');
                tx.oncomplete = function () { resolve(String(previous)); };
              };
            };
          });
        })
        .then(function (v) { return report('indexeddb=' + v); })
        .then(function () { return report('done'); });
    },
    // Round trips through the command channel: a real synchronous command against the echo
    // handler with a small JSON body, and 8 MiB raw bodies to the echo (both ways) and to a sink
    // (bench/bench_app_ipc.sh). "bench:smoke" times each once, for the benchmarks' smoke run.
    bench: function () { return roundTrips(false); },
    'bench:smoke': function () { return roundTrips(true); },
    // Top-level navigation away from our pages and window.open are refused; the page stays.
    navigate: function () {
      return report('navigating').then(function () {
        var opened = window.open('https://example.invalid/popup', '_blank');
        report('window.open=' + (opened === null ? 'null' : 'window'));
        location.href = 'https://example.invalid/elsewhere';
        setTimeout(function () {
          location.href = 'file:///etc/hostname';
          setTimeout(function () {
            report('still-here origin=' + location.origin + ' path=' + location.pathname).then(function () {
              return report('done');
            });
          }, 1000);
        }, 1000);
      });
    },
    // Account media: an image through the "cloudasset" scheme (and the same URL for a generation
    // that is not current), then audio through the loopback endpoint, seeking far into the file.
    'cloud-image': function () {
      return k.invoke('test_media_path').then(function (name) {
        return k.invoke('test_enter_account').then(function (generation) {
          function load(gen) {
            return new Promise(function (resolve) {
              var img = new Image();
              img.onload = function () { resolve('loaded ' + img.naturalWidth + 'x' + img.naturalHeight); };
              img.onerror = function () { resolve('error'); };
              img.src = 'cloudasset://localhost/' + gen + '%2F' + name;
            });
          }
          return load(generation)
            .then(function (v) { return report('image=' + v); })
            .then(function () { return load(generation - 1); })
            .then(function (v) { return report('stale=' + v); })
            .then(function () { return report('done'); });
        });
      });
    },
    // Copies of big pictures asked for, then the page reloaded while they wait: the copies nobody
    // waits for any more are not made. Then one copy still wanted is made.
    'copies-left': function () {
      function pause() { return new Promise(function (resolve) { setTimeout(resolve, 20); }); }
      function copies() { return k.invoke('test_copies'); }
      function until(test) {
        return copies().then(function (c) { return test(c) ? c : pause().then(function () { return until(test); }); });
      }
      return k.invoke('test_media_path').then(function (names) {
        var big = names.split(',');
        var small = big.pop();
        // The account workspace is entered once: the same generation before and after the reload.
        var entered = sessionStorage.getItem('kd-copies-generation');
        var generation = entered !== null ? Promise.resolve(Number(entered)) : k.invoke('test_enter_account');
        return generation.then(function (generation) {
          sessionStorage.setItem('kd-copies-generation', String(generation));
          function url(name) { return 'cloudasset://localhost/' + generation + '%2F' + name + '?rendition=256'; }
          if (sessionStorage.getItem('kd-copies-left') === null) {
            return copies().then(function (before) {
              sessionStorage.setItem('kd-copies-left', String(before.made));
              big.forEach(function (name) {
                var img = new Image();
                img.src = url(name);
                document.body.appendChild(img);
              });
              // Gone once some of them wait behind the ones being made.
              return until(function (c) { return c.waiting > 0; });
            }).then(function () {
              return report('asked=' + big.length);
            }).then(function () { location.reload(); });
          }
          var before = Number(sessionStorage.getItem('kd-copies-left'));
          return until(function (c) { return c.pending === 0; })
            .then(function (c) { return report('made-after-leaving=' + (c.made - before)); })
            .then(function () {
              return new Promise(function (resolve) {
                var img = new Image();
                img.onload = function () { resolve('loaded ' + img.naturalWidth + 'x' + img.naturalHeight); };
                img.onerror = function () { resolve('error'); };
                img.src = url(small);
              });
            })
            .then(function (v) { return report('wanted=' + v); })
            .then(copies)
            .then(function (c) { return report('made-in-all=' + (c.made - before)); })
            .then(function () { return report('done'); });
        });
      });
    },
    'cloud-audio': function () {
      return k.invoke('test_media_path').then(function (name) {
        return k.invoke('test_enter_account').then(function (generation) {
          var audio = document.createElement('audio');
          var settled = false;
          function finish(text) {
            if (settled) return;
            settled = true;
            report('media=' + text).then(function () { return report('done'); });
          }
          audio.addEventListener('loadedmetadata', function () {
            report('duration=' + audio.duration.toFixed(0)).then(function () { audio.currentTime = 700; });
          });
          audio.addEventListener('seeked', function () { finish('seeked t=' + audio.currentTime.toFixed(0)); });
          audio.addEventListener('error', function () { finish('error code=' + (audio.error && audio.error.code)); });
          audio.preload = 'auto';
          audio.src = k.mediaSrc('cloudasset://localhost/' + generation + '%2F' + name);
          document.body.appendChild(audio);
          audio.load();
        });
      });
    },
    'media-scheme': function () {
      window.__mediaVia = 'scheme';
      return scenarios.media();
    },
    media: function () {
      return k.invoke('test_media_path').then(function (path) {
        var audio = document.createElement('audio');
        var settled = false;
        function finish(text) {
          if (settled) return;
          settled = true;
          report('media=' + text).then(function () { return report('done'); });
        }
        audio.addEventListener('loadedmetadata', function () { finish('loadedmetadata duration=' + audio.duration.toFixed(2)); });
        audio.addEventListener('error', function () { finish('error code=' + (audio.error && audio.error.code)); });
        var url = k.convertFileSrc(path);
        audio.src = window.__mediaVia === 'scheme' ? url : k.mediaSrc(url);
        document.body.appendChild(audio);
        audio.load();
      });
    },
    // Clips of one long recording, more of them than the media endpoint serves at once, all loading
    // side by side as on a board; the page tells the test its media address and waits for its cue.
    'many-clips': function () {
      return k.invoke('test_media_path').then(function (path) {
        var url = k.mediaSrc(k.convertFileSrc(path));
        return report('url=' + url).then(function () { return k.invoke('test_go'); }).then(function () {
          var count = 40;
          var loaded = 0;
          var failed = 0;
          var settled = false;
          function finish(text) {
            if (settled) return;
            settled = true;
            report('clips=' + text).then(function () { return report('done'); });
          }
          function check() {
            if (loaded + failed === count) finish('loaded ' + loaded + ' failed ' + failed);
          }
          for (var i = 0; i < count; i++) {
            var audio = document.createElement('audio');
            audio.preload = 'metadata';
            audio.addEventListener('loadedmetadata', function () { loaded++; check(); });
            audio.addEventListener('error', function () { failed++; check(); });
            audio.src = url;
            document.body.appendChild(audio);
          }
        });
      });
    },
    'canvas-input': function () {
      var inputs = 0;
      window.addEventListener('kelpdawn:native-canvas-input', function (e) {
        var d = e.detail;
        inputs++;
        report('input ' + d.kind + ' ' + (d.kind === 'zoom' ? d.factor.toFixed(4) : d.dx + ',' + d.dy) +
               ' at ' + Math.round(d.x) + ',' + Math.round(d.y));
      });
      // Script evaluation and command replies travel apart: wait (bounded) for the inputs.
      function inputsReach(n) {
        return new Promise(function (resolve) {
          var end = Date.now() + 10000;
          (function poll() {
            if (inputs >= n || Date.now() > end) resolve(inputs);
            else setTimeout(poll, 20);
          })();
        });
      }
      function pinch(name, install, expected) {
        var reply;
        return k.invoke('test_pinch', { x: 120, y: 80, scales: [1.25, 1.5, 0.75], install: install })
          .then(function (r) { reply = r; return inputsReach(expected); })
          .then(function (count) {
            return report(name + ' count=' + count + ' scale=' + window.visualViewport.scale + ' zoomLevel=' +
                          reply.zoomLevel + ' source=' + reply.source);
          });
      }
      return report('flag=' + (k.canvasInput === true))
        .then(function () { return pinch('pinch', false, 3); })
        .then(function () { return pinch('pinch-again', true, 6); })
        .then(function () { return report('ready'); });
    }
  };

  // Every scenario but "unheard" quits the way the interface does: on the request, after a while,
  // desktop_exit.
  function listenForQuit() {
    k.listen('desktop-quit-request', function (e) {
      report('quit-request payload=' + JSON.stringify(e.payload)).then(function () {
        setTimeout(function () {
          report('exiting').then(function () { return k.invoke('desktop_exit'); });
        }, 1500);
      });
    });
  }

  document.addEventListener('visibilitychange', function () {
    report('visibility=' + document.visibilityState);
  });
  window.addEventListener('DOMContentLoaded', function () {
    report('loaded visibility=' + document.visibilityState)
      .then(function () { return k.invoke('test_scenario'); })
      .then(function (name) {
        if (name !== 'unheard') listenForQuit();
        return (scenarios[name] || function () { return report('unknown scenario ' + name); })();
      })
      .catch(function (e) { report(fail(e)); });
  });
})();
