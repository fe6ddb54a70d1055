// The developer console: every command of the back end with its arguments, a
// JSON editor, the answer, a history of calls and the events as they arrive.
// The header is the window's title bar (the window has no frame of its own).
(() => {
  "use strict";
  const $ = (id) => document.getElementById(id);
  const bridge = window.__QUORVY__;
  const HISTORY_MAX = 30;
  const store = {
    get(key, fallback) {
      try {
        const v = localStorage.getItem("console." + key);
        return v === null ? fallback : JSON.parse(v);
      } catch (e) {
        return fallback;
      }
    },
    // False when the value could not be kept (a full or disabled store).
    set(key, value) {
      try {
        localStorage.setItem("console." + key, JSON.stringify(value));
        return true;
      } catch (e) {
        return false;
      }
    },
  };
  // The page's store holds a few MiB for the whole origin: an argument text is
  // kept across a restart up to ARGS_KEPT characters; a history entry keeps
  // the start of a longer one.
  const ARGS_KEPT = 20000;

  let commands = [];
  let bound = {};
  let shown = [];
  let selected = null;
  let cursor = -1;
  let eventFilter = "";
  let unlisten = null;
  let callSeq = 0;
  let lastAnswer = null;
  let lastPage = "";
  const lastArgs = store.get("args", {});
  let history = store.get("history", []);

  // ---- window ----------------------------------------------------------

  function windowCall(name, args) {
    if (!bridge) return Promise.resolve(null);
    return bridge.invoke("plugin:window|" + name, args || {}).catch(() => null);
  }

  async function followMaximized() {
    const max = await windowCall("is_maximized");
    const b = $("win-maximize");
    b.textContent = max ? "\u2750" : "\u25A1";
    b.title = b.ariaLabel = max ? "Restore" : "Maximise";
    document.body.classList.toggle("maximized", !!max);
  }

  function setUpTitleBar() {
    const bar = $("title-bar");
    // The move starts once the pointer has travelled a few pixels with the
    // button held, so clicks and double clicks stay with the page.
    let press = null;
    bar.addEventListener("mousedown", (e) => {
      press = e.button === 0 && e.detail === 1 && !e.target.closest("button, input, a") ? { x: e.screenX, y: e.screenY } : null;
    });
    bar.addEventListener("mousemove", (e) => {
      if (!press || !(e.buttons & 1)) return;
      if (Math.abs(e.screenX - press.x) + Math.abs(e.screenY - press.y) < 4) return;
      press = null;
      windowCall("start_dragging");
    });
    window.addEventListener("mouseup", () => { press = null; });
    bar.addEventListener("dblclick", (e) => {
      if (e.target.closest("button, input, a")) return;
      windowCall("internal_toggle_maximize").then(followMaximized);
    });
    $("win-minimize").addEventListener("click", () => windowCall("minimize"));
    $("win-maximize").addEventListener("click", () => windowCall("toggle_maximize").then(followMaximized));
    $("win-close").addEventListener("click", async () => {
      // The console has no tray menu of its own: closing it ends the program.
      if (bridge) await bridge.invoke("set_close_to_tray", { enabled: false }).catch(() => null);
      windowCall("close");
    });
    let pending = 0;
    window.addEventListener("resize", () => {
      clearTimeout(pending);
      pending = setTimeout(followMaximized, 100);
    });
  }

  // ---- command list ----------------------------------------------------

  const isBuilt = (c) => Object.prototype.hasOwnProperty.call(bound, c.name);

  function matches(q) {
    const byName = [], byArea = [];
    for (const c of commands) {
      if ($("built-only").checked && !isBuilt(c)) continue;
      if (!q || c.name.includes(q)) byName.push(c);
      else if (c.ownerName.toLowerCase().includes(q)) byArea.push(c);
    }
    return byName.concat(byArea);
  }

  function renderList() {
    const q = $("filter").value.trim().toLowerCase();
    const list = $("command-list");
    shown = matches(q);
    list.textContent = "";
    if (cursor >= shown.length) cursor = shown.length - 1;
    shown.forEach((c, i) => {
      const li = document.createElement("li");
      li.dataset.name = c.name;
      li.dataset.built = isBuilt(c) ? "true" : "false";
      li.setAttribute("role", "option");
      if (selected && selected.name === c.name) li.classList.add("selected");
      if (i === cursor) li.classList.add("cursor");
      const name = document.createElement("span");
      name.textContent = c.name;
      const tags = document.createElement("span");
      tags.className = "tags";
      const mode = document.createElement("span");
      mode.className = "mode";
      mode.textContent = c.mode;
      const state = document.createElement("span");
      state.className = "state " + (isBuilt(c) ? "built" : "unbuilt");
      state.textContent = isBuilt(c) ? "built" : "not built";
      tags.append(mode, state);
      li.append(name, tags);
      li.addEventListener("click", () => select(c.name));
      list.append(li);
    });
  }

  function moveCursor(step) {
    if (!shown.length) return;
    cursor = Math.max(0, Math.min(shown.length - 1, cursor + step));
    renderList();
    const li = $("command-list").children[cursor];
    if (li) li.scrollIntoView({ block: "nearest" });
  }

  // ---- arguments -------------------------------------------------------

  function placeholder(arg) {
    const t = arg.type || "";
    if (arg.members && Object.keys(arg.members).length) return arg.members;
    if (t.startsWith("struct") || t === "a map") return {};
    if (t === "a sequence") return [];
    if (t === "a string" || t.startsWith("string")) return "";
    if (t === "a boolean") return false;
    if (t === "f64" || /^[ui](8|16|32|64|size)$/.test(t)) return 0;
    return null;
  }

  function skeleton(args) {
    const out = {};
    for (const a of args.filter((a) => a.required)) out[a.name] = placeholder(a);
    for (const a of args.filter((a) => !a.required)) out[a.name] = null;
    return out;
  }

  function renderArgs() {
    const list = $("arg-list");
    list.textContent = "";
    if (!selected) return;
    const args = bound[selected.name];
    if (!isBuilt(selected)) {
      list.append(note("This build does not include this command: calling it answers not_available."));
      return;
    }
    if (!args) {
      list.append(note("Arguments read by the command itself."));
      return;
    }
    if (!args.length) {
      list.append(note("No arguments."));
      return;
    }
    for (const a of args) {
      const li = document.createElement("li");
      li.dataset.arg = a.name;
      const name = document.createElement("code");
      name.textContent = a.name;
      const kind = document.createElement("span");
      kind.className = "muted";
      kind.textContent = `${a.type || "any"}${a.required ? "" : " · optional"}`;
      li.append(name, " ", kind);
      list.append(li);
    }
  }

  function note(text) {
    const li = document.createElement("li");
    li.className = "muted";
    li.textContent = text;
    return li;
  }

  function markFailedArg(text) {
    const m = /^invalid args `([^`]+)`/.exec(typeof text === "string" ? text : "");
    for (const li of $("arg-list").children) li.classList.toggle("failed", !!m && li.dataset.arg === m[1]);
  }

  // ---- selection and calls ---------------------------------------------

  function select(name, args) {
    if (selected && $("args").value.trim()) lastArgs[selected.name] = $("args").value;
    selected = commands.find((c) => c.name === name) || null;
    cursor = shown.findIndex((c) => selected && c.name === selected.name);
    $("command-name").textContent = selected ? selected.name : "Pick a command";
    $("command-meta").textContent = selected ? `${selected.mode} · ${selected.ownerName}` : "";
    const state = $("command-state");
    state.textContent = selected ? (isBuilt(selected) ? "built" : "not built") : "";
    state.className = "badge " + (selected ? (isBuilt(selected) ? "built" : "unbuilt") : "");
    $("invoke").disabled = !selected || !bridge;
    if (selected) {
      const remembered = args !== undefined ? args : lastArgs[selected.name];
      const fields = bound[selected.name];
      $("args").value = remembered !== undefined ? remembered : JSON.stringify(fields ? skeleton(fields) : {}, null, 2);
    }
    saveArgs();
    renderArgs();
    renderList();
  }

  function clearAnswer(text) {
    lastAnswer = null;
    lastPage = "";
    $("answer").className = "answer";
    $("answer").textContent = text;
    $("answer").hidden = false;
    $("answer-cut").hidden = true;
    $("answer-page").hidden = true;
    $("answer-page").srcdoc = "";
    $("answer-meta").textContent = "";
    $("view-page").hidden = true;
    $("view-page").textContent = "View as page";
    $("copy-answer").disabled = true;
    markFailedArg("");
  }

  function isHttpAnswer(v) {
    return v && typeof v === "object" && typeof v.status === "number" && "status_text" in v && "time" in v;
  }

  function isHtml(v) {
    const type = Object.entries(v.headers || {}).find(([k]) => k.toLowerCase() === "content-type");
    return typeof v.data === "string" && !!type && /text\/html/i.test(type[1]);
  }

  // An answer arrives as its JSON text. Up to PARSE_MAX characters it is also
  // read into a value (an HTTP answer's status, an error's sentence); only
  // the head that is drawn is laid out, at most ANSWER_SHOWN characters
  // (drawing and wrapping text costs the page about a second a million
  // characters), and Copy lays out the rest in slices of SLICE_MS, between
  // which the page goes on.
  const PARSE_MAX = 1 << 20;
  const ANSWER_SHOWN = 50000;
  const SLICE_MS = 15;
  const SLICE_CHARS = 1 << 18;
  // Levels below this are laid out flat, as they came: two spaces a level
  // made a small answer nested some hundred deep hundreds of times larger.
  const INDENT_LEVELS = 10;

  // The first `n` code units of `text`, never half a character of two.
  function startOf(text, n) {
    const last = text.charCodeAt(n - 1);
    return text.slice(0, last >= 0xd800 && last < 0xdc00 ? n - 1 : n);
  }

  // Lays JSON text out as JSON.stringify(value, null, 2) does down to
  // INDENT_LEVELS, from where it last stopped: next(limit) answers about
  // `limit` characters more ("" at the end), `at` is how far into the text it
  // has read. With `cut` it stops at exactly `limit`, inside a token if need be.
  function jsonLayout(raw) {
    let at = 0, depth = 0;
    const isSpace = (c) => c === 32 || c === 10 || c === 13 || c === 9;
    const skipSpace = (i) => { while (i < raw.length && isSpace(raw.charCodeAt(i))) i++; return i; };
    function tokenEnd(i) {
      if (raw.charCodeAt(i) === 34) {
        for (let j = i + 1; ; ) {
          const q = raw.indexOf('"', j);
          if (q < 0) return raw.length;
          let slashes = 0;
          while (raw.charCodeAt(q - 1 - slashes) === 92) slashes++;
          if (slashes % 2 === 0) return q + 1;
          j = q + 1;
        }
      }
      let j = i;
      while (j < raw.length && ",:]} \n\r\t".indexOf(raw[j]) < 0) j++;
      return Math.max(j, i + 1);
    }
    return {
      get at() { return at; },
      get done() { return skipSpace(at) >= raw.length; },
      next(limit, cut) {
        const parts = [];
        let size = 0;
        const put = (s) => { parts.push(s); size += s.length; };
        const flat = () => depth > INDENT_LEVELS;
        const line = () => (flat() ? "" : "\n" + "  ".repeat(depth));
        while (size < limit && (at = skipSpace(at)) < raw.length) {
          const c = raw.charCodeAt(at);
          if (c === 123 || c === 91) {
            const after = skipSpace(at + 1);
            if (raw.charCodeAt(after) === c + 2) {
              put(c === 123 ? "{}" : "[]");
              at = after + 1;
            } else {
              depth++;
              put(raw[at] + line());
              at++;
            }
          } else if (c === 125 || c === 93) {
            const inline = flat();
            depth = Math.max(0, depth - 1);
            put(inline ? raw[at] : line() + raw[at]);
            at++;
          } else if (c === 44) {
            put("," + line());
            at++;
          } else if (c === 58) {
            put(flat() ? ":" : ": ");
            at++;
          } else {
            const end = tokenEnd(at);
            if (cut && size + (end - at) > limit) {
              const piece = startOf(raw.slice(at, end), limit - size);
              put(piece);
              at += piece.length;
              break;
            }
            put(raw.slice(at, end));
            at = end;
          }
        }
        const text = parts.join("");
        return cut && text.length > limit ? text.slice(0, limit) : text;
      },
    };
  }

  // The whole answer laid out, a slice at a time.
  async function layOutWhole(raw) {
    const layout = jsonLayout(raw);
    const pieces = [];
    for (;;) {
      const until = performance.now() + SLICE_MS;
      let piece;
      while ((piece = layout.next(SLICE_CHARS, false)) && performance.now() < until) pieces.push(piece);
      if (!piece) break;
      pieces.push(piece);
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    return pieces.join("");
  }

  const count = (n) => n.toLocaleString("en-US");

  // The head drawn of an answer's JSON text, and how many of the answer's
  // characters it leaves out: those past where the head stopped reading,
  // counted as the text counts them, whatever the head's layout added.
  // `length` is the whole answer's, where raw is only its start.
  function answerHead(raw, length = raw.length) {
    const layout = jsonLayout(raw);
    const text = layout.next(ANSWER_SHOWN, true);
    const left = layout.done && length === raw.length ? 0 : Math.max(0, length - layout.at);
    return { text, left, whole: length };
  }

  // `kept`: the answer is in the back end, and raw is its head.
  function show(ok, raw, elapsed, kept) {
    const el = $("answer");
    el.className = "answer " + (ok ? "ok" : "err");
    if (typeof raw !== "string") raw = JSON.stringify(raw) ?? "null";
    let value, head;
    if (!kept && raw.length <= PARSE_MAX) {
      try { value = raw.length ? JSON.parse(raw) : null; } catch (e) { value = raw; }
    }
    if (kept) {
      head = answerHead(raw, kept.length);
      lastAnswer = { kept: kept.kept };
    } else if (typeof value === "string" && !ok) {
      // An error's sentence is shown as it reads.
      const text = startOf(value, ANSWER_SHOWN);
      head = { text, left: value.length - text.length, whole: value.length };
      lastAnswer = value;
    } else {
      head = answerHead(raw);
      lastAnswer = head.left ? { raw } : head.text;
    }
    lastPage = ok && isHttpAnswer(value) && isHtml(value) ? value.data : "";
    el.textContent = head.text;
    const note = $("answer-cut");
    note.hidden = !head.left;
    note.textContent = head.left
      ? `Only the start is shown: ${count(head.left)} of the answer's ${count(head.whole)} characters are not. Copy copies all of it.`
      : "";
    $("copy-answer").disabled = false;
    const meta = [];
    if (ok && isHttpAnswer(value)) {
      meta.push(`${value.status} ${value.status_text}`, `${value.time} ms`);
      $("view-page").hidden = !lastPage;
    } else {
      meta.push(`${elapsed} ms`);
    }
    if (kept) meta.push(`${count(kept.size)} bytes`);
    else if (raw.length > PARSE_MAX) meta.push(`${count(raw.length)} characters`);
    $("answer-meta").textContent = meta.join(" \u00b7 ");
    if (!ok) markFailedArg(value);
  }

  // A Copy that fails says so beside the answer.
  function copyFailed(asked, why) {
    if (lastAnswer !== asked) return;
    const reason = typeof why === "string" ? why : why && typeof why.text === "string" ? why.text : String(why);
    let said = reason;
    try { said = JSON.parse(reason); } catch (e) { /* said as it came */ }
    const meta = $("answer-meta");
    meta.textContent = meta.textContent.replace(/ \u00b7 Not copied: .*$/, "") + ` \u00b7 Not copied: ${String(said).slice(0, 300)}`;
    meta.classList.add("copy-failed");
  }

  async function copyAnswer() {
    if (lastAnswer === null || !bridge) return;
    const button = $("copy-answer");
    const asked = lastAnswer;
    $("answer-meta").classList.remove("copy-failed");
    if (typeof asked === "object" && asked.kept) {
      // The whole answer goes from the back end to the clipboard.
      button.disabled = true;
      button.textContent = "Copying\u2026";
      try {
        await bridge.invoke("__copy_answer", { id: asked.kept });
      } catch (e) {
        copyFailed(asked, e);
      } finally {
        button.textContent = "Copy";
        if (lastAnswer === asked) button.disabled = false;
      }
      return;
    }
    let text = asked;
    if (typeof text !== "string") {
      button.disabled = true;
      button.textContent = "Copying\u2026";
      try {
        text = await layOutWhole(asked.raw);
      } catch (e) {
        copyFailed(asked, e && e.message ? e.message : e);
        return;
      } finally {
        button.textContent = "Copy";
        if (lastAnswer === asked) button.disabled = false;
      }
      if (lastAnswer !== asked) return; // a newer call owns the pane
    }
    try {
      await bridge.invoke("plugin:clipboard-manager|write_text", { text });
    } catch (e) {
      copyFailed(asked, e);
    }
  }

  async function invokeSelected() {
    if (!selected || !bridge) return;
    const seq = ++callSeq;
    const text = $("args").value;
    let args;
    try {
      args = JSON.parse(text.trim() || "{}");
      $("args-error").textContent = "";
    } catch (e) {
      $("args-error").textContent = "Not valid JSON: " + e.message;
      clearAnswer("");
      return;
    }
    lastArgs[selected.name] = text;
    saveArgs();
    clearAnswer("\u2026");
    const name = selected.name;
    const started = performance.now();
    let ok = true, got;
    try {
      got = await bridge.invoke(name, args, { text: true, head: true });
    } catch (err) {
      ok = false;
      got = err;
    }
    const elapsed = Math.round(performance.now() - started);
    if (seq !== callSeq) return; // a newer call owns the pane
    // The back end hands over an answer's head only, and keeps the rest.
    const answered = got && typeof got === "object" && typeof got.text === "string" && "kept" in got;
    show(ok, answered ? got.text : got, elapsed, answered && got.kept ? got : null);
    remember({ name, args: text, ok, answer: $("answer").textContent.slice(0, 2000), at: Date.now(), ms: elapsed });
  }

  // ---- history ---------------------------------------------------------

  // What could not be kept across a restart, said under the history.
  const unkept = { history: "", args: "" };
  function showUnkept() {
    const text = [unkept.history, unkept.args].filter(Boolean).join(" ");
    $("history-note").textContent = text;
    $("history-note").hidden = !text;
  }

  // The history is stored newest first: what does not fit in the store is
  // its oldest calls, which are left out, never the whole history.
  function saveHistory() {
    let kept = history.length;
    while (kept > 0 && !store.set("history", history.slice(0, kept))) kept--;
    const lost = history.length - kept;
    unkept.history = !lost ? ""
      : kept ? (lost === 1 ? "The oldest call does not fit in the page's storage and is not"
        : `The ${count(lost)} oldest calls do not fit in the page's storage and are not`) + " kept across a restart."
      : "The history does not fit in the page's storage and is not kept across a restart.";
    showUnkept();
  }

  // The editor's text for each command, as far as it fits: a text over
  // ARGS_KEPT is remembered only until the page restarts, and so are the
  // largest ones while the rest does not fit in the store.
  function saveArgs() {
    const names = Object.keys(lastArgs);
    const over = names.filter((n) => lastArgs[n].length > ARGS_KEPT);
    const kept = names.filter((n) => lastArgs[n].length <= ARGS_KEPT).sort((a, b) => lastArgs[a].length - lastArgs[b].length);
    const left = [];
    for (;;) {
      const out = {};
      for (const n of kept) out[n] = lastArgs[n];
      if (store.set("args", out) || !kept.length) break;
      left.push(kept.pop());
    }
    const notes = over.map((n) => `The arguments of ${n} are over ${count(ARGS_KEPT)} characters (${count(lastArgs[n].length)}) and are not kept across a restart.`);
    if (left.length) notes.push(`The arguments of ${left.join(", ")} do not fit in the page's storage and are not kept across a restart.`);
    unkept.args = notes.join(" ");
    showUnkept();
  }

  function remember(entry) {
    const args = entry.args;
    entry.args = args.slice(0, ARGS_KEPT);
    if (args.length > ARGS_KEPT) entry.argsLength = args.length;
    history.unshift(entry);
    history = history.slice(0, HISTORY_MAX);
    saveHistory();
    renderHistory();
  }

  function renderHistory() {
    const list = $("history-list");
    list.textContent = "";
    history.forEach((h, i) => {
      const li = document.createElement("li");
      li.dataset.index = String(i);
      li.className = h.ok ? "ok" : "err";
      li.title = h.answer;
      const head = document.createElement("div");
      head.className = "row";
      const name = document.createElement("code");
      name.textContent = h.name;
      const when = document.createElement("span");
      when.className = "muted";
      when.textContent = `${new Date(h.at).toLocaleTimeString()} · ${h.ms} ms`;
      head.append(name, when);
      const args = document.createElement("div");
      args.className = "muted small";
      args.textContent = h.args.slice(0, 1000).replace(/\s+/g, " ").slice(0, 120);
      if (h.argsLength) args.textContent += ` \u2026 (${count(h.argsLength)} characters)`;
      const again = document.createElement("button");
      again.type = "button";
      again.className = "ghost rerun";
      again.textContent = "Run again";
      again.addEventListener("click", () => rerun(i));
      li.append(head, args, again);
      list.append(li);
    });
  }

  // A call whose arguments were kept only in part is put back in the editor
  // to be completed, never sent cut.
  function rerun(i) {
    const h = history[i];
    if (!h) return;
    $("filter").value = "";
    renderList();
    select(h.name, h.args);
    if (h.argsLength) {
      $("args-error").textContent = `Only the first ${count(h.args.length)} of this call's ${count(h.argsLength)} characters of arguments were kept: complete them to run it again.`;
      return;
    }
    invokeSelected();
  }

  // ---- events ----------------------------------------------------------

  // Events are drawn newest first, in a frame at most every EVENT_DRAW_MS, so
  // a flood of them costs the page one small list update a tenth of a second
  // (drawn each frame, the list took half the page's time under a flood):
  // the newest EVENTS_PER_DRAW that came since the last draw, each showing the
  // start of its payload. An event after a quiet spell is drawn in the next
  // frame. The list is a fixed set of at most EVENTS_SHOWN entries: once full,
  // the oldest entries are moved to the top and given the new text, so a
  // flood makes no new nodes for the collector to find.
  const EVENTS_SHOWN = 200;
  const EVENTS_PER_DRAW = 25;
  const EVENT_TEXT_SHOWN = 500;
  const EVENT_DRAW_MS = 100;
  const timeFormat = new Intl.DateTimeFormat(undefined, { hour: "numeric", minute: "numeric", second: "numeric" });
  let arrived = [];
  let drawPending = false;
  let lastDraw = -Infinity;

  // The payload is written out only as far as it is shown, so that an event
  // of any size costs a draw no more than EVENT_TEXT_SHOWN characters.
  function jsonHead(value, max) {
    let out = "", full = true;
    const put = (s) => {
      if (out.length + s.length <= max) { out += s; return true; }
      out += s.slice(0, max - out.length);
      return (full = false);
    };
    const walk = (v) => {
      if (typeof v === "string") return put(JSON.stringify(v.length > max ? v.slice(0, max + 1) : v));
      if (v === null || typeof v !== "object") return put(String(JSON.stringify(v) ?? "null"));
      if (Array.isArray(v)) {
        if (!put("[")) return false;
        for (let i = 0; i < v.length; i++) if ((i && !put(",")) || !walk(v[i])) return false;
        return put("]");
      }
      if (!put("{")) return false;
      let first = true;
      for (const key in v) {
        if (!Object.prototype.hasOwnProperty.call(v, key) || v[key] === undefined) continue;
        if ((!first && !put(",")) || !put(JSON.stringify(key) + ":") || !walk(v[key])) return false;
        first = false;
      }
      return put("}");
    };
    if (value === undefined) return { text: "undefined", full: true };
    walk(value);
    return { text: out, full };
  }

  function eventText(at, name, payload) {
    const head = jsonHead(payload, EVENT_TEXT_SHOWN);
    const text = head.full ? head.text : `${head.text}\u2026 (longer than ${EVENT_TEXT_SHOWN} characters)`;
    return `${timeFormat.format(at)}  ${name}\n${text}`;
  }

  function drawEvents() {
    drawPending = false;
    lastDraw = performance.now();
    const list = $("event-list");
    const fresh = [];
    for (let i = arrived.length - 1; i >= 0; i--) {
      let li = null;
      if (list.childElementCount + fresh.length >= EVENTS_SHOWN) li = list.lastElementChild;
      if (li) {
        li.remove();
        li.firstChild.data = eventText(...arrived[i]);
      } else {
        li = document.createElement("li");
        li.append(eventText(...arrived[i]));
      }
      fresh.push(li);
    }
    arrived = [];
    list.prepend(...fresh);
  }

  function addEvent(name, payload) {
    if (eventFilter && name !== eventFilter) return;
    if (arrived.length === EVENTS_PER_DRAW) arrived.shift();
    arrived.push([Date.now(), name, payload]);
    if (drawPending) return;
    drawPending = true;
    const wait = lastDraw + EVENT_DRAW_MS - performance.now();
    if (wait > 0) setTimeout(() => requestAnimationFrame(drawEvents), wait);
    else requestAnimationFrame(drawEvents);
  }

  function listenEvents() {
    if (unlisten) unlisten();
    unlisten = bridge ? bridge.listen("*", (e) => addEvent(e.event, e.payload)) : null;
  }

  // ---- keyboard --------------------------------------------------------

  function setUpKeys() {
    $("filter").addEventListener("keydown", (e) => {
      if (e.key === "ArrowDown") { e.preventDefault(); moveCursor(1); }
      else if (e.key === "ArrowUp") { e.preventDefault(); moveCursor(-1); }
      else if (e.key === "Enter" && !e.ctrlKey) {
        e.preventDefault();
        const c = shown[cursor >= 0 ? cursor : 0];
        if (c) { select(c.name); $("args").focus(); }
      }
    });
    document.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
        e.preventDefault();
        invokeSelected();
      } else if (e.key === "Escape") {
        $("filter").focus();
        $("filter").select();
      } else if (e.key === "F5" || ((e.ctrlKey || e.metaKey) && (e.key === "r" || e.key === "R"))) {
        e.preventDefault(); // no reload: the back end keeps state for this page
      }
    });
    document.addEventListener("contextmenu", (e) => {
      if (!e.target.closest("textarea, input")) e.preventDefault();
    });
  }

  // ---- start -----------------------------------------------------------

  async function fetchJson(path, fallback) {
    try {
      return await (await fetch(path)).json();
    } catch (e) {
      return fallback;
    }
  }

  async function start() {
    setUpTitleBar();
    setUpKeys();
    $("filter").addEventListener("input", () => { cursor = 0; renderList(); });
    $("built-only").addEventListener("change", renderList);
    $("invoke").addEventListener("click", invokeSelected);
    $("clear-events").addEventListener("click", () => { arrived = []; $("event-list").textContent = ""; });
    $("clear-history").addEventListener("click", () => { history = []; saveHistory(); renderHistory(); });
    $("event-name").addEventListener("change", (e) => { eventFilter = e.target.value.trim(); });
    $("copy-answer").addEventListener("click", copyAnswer);
    $("view-page").addEventListener("click", () => {
      const frame = $("answer-page");
      const asPage = frame.hidden;
      if (asPage) {
        // A sandbox without scripts: the page is shown, never given a channel.
        frame.srcdoc = lastPage;
      }
      frame.hidden = !asPage;
      $("answer").hidden = asPage;
      $("view-page").textContent = asPage ? "View as text" : "View as page";
    });

    [commands, bound] = await Promise.all([fetchJson("/commands.json", []), fetchJson("/command-args.json", {})]);
    const builtCount = commands.filter(isBuilt).length;
    $("filter").placeholder = `Search ${commands.length} commands`;
    $("built-count").textContent = `(${builtCount} of ${commands.length})`;
    renderList();
    renderHistory();
    const info = await fetchJson("/app.json", null);
    if (info) {
      $("product").textContent = info.name;
      $("version").textContent = info.version;
    }
    if (bridge) {
      $("status").textContent = "connected";
      listenEvents();
      followMaximized();
    } else {
      $("status").textContent = "no back end on this page";
    }
    window.__console = { select, invokeSelected, rerun, copyAnswer, answerHead, layOutWhole, commands: () => commands, bound: () => bound };
    $("filter").focus();
    document.body.dataset.ready = "true";
  }

  document.addEventListener("DOMContentLoaded", start);
})();
