// The fields script: reads, edits and scrolls text fields, editable regions
// and code editors through each editor's own interface. Offsets are the
// page's string units (UTF-16).
#include "mcp_browser/browser_fields.hpp"
#include "mcp_browser/browser_docs_script.hpp"

namespace quorvy::mcp::browser_fields {
namespace {

constexpr auto kScriptText = join_script(R"JS((function (ref, op) {
  function done(o) { o.ok = true; return JSON.stringify(o); }
  function fail(r) { return JSON.stringify({ok: false, reason: r}); })JS", kDocsFunctionJs, R"JS(
  function byRef(ds) {
    var sel = '[data-quorvy-ref="' + CSS.escape(ref) + '"]';
    for (var k = 0; k < ds.length; k++) {
      var e = ds[k].querySelector(sel);
      if (e) return e;
    }
    return null;
  }
  function find() {
    if (typeof window.__quorvyFind === 'function') {
      var f = window.__quorvyFind(ref) || {};
      if (f.e) return {e: f.e};
      if (f.ambiguous) return {ambiguous: true};
    }
    var e = byRef(docs());
    return e ? {e: e} : {};
  }
  function secret(e) {
    if (e.tagName !== 'INPUT') return false;
    var t = (e.getAttribute('type') || 'text').toLowerCase();
    var ac = (e.getAttribute('autocomplete') || '').toLowerCase();
    return t === 'password' || t === 'hidden' || ac.indexOf('cc-') >= 0 || ac.indexOf('password') >= 0;
  }
  function pos(el, page) {
    var top = Math.round(el.scrollTop), height = el.scrollHeight;
    var view = page ? window.innerHeight : el.clientHeight;
    return {top: top, height: height, view: view, more_below: top + view < height - 2, more_above: top > 2};
  }
  function region(e) { return e.closest('[contenteditable="true"],[contenteditable=""]') || e; }
  function editor(e) {
    var W = e.ownerDocument.defaultView || window, D = e.ownerDocument, root;
    root = e.closest('.CodeMirror');
    if (root && root.CodeMirror) {
      var cm = root.CodeMirror;
      return {kind: 'codemirror5', el: root,
        get: function () { return cm.getValue(); },
        put: function (a, b, t) { cm.replaceRange(t, cm.posFromIndex(a), cm.posFromIndex(b), '+quorvy'); },
        scroll: function (end) { cm.scrollIntoView(end ? {line: cm.lastLine(), ch: 0} : {line: 0, ch: 0}); }};
    }
    root = e.closest('.cm-editor');
    if (root) {
      var content = root.querySelector('.cm-content');
      var v = content && ((content.cmView && content.cmView.view) || (content.cmTile && content.cmTile.view));
      if (v && v.state && v.dispatch) {
        return {kind: 'codemirror6', el: root,
          get: function () { return v.state.doc.toString(); },
          put: function (a, b, t) { v.dispatch({changes: {from: a, to: b, insert: t}, userEvent: 'input.quorvy'}); },
          scroll: function (end) { var s = v.scrollDOM; s.scrollTop = end ? s.scrollHeight : 0; }};
      }
    }
    root = e.closest('.ace_editor');
    if (root) {
      var ed = null;
      try { ed = (root.env && root.env.editor) || (W.ace && W.ace.edit ? W.ace.edit(root) : null); } catch (x) { ed = null; }
      if (ed && ed.session) {
        return {kind: 'ace', el: root,
          get: function () { return ed.getValue(); },
          put: function (a, b, t) {
            var Range = W.ace.require('ace/range').Range, doc = ed.session.getDocument();
            var p = doc.indexToPosition(a, 0), q = doc.indexToPosition(b, 0);
            ed.session.replace(new Range(p.row, p.column, q.row, q.column), t);
          },
          scroll: function (end) { ed.scrollToLine(end ? ed.session.getLength() : 0, false, false, function () {}); }};
      }
    }
    root = e.closest('.monaco-editor');
    if (root && W.monaco && W.monaco.editor && W.monaco.editor.getEditors) {
      var list = W.monaco.editor.getEditors();
      for (var i = 0; i < list.length; i++) {
        var node = list[i].getDomNode();
        if (node && (node === root || node.contains(e) || root.contains(node))) {
          var me = list[i], model = me.getModel();
          if (!model) break;
          return {kind: 'monaco', el: root,
            get: function () { return model.getValue(); },
            put: function (a, b, t) {
              var p = model.getPositionAt(a), q = model.getPositionAt(b);
              me.executeEdits('quorvy', [{range: new W.monaco.Range(p.lineNumber, p.column, q.lineNumber, q.column),
                text: t, forceMoveMarkers: true}]);
            },
            scroll: function (end) { me.revealLine(end ? model.getLineCount() : 1); }};
        }
      }
    }
    if (e.tagName === 'TEXTAREA' || e.tagName === 'INPUT') {
      var proto = e.tagName === 'INPUT' ? W.HTMLInputElement.prototype : W.HTMLTextAreaElement.prototype;
      return {kind: e.tagName.toLowerCase(), el: e,
        get: function () { return e.value; },
        put: function (a, b, t) {
          var s = e.value;
          Object.getOwnPropertyDescriptor(proto, 'value').set.call(e, s.slice(0, a) + t + s.slice(b));
          e.dispatchEvent(new W.Event('input', {bubbles: true}));
          e.dispatchEvent(new W.Event('change', {bubbles: true}));
        },
        scroll: function (end) { e.scrollTop = end ? e.scrollHeight : 0; }};
    }
    if (e.isContentEditable) {
      var r = region(e);
      return {kind: 'contenteditable', el: r,
        get: function () { return String(r.innerText || ''); },
        put: function (a, b, t) {
          var s = String(r.innerText || ''), whole = s.slice(0, a) + t + s.slice(b), took = false;
          r.focus();
          var range = D.createRange();
          range.selectNodeContents(r);
          var sel = W.getSelection();
          sel.removeAllRanges();
          sel.addRange(range);
          try { took = D.execCommand('insertText', false, whole); } catch (x) { took = false; }
          if (!took) r.innerText = whole;
        },
        scroll: function (end) { r.scrollTop = end ? r.scrollHeight : 0; }};
    }
    return null;
  }
  function starts(s) {
    var st = [0];
    for (var i = 0; i < s.length; i++) if (s.charCodeAt(i) === 10) st.push(i + 1);
    return st;
  }
  function lineEnd(s, st, n) { return n < st.length ? st[n] - 1 : s.length; }
  // Never leaves half of a surrogate pair at the end of a cut.
  function cut(s, n) {
    var c = s.slice(0, n), last = c.charCodeAt(c.length - 1);
    return last >= 0xD800 && last <= 0xDBFF ? c.slice(0, -1) : c;
  }

  if (op.op === 'scroll' && op.to === 'text') {
    var needle = typeof op.text === 'string' ? op.text : '';
    if (!needle) return fail('text_required');
    var ds = docs();
    for (var k = 0; k < ds.length; k++) {
      var base = ds[k].body || ds[k].documentElement;
      if (!base) continue;
      var walker = ds[k].createTreeWalker(base, NodeFilter.SHOW_TEXT), n;
      while ((n = walker.nextNode())) {
        if (n.nodeValue.indexOf(needle) >= 0 && n.parentElement) {
          n.parentElement.scrollIntoView({block: 'center', inline: 'nearest'});
          return done({found: true, page: pos(document.scrollingElement || document.documentElement, true)});
        }
      }
    }
    return fail('text_not_found');
  }

  var e = null;
  if (ref) {
    var f = find();
    if (!f.e) return fail(f.ambiguous ? 'ref_ambiguous' : 'ref_not_found');
    e = f.e;
  }
  if (op.op === 'scroll') {
    var target, view, page = !e;
    if (e) {
      var ed = editor(e);
      if (ed && (op.to === 'top' || op.to === 'bottom')) {
        ed.scroll(op.to === 'bottom');
        var res = {kind: ed.kind};
        if (ed.kind === 'textarea' || ed.kind === 'contenteditable') res.scroll = pos(ed.el, false);
        return done(res);
      }
      target = e;
      for (var a = e; a && a.nodeType === 1; a = a.parentElement) {
        var oy = (a.ownerDocument.defaultView || window).getComputedStyle(a).overflowY;
        if ((oy === 'auto' || oy === 'scroll') && a.scrollHeight > a.clientHeight + 2) { target = a; break; }
      }
      view = target.clientHeight;
    } else {
      target = document.scrollingElement || document.documentElement;
      view = window.innerHeight;
    }
    var step = Math.round(0.85 * view);
    if (op.to === 'top') target.scrollTop = 0;
    else if (op.to === 'bottom') target.scrollTop = target.scrollHeight;
    else if (op.to === 'up') target.scrollTop = target.scrollTop - step;
    else target.scrollTop = target.scrollTop + step;
    return done({scroll: pos(target, page)});
  }

  if (!e) return fail('ref_not_found');
  if (secret(e)) return fail('secret_field');
  var ed = editor(e);
  if (!ed) return fail('not_a_text_field');
  var s = ed.get(), st = starts(s), count = st.length;

  if (op.op === 'read') {
    var first = op.from_line ? op.from_line : 1;
    if (first < 1) first = 1;
    var last = op.to_line ? op.to_line : count;
    if (last > count) last = count;
    if (first > count) return done({kind: ed.kind, lines: count, from_line: first, to_line: first - 1, text: ''});
    var from = st[first - 1], to = Math.max(from, lineEnd(s, st, last));
    var part = s.slice(from, to);
    var limit = op.max_chars ? op.max_chars : 60000;
    limit = Math.min(200000, Math.max(1000, limit));
    var truncated = part.length > limit, upto = last;
    if (truncated) {
      part = cut(part, limit);
      upto = first + (part.match(/\n/g) || []).length;
    }
    return done({kind: ed.kind, lines: count, chars: s.length, from_line: first, to_line: upto,
      truncated: truncated, text: part});
  }

  if (typeof op.find === 'string') {
    if (op.find === '') return fail('find_empty');
    var at = s.indexOf(op.find);
    if (at < 0) return fail('find_not_found');
    var rep = typeof op.replace === 'string' ? op.replace : '';
    if (op.all === true) {
      var pieces = s.split(op.find);
      ed.put(0, s.length, pieces.join(rep));
      return done({kind: ed.kind, replaced: pieces.length - 1, lines: starts(ed.get()).length});
    }
    if (s.indexOf(op.find, at + 1) >= 0) return fail('find_ambiguous');
    ed.put(at, at + op.find.length, rep);
  } else if (op.from_line) {
    var a1 = op.from_line, b1 = op.to_line ? op.to_line : a1;
    if (a1 < 1 || b1 < a1 || a1 > count + 1) return fail('bad_lines');
    var t = typeof op.text === 'string' ? op.text : '';
    if (a1 === count + 1) {
      var lf = s.length && s.charCodeAt(s.length - 1) !== 10 ? '\n' : '';
      ed.put(s.length, s.length, lf + t);
    } else {
      ed.put(st[a1 - 1], lineEnd(s, st, Math.min(b1, count)), t);
    }
  } else if (typeof op.text === 'string') {
    ed.put(0, s.length, op.text);
  } else {
    return fail('nothing_to_do');
  }
  var after = ed.get();
  return done({kind: ed.kind, lines: starts(after).length, chars: after.length});
}))JS");

}  // namespace

const char* const kFieldsScript = kScriptText.data();

}  // namespace quorvy::mcp::browser_fields
