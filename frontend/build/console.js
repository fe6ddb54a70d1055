// The developer console: every command of the back end, a JSON editor for the
// arguments, the answer, and the events as they arrive.
(() => {
  "use strict";
  const $ = (id) => document.getElementById(id);
  const bridge = window.__QUORVY__;
  let commands = [];
  let selected = null;
  let eventFilter = "";
  let unlisten = null;

  function renderList() {
    const q = $("filter").value.trim().toLowerCase();
    const list = $("command-list");
    list.textContent = "";
    for (const c of commands) {
      if (q && !c.name.includes(q) && !c.ownerName.toLowerCase().includes(q)) continue;
      const li = document.createElement("li");
      li.dataset.name = c.name;
      if (selected && selected.name === c.name) li.classList.add("selected");
      const name = document.createElement("span");
      name.textContent = c.name;
      const mode = document.createElement("span");
      mode.className = "mode";
      mode.textContent = c.mode;
      li.append(name, mode);
      li.addEventListener("click", () => select(c.name));
      list.append(li);
    }
  }

  function select(name) {
    selected = commands.find((c) => c.name === name) || null;
    $("command-name").textContent = selected ? selected.name : "Pick a command";
    $("command-meta").textContent = selected ? `${selected.mode} · ${selected.ownerName}` : "";
    $("invoke").disabled = !selected || !bridge;
    renderList();
  }

  function show(ok, value) {
    const el = $("answer");
    el.className = "answer " + (ok ? "ok" : "err");
    el.textContent = typeof value === "string" && !ok ? value : JSON.stringify(value, null, 2);
  }

  async function invokeSelected() {
    if (!selected) return;
    let args;
    try {
      args = JSON.parse($("args").value || "{}");
      $("args-error").textContent = "";
    } catch (e) {
      $("args-error").textContent = "Not valid JSON: " + e.message;
      return;
    }
    $("answer").className = "answer";
    $("answer").textContent = "…";
    try {
      show(true, await bridge.invoke(selected.name, args));
    } catch (err) {
      show(false, err);
    }
  }

  function addEvent(name, payload) {
    if (eventFilter && name !== eventFilter) return;
    const li = document.createElement("li");
    li.textContent = `${new Date().toLocaleTimeString()}  ${name}\n${JSON.stringify(payload)}`;
    const list = $("event-list");
    list.prepend(li);
    while (list.children.length > 500) list.lastChild.remove();
  }

  function listenEvents() {
    if (unlisten) unlisten();
    unlisten = bridge ? bridge.listen("*", (e) => addEvent(e.event, e.payload)) : null;
  }

  async function start() {
    $("filter").addEventListener("input", renderList);
    $("invoke").addEventListener("click", invokeSelected);
    $("args").addEventListener("keydown", (e) => {
      if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) invokeSelected();
    });
    $("clear-events").addEventListener("click", () => ($("event-list").textContent = ""));
    $("event-name").addEventListener("change", (e) => { eventFilter = e.target.value.trim(); });
    try {
      const res = await fetch("/commands.json");
      commands = await res.json();
    } catch (e) {
      commands = [];
    }
    $("filter").placeholder = `Search ${commands.length} commands`;
    renderList();
    try {
      const info = await (await fetch("/app.json")).json();
      $("product").textContent = info.name;
      $("version").textContent = info.version;
    } catch (e) {
      /* the header keeps its defaults */
    }
    if (bridge) {
      $("status").textContent = "connected";
      listenEvents();
    } else {
      $("status").textContent = "no back end on this page";
    }
    window.__console = { select, invokeSelected, commands: () => commands };
    document.body.dataset.ready = "true";
  }

  document.addEventListener("DOMContentLoaded", start);
})();
