// The page snapshot script: the page's address, title and visible text, and
// its visible interactive elements with their refs. It keeps the refs, their
// records and `window.__quorvyFind` in the top window of the page.
#include "mcp_browser/browser_tools_page.hpp"
#include "mcp_browser/browser_docs_script.hpp"

namespace quorvy::mcp::browser_tools {
namespace {

// Joined around kDocsFunctionJs, which supplies the docs() used here. Each ref is an attribute on
// its element plus a record of its signature, its position i among elements with that signature,
// and their number n, counted before elemLimit applies. If a page redraw drops the attribute,
// __quorvyFind searches by signature: a single match is taken, and several are resolved by
// position only while their number is still n. With i 1 and n 3, three matching buttons give the
// second; two give ambiguous. The counter lives on the window, so a later snapshot continues the
// numbering and keeps existing refs.
constexpr auto kScriptText = join_script(R"JS((function (textLimit, elemLimit) {
  var W = window;
  var EDITORS = '.CodeMirror,.cm-editor,.ace_editor,.monaco-editor';
  var SEL = 'a[href],button,input:not([type="hidden" i]),select,textarea,summary,' +
    ['button', 'link', 'checkbox', 'tab', 'menuitem', 'menuitemcheckbox', 'menuitemradio', 'combobox', 'listbox',
     'option', 'radio', 'switch'].map(function (r) { return '[role="' + r + '"]'; }).join(',') +
    ',[contenteditable="true"],' + EDITORS;
  // Never leaves half of a surrogate pair at the end of a cut.
  function cut(s, n) {
    var c = s.slice(0, n), last = c.charCodeAt(c.length - 1);
    return last >= 0xD800 && last <= 0xDBFF ? c.slice(0, -1) : c;
  }
  function clip(s, n) {
    s = String(s == null ? '' : s).replace(/\s+/g, ' ').trim();
    return s.length > n ? cut(s, n) + '\u2026' : s;
  })JS", kDocsFunctionJs, R"JS(
  function visible(e) {
    var r = e.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0)) return false;
    var v = e.ownerDocument.defaultView || W;
    return v.getComputedStyle(e).visibility !== 'hidden';
  }
  function inEditor(e) { return !!(e.parentElement && e.parentElement.closest(EDITORS)); }
  function candidates(ds) {
    var out = [];
    ds.forEach(function (d) {
      var list = d.querySelectorAll(SEL);
      for (var i = 0; i < list.length; i++)
        if (!inEditor(list[i]) && visible(list[i])) out.push(list[i]);
    });
    return out;
  }
  function editorKind(e) {
    var c = e.classList;
    if (c.contains('CodeMirror')) return 'codemirror5';
    if (c.contains('cm-editor')) return 'codemirror6';
    if (c.contains('ace_editor')) return 'ace';
    if (c.contains('monaco-editor')) return 'monaco';
    return '';
  }
  function text(e) { return e ? String(e.innerText || e.textContent || '') : ''; }
  function label(e) {
    var v = e.getAttribute('aria-label');
    if (v) return v;
    if (e.id) {
      var l = document.querySelector('label[for="' + CSS.escape(e.id) + '"]');
      if (l) return text(l);
    }
    if (e.labels && e.labels.length) return text(e.labels[0]);
    var t = e.tagName;
    if (t === 'INPUT' || t === 'TEXTAREA' || t === 'SELECT')
      return e.getAttribute('placeholder') || e.getAttribute('name') || e.getAttribute('title') || '';
    return text(e) || e.getAttribute('title') || e.getAttribute('alt') || '';
  }
  function href(e) { return e.tagName === 'A' && typeof e.href === 'string' ? e.href : ''; }
  function sig(e) {
    return [e.tagName, clip(label(e), 120), (e.getAttribute('type') || '').toLowerCase(), e.getAttribute('role') || '',
      href(e) ? clip(href(e), 300) : ''].join('|');
  }
  function record(e, ref) {
    var r = {ref: ref}, kind = editorKind(e);
    if (kind) {
      r.tag = 'editor';
      r.name = clip(e.getAttribute('aria-label') || 'code editor', 120);
      r.editor = kind;
    } else {
      r.tag = e.tagName.toLowerCase();
      r.name = clip(label(e), 120);
    }
    if (e.ownerDocument !== document) r.in_frame = true;
    var role = e.getAttribute('role');
    if (role !== null) r.role = role;
    if (e.tagName === 'INPUT') r.type = (e.getAttribute('type') || 'text').toLowerCase();
    if (href(e)) r.href = clip(href(e), 300);
    if (e.tagName === 'SELECT')
      r.options = Array.prototype.slice.call(e.options, 0, 30).map(function (o) { return clip(o.label || o.text, 60); });
    if (e.disabled === true || (e.matches && e.matches(':disabled'))) r.disabled = true;
    if (e.tagName === 'INPUT' && (e.type === 'checkbox' || e.type === 'radio')) r.checked = !!e.checked;
    var ac = e.getAttribute('aria-checked');
    if (ac === 'true' || ac === 'false') r.checked = ac === 'true';
    else if (ac === 'mixed') r.checked = 'mixed';
    if (e.getAttribute('aria-selected') === 'true') r.selected = true;
    var ax = e.getAttribute('aria-expanded');
    if (ax === 'true' || ax === 'false') r.expanded = ax === 'true';
    return r;
  }

  W.__quorvyFind = function (ref) {
    var ds = docs(), sel = '[data-quorvy-ref="' + CSS.escape(String(ref)) + '"]';
    for (var k = 0; k < ds.length; k++) {
      var e = ds[k].querySelector(sel);
      if (e) return {e: e};
    }
    var info = W.__quorvyRefInfo || {};
    if (!Object.prototype.hasOwnProperty.call(info, ref)) return {};
    var rec = info[ref];
    var same = candidates(ds).filter(function (c) { return sig(c) === rec.sig; });
    var hit = same.length === 1 ? same[0] : (same.length === rec.n ? same[rec.i] : null);
    if (!hit) return {ambiguous: same.length > 1};
    hit.setAttribute('data-quorvy-ref', ref);
    return {e: hit, refound: true};
  };

  var ds = docs(), all = candidates(ds), sigs = [], counts = {};
  for (var i = 0; i < all.length; i++) {
    sigs.push(sig(all[i]));
    counts[sigs[i]] = (counts[sigs[i]] || 0) + 1;
  }
  var info = W.__quorvyRefInfo || (W.__quorvyRefInfo = {});
  var seen = {}, elements = [];
  for (var j = 0; j < all.length && elements.length < elemLimit; j++) {
    var e = all[j], s = sigs[j], at = seen[s] || 0;
    seen[s] = at + 1;
    var ref = e.getAttribute('data-quorvy-ref');
    if (!ref) {
      W.__quorvyRef = (W.__quorvyRef || 0) + 1;
      ref = 'e' + W.__quorvyRef;
      e.setAttribute('data-quorvy-ref', ref);
    }
    info[ref] = {sig: s, i: at, n: counts[s]};
    elements.push(record(e, ref));
  }
  var body = '';
  ds.forEach(function (d, k) {
    var t = d.body ? String(d.body.innerText || '') : '';
    if (k === 0) body += t;
    else if (t) body += ' [frame] ' + t;
  });
  var truncated = body.length > textLimit;
  if (truncated) body = cut(body, textLimit);
  var se = document.scrollingElement || document.documentElement;
  var top = se ? se.scrollTop : 0, height = se ? se.scrollHeight : 0;
  return JSON.stringify({url: location.href, title: document.title, text: body, truncated: truncated,
    elements: elements, more_elements: all.length > elements.length,
    scroll: {more_above: top > 2, more_below: top + W.innerHeight < height - 2}});
}))JS");

}  // namespace

// Points into constant storage, so it stays valid for the whole run. call_text measures it up to
// the terminating zero, so the joined text must end in one and contain none earlier. The text is a
// parenthesised function without a call, to which call_text adds "(20000, 200)". Of 250 visible
// elements that call returns 200 and sets more_elements. Text from inner frames follows the top
// document's behind " [frame] ", and the limit covers them together; a cut that would split a
// surrogate pair ends one unit earlier, so text can be one shorter than the limit.
const char* const kSnapshotScript = kScriptText.data();

}  // namespace quorvy::mcp::browser_tools
