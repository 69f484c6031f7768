// The captured-mail page: the list (live through /api/v1/events), search,
// paging, one message with its HTML in a sandboxed frame, its text, headers,
// source and attachments, delete and release. Every text that comes from a
// message is put in the page with textContent, never as markup.
"use strict";

const PAGE = 50;
const state = { start: 0, query: "", total: 0, matched: 0, unread: 0, rows: [], open: null,
                relay: null, remote: false };
const $ = (id) => document.getElementById(id);

async function api(method, path, body) {
  const options = { method, headers: {} };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  const response = await fetch(path, options);
  const text = await response.text();
  if (!response.ok) throw new Error(text.trim() || response.statusText);
  const type = response.headers.get("Content-Type") || "";
  return type.startsWith("application/json") ? JSON.parse(text) : text;
}

function showError(error) {
  const box = $("error");
  box.textContent = error ? String(error.message || error) : "";
  box.hidden = !error;
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function addressText(a) {
  if (!a || (!a.Name && !a.Address)) return "";
  return a.Name ? `${a.Name} <${a.Address}>` : a.Address;
}

function when(iso) {
  const d = new Date(iso);
  const today = new Date();
  return d.toDateString() === today.toDateString()
    ? d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" })
    : d.toLocaleString();
}

// The list -----------------------------------------------------------------

async function load() {
  try {
    const paging = `start=${state.start}&limit=${PAGE}`;
    const page = state.query
      ? await api("GET", `/api/v1/search?query=${encodeURIComponent(state.query)}&${paging}`)
      : await api("GET", `/api/v1/messages?${paging}`);
    state.rows = page.messages;
    state.total = page.total;
    state.unread = page.unread;
    state.matched = page.messages_count;
    showError(null);
    renderList();
  } catch (e) {
    showError(e);
  }
}

function row(m) {
  const li = el("li", m.Read ? "" : "unread");
  li.dataset.id = m.ID;
  const from = el("span", "from", addressText(m.From) || "(no sender)");
  const time = el("span", "time", when(m.Created));
  if (m.Attachments > 0) time.prepend(el("span", "clip"));
  li.append(from, time, el("span", "subject", m.Subject || "(no subject)"),
            el("span", "snippet", m.Snippet));
  if (state.open && state.open.ID === m.ID) li.classList.add("selected");
  li.addEventListener("click", () => { location.hash = `#/message/${m.ID}`; });
  return li;
}

function renderList() {
  const list = $("list");
  list.replaceChildren(...state.rows.map(row));
  $("empty").hidden = state.rows.length > 0;
  const last = Math.min(state.start + state.rows.length, state.matched);
  $("page-info").textContent = state.matched === 0 ? ""
    : `${state.start + 1}–${last} of ${state.matched}`;
  $("newer").disabled = state.start === 0;
  $("older").disabled = state.start + PAGE >= state.matched;
  $("counts").textContent = `${state.total} messages, ${state.unread} unread`;
}

// Live updates -------------------------------------------------------------

function listen() {
  const events = new EventSource("/api/v1/events");
  events.onopen = () => { $("live").classList.add("on"); load(); };
  events.onerror = () => $("live").classList.remove("on");
  events.addEventListener("new", (e) => {
    const m = JSON.parse(e.data);
    state.total += 1;
    state.unread += m.Read ? 0 : 1;
    if (!state.query && state.start === 0) {
      state.rows.unshift(m);
      if (state.rows.length > PAGE) state.rows.pop();
      state.matched += 1;
      renderList();
    } else {
      load();
    }
  });
  events.addEventListener("update", (e) => {
    const change = JSON.parse(e.data);
    for (const m of state.rows) {
      if (change.IDs.includes(m.ID)) m.Read = change.Read;
    }
    if (state.open && change.IDs.includes(state.open.ID)) state.open.Read = change.Read;
    load();
  });
  events.addEventListener("delete", (e) => {
    const gone = JSON.parse(e.data).IDs;
    if (state.open && gone.includes(state.open.ID)) closeMessage();
    load();
  });
  events.addEventListener("reload", load);
}

// One message --------------------------------------------------------------

function meta(label, value) {
  if (!value) return [];
  return [el("dt", "", label), el("dd", "", value)];
}

function selectTab(name) {
  for (const button of document.querySelectorAll(".tabs button")) {
    button.classList.toggle("active", button.dataset.tab === name);
  }
  for (const tab of ["html", "text", "headers", "source"]) $(`tab-${tab}`).hidden = tab !== name;
  if (name === "headers") loadHeaders();
  if (name === "source") loadSource();
}

async function openMessage(id) {
  try {
    const m = await api("GET", `/api/v1/message/${encodeURIComponent(id)}`);
    state.open = m;
    state.remote = false;
    showError(null);
    $("message-pane").hidden = false;
    document.querySelector("main").classList.remove("no-message");
    $("m-subject").textContent = m.Subject || "(no subject)";
    const list = (addresses) => addresses.map(addressText).join(", ");
    $("m-meta").replaceChildren(
      ...meta("From", addressText(m.From)), ...meta("To", list(m.To)), ...meta("Cc", list(m.Cc)),
      ...meta("Bcc", list(m.Bcc)), ...meta("Reply-To", list(m.ReplyTo)),
      ...meta("Date", new Date(m.Date).toLocaleString()),
      ...meta("Envelope", `${m.Envelope.From || "<>"} → ${m.Envelope.To.join(", ")}`),
      ...meta("Authenticated", m.Envelope.Username),
      ...meta("Size", `${m.Size} bytes`));
    $("m-attachments").replaceChildren(...m.Attachments.map((a) => {
      const li = el("li");
      const link = el("a", "", `${a.FileName || "part " + a.PartID} (${a.Size} bytes)`);
      link.href = `/api/v1/message/${m.ID}/part/${a.PartID}?download=1`;
      link.download = a.FileName || `part-${a.PartID}`;
      li.append(link);
      return li;
    }));
    $("tab-text").textContent = m.Text;
    $("tab-source").textContent = "";
    $("headers-table").replaceChildren();
    $("download-raw").href = `/api/v1/message/${m.ID}/raw?dl=1`;
    $("toggle-read").textContent = "Mark unread";
    $("release").hidden = !(state.relay && state.relay.Enabled);
    const frame = $("html-frame");
    if (m.HTML) {
      frame.src = `/view/${m.ID}.html?embed=1`;
      selectTab("html");
    } else {
      frame.src = "about:blank";
      selectTab("text");
    }
    document.querySelector('.tabs button[data-tab="html"]').disabled = !m.HTML;
    for (const li of $("list").children) li.classList.toggle("selected", li.dataset.id === m.ID);
  } catch (e) {
    showError(e);
    closeMessage();
  }
}

function closeMessage() {
  state.open = null;
  $("message-pane").hidden = true;
  $("html-frame").src = "about:blank";
  document.querySelector("main").classList.add("no-message");
  for (const li of $("list").children) li.classList.remove("selected");
  if (location.hash.startsWith("#/message/")) history.replaceState(null, "", "#/");
}

async function loadHeaders() {
  if (!state.open || $("headers-table").children.length > 0) return;
  const headers = await api("GET", `/api/v1/message/${state.open.ID}/headers`);
  const rows = [];
  for (const [name, values] of Object.entries(headers)) {
    for (const value of values) {
      const tr = el("tr");
      tr.append(el("th", "", name), el("td", "", value));
      rows.push(tr);
    }
  }
  $("headers-table").replaceChildren(...rows);
}

async function loadSource() {
  if (!state.open || $("tab-source").textContent) return;
  $("tab-source").textContent = await api("GET", `/api/v1/message/${state.open.ID}/raw`);
}

// Actions ------------------------------------------------------------------

async function act(action) {
  try {
    await action();
    showError(null);
  } catch (e) {
    showError(e);
  }
}

function route() {
  const found = location.hash.match(/^#\/message\/([A-Za-z0-9]+)$/);
  if (found) openMessage(found[1]);
  else closeMessage();
}

function wire() {
  $("search-form").addEventListener("submit", (e) => {
    e.preventDefault();
    state.query = $("query").value.trim();
    state.start = 0;
    load();
  });
  $("query").addEventListener("search", () => {
    if (!$("query").value) { state.query = ""; state.start = 0; load(); }
  });
  $("newer").addEventListener("click", () => { state.start = Math.max(0, state.start - PAGE); load(); });
  $("older").addEventListener("click", () => { state.start += PAGE; load(); });
  $("mark-all-read").addEventListener("click", () =>
    act(() => api("PUT", "/api/v1/messages", { Read: true })));
  $("delete-all").addEventListener("click", () => {
    if (confirm("Delete every message?")) act(() => api("DELETE", "/api/v1/messages"));
  });
  $("close").addEventListener("click", closeMessage);
  $("delete").addEventListener("click", () => act(async () => {
    const id = state.open.ID;
    await api("DELETE", "/api/v1/messages", { IDs: [id] });
    closeMessage();
    load();
  }));
  $("toggle-read").addEventListener("click", () => act(async () => {
    const read = $("toggle-read").textContent !== "Mark unread";
    await api("PUT", "/api/v1/messages", { IDs: [state.open.ID], Read: read });
    $("toggle-read").textContent = read ? "Mark unread" : "Mark read";
  }));
  $("load-images").addEventListener("click", () => {
    if (!state.open) return;
    state.remote = true;
    $("html-frame").src = `/view/${state.open.ID}.html?embed=1&remote=1`;
  });
  for (const button of document.querySelectorAll(".tabs button")) {
    button.addEventListener("click", () => act(() => selectTab(button.dataset.tab)));
  }
  $("release").addEventListener("click", () => {
    $("release-server").textContent = state.relay.SMTPServer;
    $("release-to").value = state.open.Envelope.To.join(", ");
    $("release-result").textContent = "";
    $("release-dialog").showModal();
  });
  $("release-form").addEventListener("submit", (e) => {
    if (e.submitter && e.submitter.value !== "send") return;
    e.preventDefault();
    const to = $("release-to").value.split(",").map((s) => s.trim()).filter(Boolean);
    api("POST", `/api/v1/message/${state.open.ID}/release`, { To: to })
      .then(() => { $("release-result").textContent = "Sent."; })
      .catch((err) => { $("release-result").textContent = err.message; });
  });
  window.addEventListener("hashchange", route);
}

async function start() {
  wire();
  document.querySelector("main").classList.add("no-message");
  try {
    state.relay = (await api("GET", "/api/v1/webui")).MessageRelay;
  } catch (e) {
    showError(e);
  }
  await load();
  listen();
  route();
}

start();
