#include "framework/framework.hpp"
#include "framework/page_event_queue.hpp"

namespace quorvy::framework {

// window.__QUORVY__:
//   invoke(cmd, args) -> Promise: args is a JSON value (default {}), or an
//     ArrayBuffer / typed array sent as raw bytes; resolves with the answer
//     (an ArrayBuffer for a command that answers raw bytes), rejects with the
//     error value. invoke(cmd, args, { text: true }) resolves or rejects with
//     the answer's JSON text as it came, for a page that shows answers of any
//     size without building them into objects. With { text: true, head: true }
//     an answer over 1 MiB of JSON stays in the back end: the promise settles
//     with { text, size, length, kind, kept }, `text` the answer's head (its
//     whole text when `kept` is null), `size` its length in bytes, `length`
//     in characters as the page counts them, `kind` its JSON type; `kept` names it for invoke('__copy_answer', { id: kept }), which
//     puts the whole answer, laid out, on the clipboard.
//   listen(event, cb) -> unlisten function; cb receives { event, payload };
//   a listener of "*" receives every event.
//   unlisten(event, cb) removes cb.
//   __emit(event, payload) hands one event to the listeners. The page pulls
//     its events as data, a batch at a time, and asks for the next batch only
//     once it has the last in hand: the back end paces itself by what the page
//     has taken, and at most two batches are in the page at once.
//   transformCallback(cb, once) -> id: registers cb for the back end to call
//     later (plug-in arguments such as `handler` carry the id); with once set
//     it is dropped after its first call. unregisterCallback(id) drops it.
//   __callback(id, payload) is how the back end runs one.
std::string_view bridge_script() {
    static constexpr std::string_view kSource = R"js((function () {
  'use strict';
  if (window.__QUORVY__) return;
  var channel = 'ipc://localhost/';
  var listeners = new Map();

  // The body is decoded as its chunks arrive, each in a task of its own, so
  // that a large answer never holds the page up for long at once.
  function readText(response) {
    if (!response.body || typeof TextDecoder !== 'function') return response.text();
    var reader = response.body.getReader(), decoder = new TextDecoder(), parts = [];
    function next() {
      return reader.read().then(function (chunk) {
        if (chunk.done) {
          parts.push(decoder.decode());
          return parts.join('');
        }
        parts.push(decoder.decode(chunk.value, { stream: true }));
        return next();
      });
    }
    return next();
  }

  function readAnswer(response, asText, head) {
    var type = response.headers.get('Content-Type') || '';
    if (response.ok && type.indexOf('application/octet-stream') === 0) return response.arrayBuffer();
    if (head) {
      return readText(response).then(function (text) {
        var number = function (name, fallback) {
          var n = Number(response.headers.get(name));
          return response.headers.has(name) && n >= 0 ? n : fallback;
        };
        var out = { text: text, size: number('X-Quorvy-Answer-Size', text.length),
                    length: number('X-Quorvy-Answer-Length', text.length),
                    kind: response.headers.get('X-Quorvy-Answer-Kind') || '',
                    kept: Number(response.headers.get('X-Quorvy-Answer-Kept')) || null };
        if (response.ok) return out;
        throw out;
      });
    }
    return (asText ? readText(response) : response.text()).then(function (text) {
      if (asText) {
        if (response.ok) return text;
        throw text;
      }
      var value = null;
      if (text.length) {
        try { value = JSON.parse(text); } catch (e) { value = text; }
      }
      if (response.ok) return value;
      throw value;
    });
  }

  function invoke(cmd, args, options) {
    var asText = !!(options && options.text), head = asText && !!options.head;
    var raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    var body = raw ? args : JSON.stringify(args === undefined ? {} : args);
    var headers = { 'Content-Type': raw ? 'application/octet-stream' : 'application/json' };
    if (head) headers['X-Quorvy-Answer'] = 'head';
    return fetch(channel + encodeURIComponent(String(cmd)), {
      method: 'POST',
      body: body,
      headers: headers,
    }).then(function (response) { return readAnswer(response, asText, head); });
  }

  function unlisten(event, cb) {
    var set = listeners.get(event);
    if (!set) return;
    set.delete(cb);
    if (!set.size) listeners.delete(event);
  }

  function listen(event, cb) {
    if (typeof cb !== 'function') throw new TypeError('listen needs a callback');
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(cb);
    return function () { unlisten(event, cb); };
  }

  // Listeners of "*" receive every event.
  function emit(event, payload) {
    [listeners.get(event), event === '*' ? null : listeners.get('*')].forEach(function (set) {
      if (!set) return;
      Array.from(set).forEach(function (cb) {
        try { cb({ event: event, payload: payload }); } catch (e) { console.error(e); }
      });
    });
  }

  // A new id at every load: the back end starts a new reader for it.
  var page = Array.from(crypto.getRandomValues(new Uint32Array(4)), function (n) { return n.toString(16); }).join('-');

  // The next pull goes out as soon as a batch is in hand, before its
  // listeners run: the back end fills it while the page handles this one and
  // draws, so a frame never holds the pull up.
  function pullEvents() {
    fetch(channel + 'EVENTS_PATH', { method: 'POST', body: page, headers: { 'Content-Type': 'text/plain' } })
      .then(function (response) {
        if (!response.ok) throw new Error('events: ' + response.status);
        return response.text();
      })
      .then(function (text) {
        pullEvents();
        var batch;
        try { batch = JSON.parse(text); } catch (e) { console.error(e); return; }
        for (var i = 0; i < batch.length; i++) emit(batch[i][0], batch[i][1]);
      }, function () { setTimeout(pullEvents, 500); });
  }

  var callbacks = new Map();
  // A random start keeps ids that the back end still holds from a page before
  // a reload from naming this page's callbacks.
  var nextCallback = (crypto.getRandomValues(new Uint32Array(1))[0] >>> 2) + 1;

  function transformCallback(cb, once) {
    if (typeof cb !== 'function') throw new TypeError('transformCallback needs a function');
    var id = nextCallback++;
    callbacks.set(id, { cb: cb, once: !!once });
    return id;
  }

  function unregisterCallback(id) { callbacks.delete(id); }

  function runCallback(id, payload) {
    var entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    try { entry.cb(payload); } catch (e) { console.error(e); }
  }

  Object.defineProperty(window, '__QUORVY__', {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, __emit: emit,
                           transformCallback: transformCallback, unregisterCallback: unregisterCallback,
                           __callback: runCallback }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
  pullEvents();
})();
)js";
    static const std::string script = [] {
        std::string s(kSource);
        const std::string_view mark = "EVENTS_PATH";
        s.replace(s.find(mark), mark.size(), kPageEventsPath);
        return s;
    }();
    return script;
}

}  // namespace quorvy::framework
