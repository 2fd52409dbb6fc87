// The page's view of the desktop shell: defines window.__KELPDAWN__ before any page script runs.
// One script for every host; a host only fills in its values, replacing the token __KELPDAWN_HOST__
// below with one JSON object literal (U+2028 and U+2029 escaped):
//
//   windowLabel   the label of this window ("main", "collector")
//   productName   "KelpDawn"
//   platform      "linux"
//   channel       prefix of a command's address; the command name follows, percent-encoded
//                 ("ipc://localhost/" in the desktop program, "http://127.0.0.1:<port>/ipc/" in the
//                 test host)
//   headers       headers sent with every call and event subscription ({} or the test host's token)
//   fileSrc       a file URL's prefix with "{scheme}" where the scheme goes; the path follows as one
//                 percent-encoded component ("{scheme}://localhost/")
//   mediaBase     prefix under which <video> and <audio> load "asset" and "cloudasset" URLs ("" for
//                 none: media use the file URL as it is)
//   events        {"kind": "evaluate"}: the host calls __KELPDAWN_INTERNAL__.dispatch(event, payload)
//                 in the page; {"kind": "stream", "url": U}: the page reads the events from an event
//                 stream at U (text/event-stream; each data line {"event", "payload"})
//   cloudWebUrl   the web address of the cloud service
//   releasePageUrl  the maker's release page (its download page)
//   supportEmail  the maker's support e-mail address
//   canvasInput   true where the shell turns trackpad gestures of the window into the DOM event
//                 "kelpdawn:native-canvas-input"
//
// window.__KELPDAWN__ (frozen; its presence is the flag that the page runs inside the desktop shell)
//   desktop: true; platform; productName; windowLabel; cloudWebUrl; releasePageUrl; supportEmail;
//   canvasInput
//   invoke(name, args?, options?) -> Promise
//       Calls a native command (or a shell service "shell:<family>:<operation>").
//       args: a plain object, sent as JSON; or a Uint8Array / ArrayBuffer / DataView, sent as the
//             raw body. options.headers: {name: value} sent with the call (e.g. "x-name").
//       Resolves with the JSON reply, or a Uint8Array for a raw byte reply; rejects with the
//       command's error text (a string).
//   listen(event, handler) -> Promise<unlisten: () => void>
//       handler({event, payload}) for each event sent to this window: the shell's own events
//       ("desktop-quit-request", "desktop-close-request", ...) and events other windows emit.
//       "desktop-close-request" (window "main" only) is the window's close button: the window stays
//       open and the page decides (the guarded close, then window.hide()). With no listener for it
//       the shell hides the window.
//   once(event, handler) -> Promise<unlisten>
//   emit(event, payload?) -> Promise        to every window (the shell's own event names are refused)
//   emitTo(label, event, payload?) -> Promise   to one window
//   convertFileSrc(path, scheme = "asset") -> the URL of a file for that scheme ("asset",
//       "cloudasset"), the path percent-encoded as one component (every "/" becomes "%2F")
//   mediaSrc(url) -> the address a <video> or <audio> element loads a file URL from (WebKitGTK media
//       do not load from custom schemes; the desktop program serves the same files from a loopback
//       HTTP endpoint with a per-process token). Other URLs come back unchanged.
//   renditionSrc(url, side, height?) -> the address of a picture's file URL ("asset" or "cloudasset")
//       as a copy reduced to fit side × side pixels (the query "rendition=<side>"), or with a height,
//       to cover side × height pixels (the query "rendition=<side>x<height>"); each 64 to 4096: the
//       shell serves larger pictures reduced, smaller ones and animations as they are. Other URLs
//       come back unchanged.
//   openUrl(url) -> Promise                 http, https, mailto and tel only (main window)
//   window: {minimize(), hide(), close(), toggleMaximize(), setTitle(title), setAlwaysOnTop(onTop),
//       setTooltips(shown), startDragging()}  (main window; startDragging in every window)
//   menu: {setAppLabels({title, about, quit, language})}  the application menu's texts (main
//                             window) and the interface's language, which the native texts speak
//   restart() -> Promise                    restarts the program (main window)
//   appInfo() -> Promise<{name, version, identifier}>
//   dialog (main window; each promise settles when the user closes the dialog):
//     open({title?, defaultPath?, directory?, multiple?, filters?: [{name, extensions}]})
//         -> Promise<null | path | [path]>
//     save({title?, defaultPath?, filters?, extension?, replace?: {message, okLabel?, cancelLabel?}})
//         -> Promise<null | path>; with extension, a chosen name without "." + extension gets it,
//         and when that names an existing file the shell asks replace.message ("{name}" is the
//         file name) first: a refusal answers null
//     message(text, {title?, kind?: "info" | "warning" | "error", okLabel?} | title) -> Promise
//     confirm(text, {title?, kind?, okLabel?, cancelLabel?} | title) -> Promise<boolean>; ask: the same
//   clipboard (main window): readText() -> Promise<text | null>; writeText(text) -> Promise;
//     readImage() -> Promise<null | {width, height, rgba: Uint8Array}>
//   updater (main window): check({timeout?}) -> Promise<null | update>, where update is
//     {version, currentVersion, notes, date, rawJson, download(onProgress?, {timeout?}), install(),
//     close()}; onProgress gets {event: "Started", data: {contentLength}}, {event: "Progress",
//     data: {chunkLength}} and {event: "Finished"}; a successful download() resolves only after
//     its "Finished" has reached onProgress. After install the page calls restart().
//   windowState (main window): filename(), save(), restore(label?, flags?)
//
// Plain ES2017 without modules: it runs as a user script of the web view, as an init script of a
// browser under test, and in Node (evaluated with a `window` object of its own).
(function (HOST) {
  'use strict';
  if (window.__KELPDAWN__) return;
  var CLOSE_REQUEST = 'desktop-close-request';
  var listeners = new Map();
  var nextId = 1;

  function isBytes(v) {
    return v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  }

  function withHostHeaders(headers) {
    var base = HOST.headers || {};
    Object.keys(base).forEach(function (k) { headers[k] = String(base[k]); });
    return headers;
  }

  function invoke(name, args, options) {
    var headers = {};
    var extra = (options && options.headers) || {};
    Object.keys(extra).forEach(function (k) { headers[k] = String(extra[k]); });
    withHostHeaders(headers);
    var body;
    if (isBytes(args)) {
      body = args;
      headers['Content-Type'] = 'application/octet-stream';
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      headers['Content-Type'] = 'application/json';
    }
    return fetch(HOST.channel + encodeURIComponent(name), {
      method: 'POST',
      headers: headers,
      body: body,
      cache: 'no-store'
    }).then(function (response) {
      var type = response.headers.get('content-type') || '';
      if (!response.ok) {
        return response.text().then(function (text) {
          var message = text;
          try { message = JSON.parse(text); } catch (e) {}
          throw message;
        });
      }
      if (type.indexOf('application/json') === 0) return response.json();
      return response.arrayBuffer().then(function (b) { return new Uint8Array(b); });
    });
  }

  function listen(event, handler) {
    var id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return Promise.resolve(function () {
      var set = listeners.get(event);
      if (set) set.delete(id);
    });
  }

  function once(event, handler) {
    var unlisten = null;
    var p = listen(event, function (e) {
      if (unlisten) unlisten();
      handler(e);
    });
    return p.then(function (u) { unlisten = u; return u; });
  }

  // Calls every handler of the event; returns how many there were.
  function dispatch(event, payload) {
    var set = listeners.get(event);
    var handlers = set ? Array.from(set.values()) : [];
    handlers.forEach(function (handler) {
      try { handler({ event: event, payload: payload }); } catch (e) { setTimeout(function () { throw e; }); }
    });
    return handlers.length;
  }

  function shell(service, args) { return invoke('shell:' + service, args || {}); }

  // Events read from the host's event stream. The stream resumes after the last event seen; the
  // host keeps what the page has not read yet.
  function readEventStream(url) {
    var lastId = null;
    var delay = 50;
    function deliver(block) {
      var data = [];
      block.split('\n').forEach(function (line) {
        if (line.indexOf('id:') === 0) lastId = line.slice(3).trim();
        else if (line.indexOf('data:') === 0) data.push(line.slice(5).replace(/^ /, ''));
      });
      if (data.length === 0) return;
      var message = JSON.parse(data.join('\n'));
      var count = dispatch(message.event, message.payload);
      // The close button with no page listening: the window hides, as the desktop shell does.
      if (message.event === CLOSE_REQUEST && count === 0) shell('window:hide').catch(function () {});
    }
    function connect() {
      var headers = withHostHeaders({});
      if (lastId !== null) headers['Last-Event-ID'] = lastId;
      fetch(url, { headers: headers, cache: 'no-store' }).then(function (response) {
        if (response.status === 403) return 'refused';
        if (!response.ok || !response.body) throw new Error('event stream ' + response.status);
        delay = 50;
        var reader = response.body.getReader();
        var decoder = new TextDecoder();
        var buffer = '';
        function pump() {
          return reader.read().then(function (chunk) {
            if (chunk.done) throw new Error('event stream ended');
            buffer += decoder.decode(chunk.value, { stream: true }).replace(/\r\n/g, '\n');
            var end;
            while ((end = buffer.indexOf('\n\n')) >= 0) {
              var block = buffer.slice(0, end);
              buffer = buffer.slice(end + 2);
              deliver(block);
            }
            return pump();
          });
        }
        return pump();
      }).then(function (outcome) {
        if (outcome !== 'refused') setTimeout(connect, delay);
      }, function () {
        setTimeout(connect, delay);
        delay = Math.min(delay * 2, 2000);
      });
    }
    connect();
  }

  function messageArgs(message, options) {
    var o = typeof options === 'string' ? { title: options } : (options || {});
    var args = { message: String(message) };
    ['title', 'kind', 'okLabel', 'cancelLabel'].forEach(function (k) { if (o[k] !== undefined) args[k] = o[k]; });
    return args;
  }

  function timeoutArgs(options) {
    return options && options.timeout !== undefined ? { timeout: options.timeout } : {};
  }

  // The progress events of a download travel apart from its reply and may reach the page after
  // it. A successful download ends with the event "Finished": the promise settles once both the
  // reply and that event are in, so every progress event reaches onProgress first. Should the
  // final event never come, the download counts as done FINAL_EVENT_WAIT_MS after the reply. A
  // failed download has no final event: listening stops with the failure, and events still on
  // their way are dropped.
  var PROGRESS_EVENT = 'updater-download-progress';
  var FINAL_EVENT_WAIT_MS = 10000;

  function download(onProgress, options) {
    return new Promise(function (resolve, reject) {
      var stop = null;
      var settled = false;
      var finished = false;
      var reply;
      var replied = false;
      var wait = null;
      function end() {
        settled = true;
        if (stop) stop();
        stop = null;
        if (wait !== null) clearTimeout(wait);
        wait = null;
      }
      function succeed() {
        if (settled) return;
        end();
        resolve(reply);
      }
      function failWith(error) {
        if (settled) return;
        end();
        reject(error);
      }
      listen(PROGRESS_EVENT, function (e) {
        if (settled) return;
        var last = !!e.payload && e.payload.event === 'Finished';
        try {
          if (onProgress) onProgress(e.payload);
        } finally {
          if (last) {
            finished = true;
            if (replied) succeed();
          }
        }
      }).then(function (u) {
        stop = u;
        return shell('updater:download', timeoutArgs(options));
      }).then(function (r) {
        reply = r;
        replied = true;
        if (finished) succeed();
        else if (!settled) wait = setTimeout(succeed, FINAL_EVENT_WAIT_MS);
      }, failWith);
    });
  }

  function update(info) {
    var closed = false;
    function live(op) {
      return closed ? Promise.reject('The update was closed') : op();
    }
    return Object.freeze({
      version: info.version,
      currentVersion: info.currentVersion,
      notes: info.notes,
      date: info.date,
      rawJson: info.rawJson,
      download: function (onProgress, options) {
        return live(function () { return download(onProgress, options); });
      },
      install: function () { return live(function () { return shell('updater:install'); }); },
      close: function () { closed = true; return Promise.resolve(); }
    });
  }

  function fileSrc(path, scheme) {
    return String(HOST.fileSrc).split('{scheme}').join(scheme || 'asset') + encodeURIComponent(path);
  }

  Object.defineProperty(window, '__KELPDAWN_INTERNAL__', {
    value: Object.freeze({ dispatch: dispatch }),
    writable: false, configurable: false, enumerable: false
  });

  Object.defineProperty(window, '__KELPDAWN__', {
    value: Object.freeze({
      desktop: true,
      platform: HOST.platform,
      productName: HOST.productName,
      windowLabel: HOST.windowLabel,
      cloudWebUrl: HOST.cloudWebUrl,
      releasePageUrl: HOST.releasePageUrl,
      supportEmail: HOST.supportEmail,
      canvasInput: HOST.canvasInput === true,
      invoke: invoke,
      listen: listen,
      once: once,
      emit: function (event, payload) { return shell('event:emit', { event: event, payload: payload === undefined ? null : payload }); },
      emitTo: function (target, event, payload) { return shell('event:emit_to', { target: target, event: event, payload: payload === undefined ? null : payload }); },
      convertFileSrc: fileSrc,
      mediaSrc: function (url) {
        if (!HOST.mediaBase) return url;
        var m = /^(asset|cloudasset):\/\/localhost\/(.*)$/.exec(String(url));
        return m ? HOST.mediaBase + m[1] + '/' + m[2] : url;
      },
      renditionSrc: function (url, side, height) {
        var text = String(url);
        var ours = text.indexOf(fileSrc('', 'asset')) === 0 || text.indexOf(fileSrc('', 'cloudasset')) === 0;
        var size = String(side) + (height === undefined ? '' : 'x' + height);
        return ours && text.indexOf('?') < 0 ? text + '?rendition=' + size : url;
      },
      openUrl: function (url) { return shell('opener:open_url', { url: url }); },
      window: Object.freeze({
        minimize: function () { return shell('window:minimize'); },
        hide: function () { return shell('window:hide'); },
        close: function () { return shell('window:close'); },
        toggleMaximize: function () { return shell('window:toggle_maximize'); },
        setTitle: function (title) { return shell('window:set_title', { title: title }); },
        setAlwaysOnTop: function (onTop) { return shell('window:set_always_on_top', { alwaysOnTop: onTop === true }); },
        setTooltips: function (shown) { return shell('window:set_tooltips', { shown: shown === true }); },
        startDragging: function () { return shell('window:start_dragging'); }
      }),
      menu: Object.freeze({
        setAppLabels: function (labels) {
          var args = { title: String(labels.title), about: String(labels.about), quit: String(labels.quit) };
          if (labels.language !== undefined && labels.language !== null) args.language = String(labels.language);
          return shell('menu:set_app_labels', args);
        }
      }),
      restart: function () { return shell('process:restart'); },
      appInfo: function () { return shell('app:info'); },
      dialog: Object.freeze({
        open: function (options) { return shell('dialog:open', options); },
        save: function (options) { return shell('dialog:save', options); },
        message: function (message, options) { return shell('dialog:message', messageArgs(message, options)); },
        confirm: function (message, options) { return shell('dialog:confirm', messageArgs(message, options)); },
        ask: function (message, options) { return shell('dialog:confirm', messageArgs(message, options)); }
      }),
      clipboard: Object.freeze({
        readText: function () { return shell('clipboard:read_text'); },
        writeText: function (text) { return shell('clipboard:write_text', { text: String(text) }); },
        readImage: function () {
          return shell('clipboard:read_image').then(function (r) {
            if (!(r instanceof Uint8Array) || r.byteLength < 8) return null;
            var view = new DataView(r.buffer, r.byteOffset, r.byteLength);
            return { width: view.getUint32(0), height: view.getUint32(4), rgba: r.subarray(8) };
          });
        }
      }),
      updater: Object.freeze({
        check: function (options) {
          return shell('updater:check', timeoutArgs(options)).then(function (info) { return info ? update(info) : null; });
        }
      }),
      windowState: Object.freeze({
        filename: function () { return shell('window_state:filename'); },
        save: function () { return shell('window_state:save'); },
        restore: function (label, flags) {
          var args = {};
          if (label !== undefined && label !== null) args.label = label;
          if (flags !== undefined && flags !== null) args.flags = flags;
          return shell('window_state:restore', args);
        }
      })
    }),
    writable: false, configurable: false, enumerable: false
  });

  if (HOST.events && HOST.events.kind === 'stream') readEventStream(HOST.events.url);
})(__KELPDAWN_HOST__);
