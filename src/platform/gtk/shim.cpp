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
      appInfo: function () { return shell('app:info'); }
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
