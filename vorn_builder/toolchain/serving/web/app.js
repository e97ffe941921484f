// The chat page: talks to the OpenAI-compatible API on the origin that served it.
"use strict";

// The key is kept for this tab's session only; the conversation, the settings and the
// chosen model survive a reload.
const KEY_STORAGE = "vorn.apiKey";
const CHAT_STORAGE = "vorn.chat";
const SETTINGS_STORAGE = "vorn.settings";
const MODEL_STORAGE = "vorn.model";

const page = {
  picker: document.getElementById("model-picker"),
  settingsToggle: document.getElementById("settings-toggle"),
  settings: document.getElementById("settings"),
  systemPrompt: document.getElementById("system-prompt"),
  temperature: document.getElementById("temperature"),
  maxTokens: document.getElementById("max-tokens"),
  messages: document.getElementById("messages"),
  empty: document.getElementById("empty"),
  status: document.getElementById("status"),
  retry: document.getElementById("retry"),
  ask: document.getElementById("ask"),
  prompt: document.getElementById("prompt"),
  send: document.getElementById("send"),
  stop: document.getElementById("stop"),
  clear: document.getElementById("clear"),
  keyForm: document.getElementById("key-form"),
  keyInput: document.getElementById("api-key"),
};

// Each message is a record {role, content, model, note, left}; `left` marks a question
// that got no answer and its empty answer, which are shown but not sent again.
const VIEW = Symbol("view");
const chat = {
  messages: [],
  controller: null,
  streaming: null,
  retry: null,
};

class ConnectionLost extends Error {}

// Server-sent events, fed with text as it arrives. Follows the event-stream rules:
// lines end in CRLF, LF or CR, a blank line ends an event, its "data" lines join
// with LF, and a line starting with a colon is a comment.
class EventStreamParser {
  constructor() {
    this.buffer = "";
    this.data = [];
  }

  // The data of every event that the text completes.
  feed(text) {
    this.buffer += text;
    const events = [];
    for (;;) {
      const match = /\r\n|\n|\r/.exec(this.buffer);
      if (match === null) break;
      // A CR at the very end may be the first half of a CRLF split across reads.
      if (match[0] === "\r" && match.index === this.buffer.length - 1) break;
      const line = this.buffer.slice(0, match.index);
      this.buffer = this.buffer.slice(match.index + match[0].length);
      if (line === "") {
        if (this.data.length > 0) events.push(this.data.join("\n"));
        this.data = [];
      } else if (!line.startsWith(":")) {
        const colon = line.indexOf(":");
        const field = colon < 0 ? line : line.slice(0, colon);
        let value = colon < 0 ? "" : line.slice(colon + 1);
        if (value.startsWith(" ")) value = value.slice(1);
        if (field === "data") this.data.push(value);
      }
    }
    return events;
  }
}

// --- storage -------------------------------------------------------------------------------

function apiKey() {
  return sessionStorage.getItem(KEY_STORAGE) || "";
}

function apiHeaders(extra) {
  const headers = Object.assign({}, extra);
  const key = apiKey();
  if (key) headers["Authorization"] = "Bearer " + key;
  return headers;
}

function readStored(name) {
  try {
    return JSON.parse(localStorage.getItem(name) || "null");
  } catch (_) {
    return null; // written by something else: start afresh
  }
}

function store(name, value) {
  try {
    if (value === null) localStorage.removeItem(name);
    else localStorage.setItem(name, JSON.stringify(value));
  } catch (error) {
    showStatus(`cannot keep the conversation in this browser: ${error.message}`);
  }
}

function saveChat() {
  if (chat.messages.length === 0) {
    store(CHAT_STORAGE, null);
    return;
  }
  // An answer still streaming is kept as interrupted: a reload ends the stream.
  const saved = chat.messages.map(({ role, content, model, note, left }) => ({ role, content, model, note, left }));
  const at = chat.messages.indexOf(chat.streaming);
  if (at >= 0) {
    saved[at].note = "interrupted";
    saved[at].left = saved[at].content === "";
    if (at > 0) saved[at - 1].left = saved[at].left;
  }
  store(CHAT_STORAGE, { messages: saved });
}

function restoreChat() {
  const saved = readStored(CHAT_STORAGE);
  const records = saved && Array.isArray(saved.messages) ? saved.messages : [];
  for (const record of records) {
    if ((record.role !== "user" && record.role !== "assistant") || typeof record.content !== "string") continue;
    addMessage({
      role: record.role,
      content: record.content,
      model: typeof record.model === "string" ? record.model : "",
      note: typeof record.note === "string" ? record.note : "",
      left: record.left === true,
    });
  }
}

// --- settings ------------------------------------------------------------------------------

function restoreSettings() {
  const saved = readStored(SETTINGS_STORAGE) || {};
  page.systemPrompt.value = typeof saved.system === "string" ? saved.system : "";
  page.temperature.value = typeof saved.temperature === "string" ? saved.temperature : "";
  page.maxTokens.value = typeof saved.maxTokens === "string" ? saved.maxTokens : "";
}

function saveSettings() {
  store(SETTINGS_STORAGE, {
    system: page.systemPrompt.value,
    temperature: page.temperature.value,
    maxTokens: page.maxTokens.value,
  });
}

function showSettings(shown) {
  page.settings.hidden = !shown;
  page.settingsToggle.setAttribute("aria-expanded", String(shown));
}

// Whether the settings can be sent; if not, the panel opens and the status says why.
function settingsValid() {
  const wrong = !page.temperature.validity.valid ? "the temperature must be a number from 0 to 2"
    : !page.maxTokens.validity.valid ? "the max tokens must be a whole number of at least 1" : "";
  if (wrong) {
    showSettings(true);
    showStatus(wrong);
  }
  return wrong === "";
}

// The request's messages and sampling fields from the settings; empty fields are left to
// the server.
function withSettings(request) {
  const system = page.systemPrompt.value.trim();
  if (system) request.messages.unshift({ role: "system", content: system });
  if (page.temperature.value !== "") request.temperature = Number(page.temperature.value);
  if (page.maxTokens.value !== "") request.max_tokens = Number(page.maxTokens.value);
  return request;
}

// --- status and models ---------------------------------------------------------------------

// `retry`, when given, is what the status line's Retry button does.
function showStatus(text, retry) {
  page.status.textContent = text;
  chat.retry = retry || null;
  page.retry.hidden = chat.retry === null;
}

async function errorText(response) {
  let detail = "";
  try {
    const body = await response.json();
    detail = (body.error && (body.error.message || body.error)) || body.detail || "";
    if (typeof detail !== "string") detail = JSON.stringify(detail);
  } catch (_) {
    // Not JSON: the status line says enough.
  }
  return `the server answered ${response.status} ${response.statusText}` + (detail ? `: ${detail}` : "");
}

function needKey(message) {
  page.keyForm.hidden = false;
  page.keyInput.focus();
  showStatus(message);
}

function pickerNote(text) {
  const option = document.createElement("option");
  option.value = "";
  option.textContent = text;
  page.picker.replaceChildren(option);
  page.picker.disabled = true;
}

async function loadModels() {
  let response;
  try {
    response = await fetch("/v1/models", { headers: apiHeaders() });
  } catch (error) {
    pickerNote("no server");
    showStatus(`cannot reach the server (${error.message})`, loadModels);
    return;
  }
  if (response.status === 401 || response.status === 403) {
    pickerNote("locked");
    needKey(apiKey() ? "the API key was refused; enter the right one" : "enter the server's API key to chat");
    return;
  }
  if (!response.ok) {
    showStatus(await errorText(response), loadModels);
    return;
  }
  let body = {};
  try {
    body = await response.json();
  } catch (_) {
    // Reported below as no model.
  }
  const ids = (Array.isArray(body.data) ? body.data : []).map((model) => model && model.id).filter((id) => typeof id === "string" && id);
  if (ids.length === 0) {
    pickerNote("no model");
    showStatus("the server lists no model", loadModels);
    return;
  }
  // The server lists its default first; a choice made earlier wins while it is served.
  const chosen = readStored(MODEL_STORAGE);
  page.picker.replaceChildren(...ids.map((id) => {
    const option = document.createElement("option");
    option.value = id;
    option.textContent = id;
    return option;
  }));
  page.picker.value = ids.includes(chosen) ? chosen : ids[0];
  page.picker.disabled = false;
  page.keyForm.hidden = true;
  showStatus("");
}

// --- messages ------------------------------------------------------------------------------

function nearBottom() {
  const list = page.messages;
  return list.scrollHeight - list.scrollTop - list.clientHeight < 48;
}

function scrollToEnd() {
  page.messages.scrollTop = page.messages.scrollHeight;
}

// Each shown block's markup as rendered, before the user touched it (a copy button's
// "Copied" is no change of the answer).
const renderedAs = new WeakMap();

// Puts the blocks of `fresh` into `target`, keeping each block that did not change, so
// a finished block (and its copy button) stays put while the rest of the answer streams.
function replaceChanged(target, fresh) {
  const blocks = [...fresh.childNodes];
  blocks.forEach((block, at) => {
    const old = target.childNodes[at];
    if (old !== undefined && renderedAs.get(old)?.isEqualNode(block)) return;
    renderedAs.set(block, block.cloneNode(true));
    if (old === undefined) target.appendChild(block);
    else old.replaceWith(block);
  });
  while (target.childNodes.length > blocks.length) target.lastChild.remove();
}

function paint(record) {
  const view = record[VIEW];
  const follow = nearBottom();
  if (record.role === "assistant") {
    view.by.textContent = record.model || "";
    replaceChanged(view.text, Markdown.render(record.content));
  } else {
    view.text.textContent = record.content;
  }
  view.note.textContent = record.note ? `(${record.note})` : "";
  view.root.classList.toggle("streaming", record === chat.streaming);
  if (follow) scrollToEnd();
}

function addMessage(record) {
  const root = document.createElement("div");
  root.className = `message ${record.role}`;
  const by = document.createElement("div");
  by.className = "by";
  by.title = "the model that answered";
  const text = document.createElement("div");
  text.className = "text";
  const note = document.createElement("span");
  note.className = "note";
  if (record.role === "assistant") root.appendChild(by);
  root.append(text, note);
  record[VIEW] = { root, by, text, note };
  chat.messages.push(record);
  page.messages.appendChild(root);
  page.empty.hidden = true;
  paint(record);
  scrollToEnd();
  return record;
}

function removeMessage(record) {
  record[VIEW].root.remove();
  chat.messages.splice(chat.messages.indexOf(record), 1);
}

// The conversation as the API takes it: what was asked and answered, nothing shown only.
function conversation() {
  return chat.messages.filter((record) => !record.left).map(({ role, content }) => ({ role, content }));
}

function setBusy(busy) {
  page.send.disabled = busy;
  page.stop.disabled = !busy;
}

// Streams one answer into `record`; returns when the server ends it, throws when stopped,
// refused or cut off.
async function streamAnswer(record, request, signal) {
  let response;
  try {
    response = await fetch("/v1/chat/completions", {
      method: "POST",
      headers: apiHeaders({ "Content-Type": "application/json", Accept: "text/event-stream" }),
      body: JSON.stringify(request),
      signal,
    });
  } catch (error) {
    // fetch reports an unreachable server as a bare TypeError ("Failed to fetch").
    throw error instanceof TypeError ? new ConnectionLost(error.message) : error;
  }
  if (response.status === 401 || response.status === 403) {
    needKey("the server refused the API key; enter the right one");
    throw new Error(await errorText(response));
  }
  if (!response.ok) throw new Error(await errorText(response));
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  const parser = new EventStreamParser();
  let painted = true;
  const repaint = () => {
    painted = true;
    paint(record);
  };
  for (;;) {
    let read;
    try {
      read = await reader.read();
    } catch (error) {
      throw error instanceof TypeError ? new ConnectionLost(error.message) : error;
    }
    const { value, done } = read;
    const text = done ? decoder.decode() : decoder.decode(value, { stream: true });
    for (const data of parser.feed(text)) {
      if (data === "[DONE]") return;
      const chunk = JSON.parse(data);
      if (chunk.error) throw new Error(chunk.error.message || JSON.stringify(chunk.error));
      if (typeof chunk.model === "string" && chunk.model) record.model = chunk.model;
      const choice = (chunk.choices || [])[0];
      const piece = choice && choice.delta && choice.delta.content;
      if (piece) {
        record.content += piece;
        // One render per frame however many pieces arrive in it.
        if (painted) {
          painted = false;
          requestAnimationFrame(repaint);
        }
      }
    }
    // Every answer ends with [DONE]; a stream that stops before it was cut off.
    if (done) throw new ConnectionLost("the answer stopped before its end");
  }
}

async function answer(question) {
  const request = withSettings({ model: page.picker.value, messages: conversation(), stream: true });
  const record = addMessage({ role: "assistant", content: "", model: request.model, note: "", left: false });
  chat.streaming = record;
  chat.controller = new AbortController();
  setBusy(true);
  showStatus("");
  saveChat();
  try {
    await streamAnswer(record, request, chat.controller.signal);
  } catch (error) {
    if (error.name === "AbortError") {
      record.note = "stopped";
    } else if (error instanceof ConnectionLost) {
      record.note = "connection lost";
      showStatus(`lost the connection to the server (${error.message})`, () => retry(question, record));
    } else {
      record.note = "failed";
      showStatus(error.message, () => retry(question, record));
    }
  } finally {
    chat.streaming = null;
    chat.controller = null;
    setBusy(false);
  }
  // Nothing came back: the question is not sent again with the next one.
  record.left = question.left = record.content === "";
  paint(record);
  saveChat();
  page.prompt.focus();
}

// Asks `question` again in place of its failed answer.
function retry(question, failed) {
  if (chat.controller !== null || !chat.messages.includes(failed) || !settingsValid()) return;
  removeMessage(failed);
  question.left = false;
  answer(question);
}

function ask(text) {
  const question = addMessage({ role: "user", content: text, model: "", note: "", left: false });
  answer(question);
}

// --- wiring --------------------------------------------------------------------------------

page.ask.addEventListener("submit", (event) => {
  event.preventDefault();
  const text = page.prompt.value.trim();
  if (!text || chat.controller !== null) return;
  if (page.picker.value === "") {
    showStatus("no model to ask yet", loadModels);
    loadModels();
    return;
  }
  if (!settingsValid()) return;
  page.prompt.value = "";
  ask(text);
});

page.prompt.addEventListener("keydown", (event) => {
  if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
    event.preventDefault();
    page.ask.requestSubmit();
  }
});

page.stop.addEventListener("click", () => {
  if (chat.controller !== null) chat.controller.abort();
});

page.retry.addEventListener("click", () => {
  const again = chat.retry;
  showStatus("");
  if (again !== null) again();
});

page.clear.addEventListener("click", () => {
  if (chat.controller !== null) chat.controller.abort();
  for (const record of [...chat.messages]) removeMessage(record);
  page.empty.hidden = false;
  saveChat();
  showStatus("");
  page.prompt.focus();
});

page.settingsToggle.addEventListener("click", () => showSettings(page.settings.hidden));
for (const input of [page.systemPrompt, page.temperature, page.maxTokens]) {
  input.addEventListener("input", saveSettings);
}
page.picker.addEventListener("change", () => store(MODEL_STORAGE, page.picker.value));

page.keyForm.addEventListener("submit", (event) => {
  event.preventDefault();
  sessionStorage.setItem(KEY_STORAGE, page.keyInput.value.trim());
  page.keyInput.value = "";
  loadModels();
});

window.addEventListener("pagehide", saveChat);

restoreSettings();
restoreChat();
loadModels();
