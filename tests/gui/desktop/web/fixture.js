// Fixture page of the desktop-integration GUI tests, loaded in the main window and in the
// collector. It reports through the host's "test_report" command; the scenario comes from
// "test_scenario".
(function () {
  var k = window.__KELPDAWN__;
  var label = k.windowLabel;
  function report(text) { return k.invoke('test_report', { text: String(text) }); }
  function outcome(p) {
    return p.then(function (v) { return JSON.stringify(v); }, function (e) { return 'error:' + e; });
  }

  var main = {
    // Every "desktop-open-canvas" takes the waiting canvas id, once.
    deeplink: function () {
      k.listen('desktop-open-canvas', function (e) {
        outcome(k.invoke('desktop_take_open_canvas'))
          .then(function (id) { return report('open-canvas payload=' + JSON.stringify(e.payload) + ' id=' + id); })
          .then(function () { return outcome(k.invoke('desktop_take_open_canvas')); })
          .then(function (again) { return report('again=' + again); });
      });
      return report('listening');
    },
    collector: function () {
      var hover = null;
      k.listen('collector-action', function (e) { report('collector-action=' + JSON.stringify(e.payload)); });
      k.listen('collector-hover', function (e) {
        if (e.payload !== hover) { hover = e.payload; report('hover=' + JSON.stringify(e.payload)); }
      });
      return report('listening')
        .then(function () { return outcome(k.invoke('desktop_collector', { enabled: true, canvasName: 'Board' })); })
        .then(function (r) { return report('collector=' + r); });
    },
    // Pinned from the start; a right click unpins; a left press starts a window drag.
    'window-modes': function () {
      document.addEventListener('contextmenu', function (e) {
        e.preventDefault();
        outcome(k.invoke('shell:window:set_always_on_top', { alwaysOnTop: false }))
          .then(function (r) { return report('unpinned=' + r); });
      });
      document.addEventListener('mousedown', function (e) {
        if (e.button !== 0) return;
        outcome(k.invoke('shell:window:start_dragging')).then(function (r) { return report('dragging=' + r); });
      });
      return outcome(k.invoke('shell:window:set_always_on_top', { alwaysOnTop: true }))
        .then(function (r) { return report('pinned=' + r); });
    },
    // Immersive and dark at once; back to the standard frame on the first quit request. The window
    // offers its resize band only while it is active: the page reports when it has the focus.
    present: function () {
      var requests = 0;
      var focused = false;
      function focus() {
        if (focused || !document.hasFocus()) return;
        focused = true;
        report('focused');
      }
      window.addEventListener('focus', focus);
      k.listen('desktop-quit-request', function () {
        requests += 1;
        if (requests === 1) {
          outcome(k.invoke('set_mac_window_presentation', { immersive: false, dark: null }))
            .then(function (r) { return report('standard=' + r); });
        } else {
          report('exiting').then(function () { return k.invoke('desktop_exit'); });
        }
      });
      return outcome(k.invoke('set_mac_window_presentation', { immersive: true, dark: true }))
        .then(function (r) { return report('immersive=' + r); })
        .then(function () { return report('listening'); })
        .then(focus);
    }
  };

  var collector = {
    collector: function () {
      k.listen('collector-canvas', function (e) { report('canvas=' + JSON.stringify(e.payload)); });
      k.listen('collector-native-move', function (e) { report('native-move=' + JSON.stringify(e.payload)); });
      document.addEventListener('mousedown', function (e) { if (e.button === 0) report('mousedown'); });
      document.addEventListener('contextmenu', function (e) {
        e.preventDefault();
        outcome(k.invoke('desktop_collector_menu',
          { openLabel: 'Open', settingsLabel: 'Settings', hideLabel: 'Hide', quitLabel: 'Quit' }))
          .then(function (r) { return report('menu=' + r); });
      });
      return outcome(k.invoke('desktop_take_open_canvas'))
        .then(function (r) { return report('take=' + r); })
        .then(function () { return outcome(k.invoke('desktop_autostart', {})); })
        .then(function (r) { return report('autostart=' + r); })
        .then(function () { return outcome(k.invoke('desktop_collector_canvas')); })
        .then(function (r) { return report('name=' + r); })
        .then(function () { return report('loaded'); });
    }
  };

  if (label === 'main') {
    k.listen('desktop-quit-request', function () {
      if (window.__keepOnQuit) return;
      report('exiting').then(function () { return k.invoke('desktop_exit'); });
    });
    document.addEventListener('visibilitychange', function () { report('visibility=' + document.visibilityState); });
  }
  window.addEventListener('DOMContentLoaded', function () {
    k.invoke('test_scenario').then(function (name) {
      if (label === 'main' && name === 'present') window.__keepOnQuit = true;
      var table = label === 'main' ? main : collector;
      var run = table[name];
      return run ? run() : report('no scenario ' + name);
    }).catch(function (e) { report('error:' + e); });
  });
})();
