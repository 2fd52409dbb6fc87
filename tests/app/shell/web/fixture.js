// Fixture page of the services end-to-end test: each step uses window.__KELPDAWN__ as the
// interface would and reports what it got through the host's "test_report" command. Steps that
// open a dialog report "<name>-open" first; the test then closes the dialog.
(function () {
  var k = window.__KELPDAWN__;
  function report(text) { return k.invoke('test_report', { text: String(text) }); }
  function error(e) { return 'error:' + (typeof e === 'string' ? e : (e && e.message) || String(e)); }
  function show(v) { return v instanceof Uint8Array ? 'bytes' : JSON.stringify(v); }

  var steps = [
    function () { return k.windowState.filename().then(function (v) { return 'filename=' + v; }); },
    function () { return k.windowState.save().then(function (v) { return 'state-save=' + show(v); }); },
    function () { return k.windowState.restore().then(function (v) { return 'state-restore=' + show(v); }); },
    function () {
      return k.clipboard.writeText('e2e \u2713 "quoted"')
        .then(function () { return k.clipboard.readText(); })
        .then(function (v) { return 'clipboard=' + v; });
    },
    function () { return k.clipboard.readImage().then(function (v) { return 'image=' + show(v); }); },
    function () {
      return k.dialog.open({ filters: [{ name: 'x', extensions: ['*.png'] }] })
        .then(function (v) { return 'bad-filter=' + show(v); }, function (e) { return 'bad-filter=' + error(e); });
    },
    function () {
      return report('confirm-open').then(function () {
        return k.dialog.ask('Proceed?', { title: 'E2E question', kind: 'warning', okLabel: 'Go', cancelLabel: 'Back' });
      }).then(function (v) { return 'confirm=' + show(v); }, function (e) { return 'confirm=' + error(e); });
    },
    function () {
      return report('save-open').then(function () {
        return k.dialog.save({ title: 'E2E save', defaultPath: 'a_b_c.kdawn', filters: [{ name: 'Canvas', extensions: ['kdawn'] }] });
      }).then(function (v) { return 'save=' + show(v); }, function (e) { return 'save=' + error(e); });
    },
    function () {
      return report('message-open').then(function () { return k.dialog.message('Saved', 'E2E message'); })
        .then(function (v) { return 'message=' + show(v); }, function (e) { return 'message=' + error(e); });
    },
    function () {
      return report('alert-open').then(function () {
        alert('E2E alert');
        return 'alert=closed';
      });
    },
    function () {
      return k.invoke('shell:updater:download', { timeout: 0 })
        .then(function (v) { return 'download=' + show(v); }, function (e) { return 'download=' + error(e); });
    },
    function () {
      return k.emit('updater-download-progress', {})
        .then(function (v) { return 'spoof=' + show(v); }, function (e) { return 'spoof=' + error(e); });
    }
  ];

  function run(i) {
    if (i >= steps.length) return report('done');
    return Promise.resolve()
      .then(steps[i])
      .then(function (line) { return report(line); }, function (e) { return report('step' + i + '=' + error(e)); })
      .then(function () { return run(i + 1); });
  }
  run(0);
})();
