#include "browser/page_scripts.hpp"

#include "common/json.hpp"

namespace quorvy::browser::page_scripts {

std::string_view new_tab_links() {
    return R"JS((function () {
  if (window.__quorvyNewTabLinks) return;
  window.__quorvyNewTabLinks = true;
  function onClick(e) {
    try {
      if (e.defaultPrevented) return;
      var t = e.target;
      if (t && t.nodeType !== 1) t = t.parentElement;
      var a = t && t.closest ? t.closest('a[href]') : null;
      if (!a) return;
      var href = a.href;
      if (typeof href !== 'string' || !/^https?:/i.test(href)) return;
      var blank = String(a.getAttribute('target') || '').toLowerCase() === '_blank';
      var middle = e.type === 'auxclick' && e.button === 1;
      var held = e.type === 'click' && (e.ctrlKey || e.metaKey);
      if (!blank && !middle && !held) return;
      e.preventDefault();
      window.open(href, '_blank');
    } catch (_) {}
  }
  document.addEventListener('click', onClick, true);
  document.addEventListener('auxclick', onClick, true);
})();)JS";
}

std::string_view scrollbars() {
    return R"JS((function () {
  if (window.__quorvyScrollbars) return;
  window.__quorvyScrollbars = true;
  var css =
    ':where(*)::-webkit-scrollbar{width:10px;height:10px;background:transparent}' +
    ':where(*)::-webkit-scrollbar-track,:where(*)::-webkit-scrollbar-corner{background:transparent}' +
    ':where(*)::-webkit-scrollbar-thumb{background-color:rgba(130,130,142,.55);border:3px solid transparent;' +
    'border-radius:999px;background-clip:content-box;min-height:24px}' +
    ':where(*)::-webkit-scrollbar-thumb:hover,:where(*)::-webkit-scrollbar-thumb:active' +
    '{background-color:rgba(130,130,142,.85)}' +
    ':where(*)::-webkit-scrollbar-button{display:none;width:0;height:0}';
  function add() {
    try {
      var parent = document.head || document.documentElement;
      if (!parent) return false;
      var style = document.createElement('style');
      style.setAttribute('data-quorvy', 'scrollbars');
      style.textContent = css;
      parent.insertBefore(style, parent.firstChild);
    } catch (_) {}
    return true;
  }
  try {
    if (!add()) document.addEventListener('DOMContentLoaded', add, { once: true });
  } catch (_) {}
})();)JS";
}

std::string_view agent_lockdown() {
    return R"JS((function () {
  var MSG = 'Not available in an agent browser.';
  function lock(w) {
    try {
      if (!w || w.__quorvyAgentLocked) return w;
      Object.defineProperty(w, '__quorvyAgentLocked', { value: true, enumerable: false, writable: false, configurable: false });
    } catch (_) { return w; }
    function fix(obj, name, value) {
      try { Object.defineProperty(obj, name, { value: value, writable: false, configurable: false, enumerable: false }); } catch (_) {}
    }
    function refused() {
      return function () { return w.Promise.reject(new w.DOMException(MSG, 'NotAllowedError')); };
    }
    function proto(name) {
      try { var c = w[name]; return c ? c.prototype : null; } catch (_) { return null; }
    }
    var p;
    if ((p = proto('CredentialsContainer'))) { fix(p, 'get', refused()); fix(p, 'create', refused()); }
    if ((p = proto('MediaDevices'))) { fix(p, 'getUserMedia', refused()); fix(p, 'getDisplayMedia', refused()); }
    if ((p = proto('Clipboard'))) { fix(p, 'read', refused()); fix(p, 'readText', refused()); }
    if ((p = proto('ServiceWorkerRegistration'))) fix(p, 'showNotification', refused());
    if ((p = proto('Geolocation'))) {
      var denied = function (ok, fail) {
        if (typeof fail === 'function')
          w.setTimeout(function () { try { fail({ code: 1, message: MSG, PERMISSION_DENIED: 1 }); } catch (_) {} }, 0);
        return 0;
      };
      fix(p, 'getCurrentPosition', denied);
      fix(p, 'watchPosition', denied);
    }
    try {
      var engine = w.Notification;
      var N = function Notification() { throw new w.TypeError('Notifications are not available in an agent browser.'); };
      if (engine && engine.prototype) N.prototype = engine.prototype;
      fix(N, 'requestPermission', function () { return w.Promise.resolve('denied'); });
      Object.defineProperty(N, 'permission', { get: function () { return 'denied'; }, enumerable: true, configurable: false });
      fix(w, 'Notification', N);
    } catch (_) {}
    try {
      var frames = w.HTMLIFrameElement && w.HTMLIFrameElement.prototype;
      var win = frames && Object.getOwnPropertyDescriptor(frames, 'contentWindow');
      var doc = frames && Object.getOwnPropertyDescriptor(frames, 'contentDocument');
      if (win && win.get)
        Object.defineProperty(frames, 'contentWindow', {
          get: function () { return lock(win.get.call(this)); }, enumerable: win.enumerable, configurable: false });
      if (doc && doc.get)
        Object.defineProperty(frames, 'contentDocument', {
          get: function () {
            var d = doc.get.call(this);
            try { if (d) lock(d.defaultView); } catch (_) {}
            return d;
          }, enumerable: doc.enumerable, configurable: false });
    } catch (_) {}
    try {
      var open = w.open;
      if (typeof open === 'function') fix(w, 'open', function () { return lock(open.apply(this, arguments)); });
    } catch (_) {}
    return w;
  }
  lock(window);
})();)JS";
}

std::string_view headless_dialogs() {
    return R"JS((function () {
  if (window.__quorvyHeadless) return;
  window.__quorvyHeadless = true;
  try {
    window.alert = function () {};
    window.confirm = function () { return false; };
    window.prompt = function () { return null; };
  } catch (_) {}
})();)JS";
}

std::string_view icon_finder() {
    return R"JS((function () {
  try {
    var links = Array.prototype.slice.call(document.querySelectorAll('link[rel]')).filter(function (l) {
      var rel = String(l.getAttribute('rel') || '').toLowerCase();
      var words = rel.split(/\s+/);
      return words.indexOf('icon') >= 0 || words.indexOf('apple-touch-icon') >= 0 || rel === 'shortcut icon';
    });
    function best(list) {
      var rest = list.filter(function (l) { return !/apple/i.test(l.getAttribute('rel') || ''); });
      var svg = rest.filter(function (l) {
        return /svg/i.test(l.getAttribute('type') || '') || /\.svg(\?.*)?$/i.test(l.href || '');
      })[0];
      var pick = svg || rest[0] || list[0];
      return pick ? String(pick.href || '') : '';
    }
    function scheme(l, name) {
      return new RegExp('prefers-color-scheme:\\s*' + name, 'i').test(l.getAttribute('media') || '');
    }
    var light = best(links.filter(function (l) { return !scheme(l, 'dark'); }));
    if (!light) light = location.origin + '/favicon.ico';
    var dark = best(links.filter(function (l) { return scheme(l, 'dark') && !scheme(l, 'light'); }));
    return light + ' ' + dark;
  } catch (_) {
    return '';
  }
})())JS";
}

std::string find_script(std::string_view text, bool backwards) {
    if (text.empty()) return "window.getSelection && window.getSelection().removeAllRanges()";
    std::string literal;
    try {
        literal = common::json::Json(std::string(text)).dump();
    } catch (...) {
        literal = "\"\"";  // text that is not UTF-8
    }
    return "window.find(" + literal + ", false, " + (backwards ? "true" : "false") + ", true, false, false, false)";
}

}  // namespace quorvy::browser::page_scripts
