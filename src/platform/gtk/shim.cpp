#include "platform/gtk/shim.hpp"

#include "core/json.hpp"

namespace kd::platform::gtk {

namespace {

// The page's view of the desktop shell. Runs before any page script.
//
// window.__KELPDAWN__ (frozen; its presence is the flag that the page runs inside the desktop shell)
//   desktop: true
//   platform: "linux"
//   windowLabel: the label of this window ("main", "collector")
//   invoke(name, args?, options?) -> Promise
//       Calls a native command (or a shell service "shell:<family>:<operation>").
//       args: a plain object, sent as JSON; or a Uint8Array / ArrayBuffer / DataView, sent as the
//             raw body. options.headers: {name: value} sent with the call (e.g. "x-name").
//       Resolves with the JSON reply, or a Uint8Array for a raw byte reply; rejects with the
//       command's error text (a string).
//   listen(event, handler) -> Promise<unlisten: () => void>
//       handler({event, payload}) for each event sent to this window (native events such as
//       "desktop-quit-request", or events other windows emit).
//   once(event, handler) -> Promise<unlisten>
//   emit(event, payload?) -> Promise        to every window (native event names are refused)
//   emitTo(label, event, payload?) -> Promise   to one window
//   convertFileSrc(path, scheme = "asset") -> "<scheme>://localhost/" + encodeURIComponent(path)
//   mediaSrc(url) -> the address a <video> or <audio> element loads an "asset://" or "cloudasset://"
//       URL from (WebKitGTK media do not load from custom schemes; the shell serves the same files
//       from a loopback HTTP endpoint with a per-process token). Other URLs come back unchanged.
//   openUrl(url) -> Promise                 http, https, mailto and tel only (main window)
//   window: {minimize(), hide(), close(), toggleMaximize(), setTitle(title)}  (main window)
//   restart() -> Promise                    restarts the program (main window)
//   appInfo() -> Promise<{name, version, identifier}>
//   dialog (main window; each promise settles when the user closes the dialog):
//     open({title?, defaultPath?, directory?, multiple?, filters?: [{name, extensions}]})
//         -> Promise<null | path | [path]>
//     save({title?, defaultPath?, filters?}) -> Promise<null | path>
//     message(text, {title?, kind?: "info" | "warning" | "error", okLabel?} | title) -> Promise
//     confirm(text, {title?, kind?, okLabel?, cancelLabel?} | title) -> Promise<boolean>; ask: the same
//   clipboard (main window): readText() -> Promise<text | null>; writeText(text) -> Promise;
//     readImage() -> Promise<null | {width, height, rgba: Uint8Array}>
//   updater (main window): check({timeout?}) -> Promise<null | update>, where update is
//     {version, currentVersion, notes, date, rawJson, download(onProgress?, {timeout?}), install(),
//     close()}; onProgress gets {event: "Started", data: {contentLength}}, {event: "Progress",
//     data: {chunkLength}} and {event: "Finished"}. After install the page calls restart().
//   windowState (main window): filename(), save(), restore(label?, flags?)
//
// The shell delivers events by calling window.__KELPDAWN_INTERNAL__.dispatch(event, payload)
// with both as JSON literals.
constexpr std::string_view kShim = R"JS(
(function () {
  'use strict';
  if (window.__KELPDAWN__) return;
  var LABEL = __LABEL__;
  var MEDIA_BASE = __MEDIA__;
  var listeners = new Map();
  var nextId = 1;

  function isBytes(v) {
    return v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  }

  function invoke(name, args, options) {
    var headers = {};
    var extra = (options && options.headers) || {};
    Object.keys(extra).forEach(function (k) { headers[k] = String(extra[k]); });
    var body;
    if (isBytes(args)) {
      body = args;
      headers['Content-Type'] = 'application/octet-stream';
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      headers['Content-Type'] = 'application/json';
    }
    return fetch('ipc://localhost/' + encodeURIComponent(name), {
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

  function dispatch(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set.values()).forEach(function (handler) {
      try { handler({ event: event, payload: payload }); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }

  function shell(service, args) { return invoke('shell:' + service, args || {}); }

  function messageArgs(message, options) {
    var o = typeof options === 'string' ? { title: options } : (options || {});
    var args = { message: String(message) };
    ['title', 'kind', 'okLabel', 'cancelLabel'].forEach(function (k) { if (o[k] !== undefined) args[k] = o[k]; });
    return args;
  }

  function timeoutArgs(options) {
    return options && options.timeout !== undefined ? { timeout: options.timeout } : {};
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
        return live(function () {
          var stop = null;
          var end = function () { if (stop) setTimeout(stop, 0); };
          return listen('updater-download-progress', function (e) { if (onProgress) onProgress(e.payload); })
            .then(function (u) { stop = u; return shell('updater:download', timeoutArgs(options)); })
            .then(function (r) { end(); return r; }, function (error) { end(); throw error; });
        });
      },
      install: function () { return live(function () { return shell('updater:install'); }); },
      close: function () { closed = true; return Promise.resolve(); }
    });
  }

  Object.defineProperty(window, '__KELPDAWN_INTERNAL__', {
    value: Object.freeze({ dispatch: dispatch }),
    writable: false, configurable: false, enumerable: false
  });

  Object.defineProperty(window, '__KELPDAWN__', {
    value: Object.freeze({
      desktop: true,
      platform: 'linux',
      productName: __PRODUCT__,
      windowLabel: LABEL,
      invoke: invoke,
      listen: listen,
      once: once,
      emit: function (event, payload) { return shell('event:emit', { event: event, payload: payload === undefined ? null : payload }); },
      emitTo: function (target, event, payload) { return shell('event:emit_to', { target: target, event: event, payload: payload === undefined ? null : payload }); },
      convertFileSrc: function (path, scheme) { return (scheme || 'asset') + '://localhost/' + encodeURIComponent(path); },
      mediaSrc: function (url) {
        var m = /^(asset|cloudasset):\/\/localhost\/(.*)$/.exec(String(url));
        return m && MEDIA_BASE ? MEDIA_BASE + m[1] + '/' + m[2] : url;
      },
      openUrl: function (url) { return shell('opener:open_url', { url: url }); },
      window: Object.freeze({
        minimize: function () { return shell('window:minimize'); },
        hide: function () { return shell('window:hide'); },
        close: function () { return shell('window:close'); },
        toggleMaximize: function () { return shell('window:toggle_maximize'); },
        setTitle: function (title) { return shell('window:set_title', { title: title }); }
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
})();
)JS";

void replace(std::string& s, std::string_view what, std::string_view with) {
  auto pos = s.find(what);
  if (pos != std::string::npos) s.replace(pos, what.size(), with);
}

}  // namespace

std::string shim_script(std::string_view window_label, std::string_view product_name, std::string_view media_base) {
  std::string script(kShim);
  std::string label;
  json::write_string(window_label, label);
  std::string product;
  json::write_string(product_name, product);
  replace(script, "__LABEL__", label);
  replace(script, "__PRODUCT__", product);
  std::string media;
  json::write_string(media_base, media);
  replace(script, "__MEDIA__", media);
  return script;
}

}  // namespace kd::platform::gtk
