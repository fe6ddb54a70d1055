// The page scripts of click, type and wait. Each is a function expression
// that answers one JSON.stringify(...) text.
#include "mcp_browser/browser_act.hpp"

namespace quorvy::mcp::browser_act::scripts {

// The element may sit in a frame, so the dialogs are replaced on W, the window of its own
// document. A real alert or confirm would block the script, so the replacements must be in place
// before the click. The originals are saved once per window; saving them again on a second click
// could store the replacements instead. That click also cancels the pending restore and starts a
// new 2000 ms. The answer lists only dialogs raised during the click itself. Example:
// prompt('Name', 'Bob') returns 'Bob' with accept and no text, and null without accept.
const char* const kClick = R"JS((function (ref, dialog) {
  var f = null, e = null, refound = false;
  if (typeof window.__quorvyFind === 'function') {
    f = window.__quorvyFind(ref) || {};
    e = f.e || null;
    refound = !!f.refound;
  } else {
    e = document.querySelector('[data-quorvy-ref="' + CSS.escape(ref) + '"]');
  }
  if (!e) return JSON.stringify({ok: false, reason: f && f.ambiguous ? 'ref_ambiguous' : 'ref_not_found'});
  if (e.disabled === true || (e.matches && e.matches(':disabled'))) return JSON.stringify({ok: false, reason: 'disabled'});
  var W = (e.ownerDocument && e.ownerDocument.defaultView) || window;
  e.scrollIntoView({block: 'center', inline: 'center'});
  if (typeof e.focus === 'function') e.focus();
  var seen = [];
  function text(m) { return m === undefined ? '' : String(m).slice(0, 300); }
  if (!W.__quorvyDialogs) W.__quorvyDialogs = {alert: W.alert, confirm: W.confirm, prompt: W.prompt};
  W.alert = function (m) { seen.push({type: 'alert', message: text(m)}); };
  W.confirm = function (m) {
    var a = !!(dialog && dialog.accept);
    seen.push({type: 'confirm', message: text(m), answer: a});
    return a;
  };
  W.prompt = function (m, def) {
    var a = null;
    if (dialog && dialog.accept) a = dialog.text !== null && dialog.text !== undefined ? dialog.text : (def === undefined || def === null ? '' : String(def));
    seen.push({type: 'prompt', message: text(m), answer: a});
    return a;
  };
  if (W.__quorvyDialogsBack) W.clearTimeout(W.__quorvyDialogsBack);
  W.__quorvyDialogsBack = W.setTimeout(function () {
    var s = W.__quorvyDialogs;
    W.alert = s.alert; W.confirm = s.confirm; W.prompt = s.prompt;
    W.__quorvyDialogsBack = null;
  }, 2000);
  if (typeof e.click === 'function') e.click();
  else e.dispatchEvent(new W.MouseEvent('click', {bubbles: true, cancelable: true, view: W}));
  return JSON.stringify({ok: true, refound: refound, dialogs: seen.slice()});
}))JS";

// An editable region gets no text here: its content is selected and marked, and rich: true tells
// the caller that kRichInsert has to follow. A select is matched by exact label, value, label
// ignoring case, then part of a label: with labels Blue and Light blue, "light" picks the second.
// Empty text skips the last test, which would match every option. Inputs are written through the
// prototype's setter, since page frameworks may shadow value on the element. A scripted Enter
// submits no form, so requestSubmit is called, which unlike form.submit() runs validation and the
// submit event.
const char* const kType = R"JS((function (ref, text, submit) {
  var f = null, e = null, refound = false;
  if (typeof window.__quorvyFind === 'function') {
    f = window.__quorvyFind(ref) || {};
    e = f.e || null;
    refound = !!f.refound;
  } else {
    e = document.querySelector('[data-quorvy-ref="' + CSS.escape(ref) + '"]');
  }
  function fail(r) { return JSON.stringify({ok: false, reason: r}); }
  if (!e) return fail(f && f.ambiguous ? 'ref_ambiguous' : 'ref_not_found');
  if (e.disabled === true || e.readOnly === true || (e.matches && e.matches(':disabled'))) return fail('not_editable');
  var D = e.ownerDocument, W = D.defaultView || window;
  e.scrollIntoView({block: 'center'});
  if (e.isContentEditable) {
    var region = e.closest('[contenteditable="true"],[contenteditable=""]') || e;
    region.focus();
    var range = D.createRange();
    range.selectNodeContents(region);
    var sel = W.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    region.setAttribute('data-quorvy-rich', '1');
    return JSON.stringify({ok: true, rich: true, refound: refound});
  }
  if (typeof e.focus === 'function') e.focus();
  if (e.tagName === 'SELECT') {
    var want = text.trim(), low = want.toLowerCase();
    var opts = Array.prototype.slice.call(e.options);
    function label(o) { return (o.label || o.text || '').trim(); }
    function first(test) { for (var i = 0; i < opts.length; i++) if (test(opts[i])) return opts[i]; return null; }
    var o = first(function (o) { return label(o) === want; }) ||
      first(function (o) { return o.value === want; }) ||
      first(function (o) { return label(o).toLowerCase() === low; }) ||
      (want ? first(function (o) { return label(o).toLowerCase().indexOf(low) >= 0; }) : null);
    if (!o || o.disabled) return JSON.stringify({ok: false, reason: 'no_such_option', options: opts.slice(0, 40).map(label)});
    e.value = o.value;
  } else if (e.tagName === 'INPUT' || e.tagName === 'TEXTAREA') {
    var proto = e.tagName === 'INPUT' ? W.HTMLInputElement.prototype : W.HTMLTextAreaElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(e, text);
  } else {
    return fail('not_a_text_field');
  }
  e.dispatchEvent(new W.Event('input', {bubbles: true}));
  e.dispatchEvent(new W.Event('change', {bubbles: true}));
  if (submit) {
    ['keydown', 'keyup'].forEach(function (t) {
      e.dispatchEvent(new W.KeyboardEvent(t, {key: 'Enter', code: 'Enter', keyCode: 13, which: 13, bubbles: true, cancelable: false}));
    });
    var form = e.form;
    if (form) {
      if (typeof form.requestSubmit === 'function') form.requestSubmit();
      else form.submit();
    }
  }
  return JSON.stringify({ok: true, refound: refound});
}))JS";

// Relies on the selection kType left, so the text replaces the old content instead of joining it.
// dispatchEvent returns false when a page handler cancelled the paste, which is taken as the
// editor having handled it. A scripted paste inserts nothing by itself, so an uncancelled one
// falls through to insertText.
const char* const kRichInsert = R"JS((function (ref, text) {
  var e = document.querySelector('[data-quorvy-ref="' + CSS.escape(ref) + '"]');
  if (!e) return JSON.stringify({ok: false, reason: 'ref_not_found'});
  var ed = e.closest('[data-quorvy-rich]') || e;
  ed.removeAttribute('data-quorvy-rich');
  ed.focus();
  var took = false;
  try {
    var data = new DataTransfer();
    data.setData('text/plain', text);
    var ev = new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true});
    took = !ed.dispatchEvent(ev);
  } catch (x) { took = false; }
  if (!took) {
    try { took = document.execCommand('insertText', false, text); } catch (x) { took = false; }
  }
  return JSON.stringify(took ? {ok: true} : {ok: false, reason: 'not_editable'});
}))JS";

// Runs of whitespace count as one space on both sides, because an editor may lay out line breaks
// differently. Leading # signs are dropped from the probe, as an editor may turn them into a
// heading: "## Plan", a line break and "A" are searched as "Plan A". An empty probe passes even
// without a region.
const char* const kRichCheck = R"JS((function (ref, probe) {
  var e = document.querySelector('[data-quorvy-ref="' + CSS.escape(ref) + '"]');
  var region = e ? (e.closest('[contenteditable="true"],[contenteditable=""]') || e) : null;
  var shown = region ? String(region.innerText || '').replace(/\s+/g, ' ') : '';
  if (!probe) return JSON.stringify({ok: true});
  var want = probe.replace(/^#+\s*/, '').replace(/\s+/g, ' ');
  return JSON.stringify({ok: shown.indexOf(want) >= 0});
}))JS";

// Takes one sample and returns at once, so any waiting is up to the caller. A null needle means no
// text was asked for and counts as found. The search is case-sensitive and uses innerText, which
// leaves out text that is not rendered.
const char* const kWait = R"JS((function (needle) {
  var ready = document.readyState === 'complete';
  var found = true;
  if (needle !== null) {
    var b = document.body;
    found = needle === '' || (!!b && String(b.innerText || '').indexOf(needle) >= 0);
  }
  return JSON.stringify({ready: ready, found: found, url: location.href});
}))JS";

}  // namespace quorvy::mcp::browser_act::scripts
