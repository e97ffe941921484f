// The chat page: talks to the OpenAI-compatible API on the origin that served it.
"use strict";

// The key is kept for this tab's session only; the conversations, the settings and the
// chosen model survive a reload.
const KEY_STORAGE = "vorn.apiKey";
// Before the list, the page kept one conversation under this name; it joins the list.
const SINGLE_CHAT_STORAGE = "vorn.chat";
// The list (id, title, last change, size of each) and, one name each, the conversations.
const INDEX_STORAGE = "vorn.chats";
const CHAT_PREFIX = "vorn.chat.";
const CURRENT_STORAGE = "vorn.current";
const SETTINGS_STORAGE = "vorn.settings";
const MODEL_STORAGE = "vorn.model";

// What the list may hold, in characters of its stored text (images count, as their
// data: URLs): well inside a browser's storage for one site, and said on the page.
const KEPT_LIMIT = 3 * 1000 * 1000;
// The longest answer unless the settings say otherwise, as the terminal chat's.
const DEFAULT_MAX_TOKENS = 2048;
// Images are sent as data: URLs of a format the engine decodes; another format, or a
// picture larger than the longest side, is drawn again into one.
const IMAGE_URL = /^data:image\/(?:png|jpeg|gif|bmp);base64,[A-Za-z0-9+/]*={0,2}$/;
const KEPT_IMAGE_TYPES = new Set(["image/png", "image/jpeg"]);
const IMAGE_SIDE = 2048;
const IMAGE_KEPT_BYTES = 2 * 1024 * 1024;
const IMAGE_FILE_LIMIT = 20 * 1024 * 1024;
const IMPORT_FILE_LIMIT = 30 * 1024 * 1024;
const TITLE_LENGTH = 60;
// Kinds a model may have in the server's list; the picker offers the chat kinds.
const CHAT_KINDS = new Set(["chat", "vision"]);

const page = {
  sidebar: document.getElementById("sidebar"),
  listToggle: document.getElementById("list-toggle"),
  newChat: document.getElementById("new-chat"),
  list: document.getElementById("chat-list"),
  noChats: document.getElementById("no-chats"),
  kept: document.getElementById("kept"),
  importFile: document.getElementById("import-file"),
  exportJson: document.getElementById("export-json"),
  exportMarkdown: document.getElementById("export-md"),
  picker: document.getElementById("model-picker"),
  settingsToggle: document.getElementById("settings-toggle"),
  settings: document.getElementById("settings"),
  systemPrompt: document.getElementById("system-prompt"),
  temperature: document.getElementById("temperature"),
  maxTokens: document.getElementById("max-tokens"),
  settingsHint: document.getElementById("settings-hint"),
  messages: document.getElementById("messages"),
  empty: document.getElementById("empty"),
  status: document.getElementById("status"),
  retry: document.getElementById("retry"),
  ask: document.getElementById("ask"),
  prompt: document.getElementById("prompt"),
  send: document.getElementById("send"),
  stop: document.getElementById("stop"),
  attachments: document.getElementById("attachments"),
  imageFile: document.getElementById("image-file"),
  imageHint: document.getElementById("image-hint"),
  keyForm: document.getElementById("key-form"),
  keyInput: document.getElementById("api-key"),
};

// Each message is a record {role, content, images, model, note, cut, left}: `images`
// the data: URLs sent with a question, `cut` the bound an answer was cut at, `left`
// marks a question that got no answer and its empty answer, which are shown but not
// sent again.
const VIEW = Symbol("view");
const chat = {
  // The conversation shown: {id, title, named, updated, messages}; `named` when the
  // user gave the title.
  current: null,
  // The kept conversations, the latest first: {id, title, updated, size}.
  index: [],
  controller: null,
  streaming: null,
  retry: null,
  // The images attached to the next question.
  attached: [],
  // The titles dropped by the last save to stay within the bound.
  dropped: [],
  // Ids deleted in this tab: an answer that ends after its conversation was deleted
  // does not bring it back.
  deleted: new Set(),
};
// Each served chat model's kind, by id.
const served = new Map();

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

// Keeps `value` as JSON text (`text` when already made); false when the browser refused.
function store(name, value, text) {
  try {
    if (value === null) localStorage.removeItem(name);
    else localStorage.setItem(name, text === undefined ? JSON.stringify(value) : text);
    return true;
  } catch (error) {
    showStatus(`cannot keep the conversation in this browser: ${error.message}`);
    return false;
  }
}

function newId() {
  return Date.now().toString(36) + Math.random().toString(36).slice(2, 10);
}

function freshConversation() {
  return { id: newId(), title: "", named: false, updated: 0, messages: [] };
}

// A message as kept or read back, from a record of this page, an earlier one, or an
// imported file (OpenAI's parts too): null when it is none; every field checked.
function cleanMessage(raw) {
  if (raw === null || typeof raw !== "object" || (raw.role !== "user" && raw.role !== "assistant")) return null;
  let content = raw.content;
  const images = Array.isArray(raw.images) ? raw.images.filter((url) => typeof url === "string" && IMAGE_URL.test(url)) : [];
  if (Array.isArray(content)) {
    const parts = content.filter((part) => part !== null && typeof part === "object");
    content = parts.filter((part) => part.type === "text" && typeof part.text === "string").map((part) => part.text).join("\n");
    for (const part of parts) {
      const url = part.type === "image_url" && part.image_url && part.image_url.url;
      if (typeof url === "string" && IMAGE_URL.test(url)) images.push(url);
    }
  }
  if (typeof content !== "string") return null;
  const cut = Number.isInteger(raw.cut) && raw.cut > 0 ? raw.cut : 0;
  return {
    role: raw.role,
    content,
    images: raw.role === "user" ? images : [],
    model: typeof raw.model === "string" ? raw.model : "",
    note: typeof raw.note === "string" ? raw.note : "",
    cut: raw.role === "assistant" ? cut : 0,
    left: raw.left === true,
  };
}

// The records of `conversation` as kept: an answer still streaming is kept as
// interrupted, since a reload ends the stream.
function keptMessages(conversation) {
  const kept = conversation.messages.map(({ role, content, images, model, note, cut, left }) =>
    ({ role, content, images, model, note, cut, left }));
  const at = conversation.messages.indexOf(chat.streaming);
  if (at >= 0) {
    kept[at].note = "interrupted";
    kept[at].left = kept[at].content === "";
    if (at > 0) kept[at - 1].left = kept[at].left;
  }
  return kept;
}

function readIndex() {
  const saved = readStored(INDEX_STORAGE);
  return (Array.isArray(saved) ? saved : [])
    .filter((entry) => entry && typeof entry.id === "string" && /^[a-z0-9]{1,40}$/.test(entry.id))
    .map((entry) => ({
      id: entry.id,
      title: typeof entry.title === "string" ? entry.title : "",
      updated: Number.isFinite(entry.updated) ? entry.updated : 0,
      size: Number.isFinite(entry.size) ? entry.size : 0,
    }))
    .sort((a, b) => b.updated - a.updated);
}

function keptSize() {
  return chat.index.reduce((sum, entry) => sum + entry.size, 0);
}

function readConversation(id) {
  const saved = readStored(CHAT_PREFIX + id);
  if (saved === null || typeof saved !== "object" || !Array.isArray(saved.messages)) return null;
  return {
    id,
    title: typeof saved.title === "string" ? saved.title : "",
    named: saved.named === true,
    updated: Number.isFinite(saved.updated) ? saved.updated : 0,
    messages: saved.messages.map(cleanMessage).filter((record) => record !== null),
  };
}

// Drops the conversation that changed least lately, other than `keep` and the one
// shown; false when there is none to drop.
function dropOldest(keep) {
  const shown = chat.current === null ? "" : chat.current.id;
  const oldest = chat.index.filter((entry) => entry.id !== keep && entry.id !== shown).pop();
  if (oldest === undefined) return false;
  chat.index.splice(chat.index.indexOf(oldest), 1);
  store(CHAT_PREFIX + oldest.id, null);
  chat.dropped.push(oldest.title || "untitled");
  return true;
}

// Keeps `conversation` in the list, dropping the oldest ones past the bound (or when
// the browser's own storage is full). A conversation with nothing in it is not kept.
function saveConversation(conversation) {
  if (conversation.messages.length === 0 || chat.deleted.has(conversation.id)) return;
  const text = JSON.stringify({
    title: conversation.title, named: conversation.named, updated: conversation.updated,
    messages: keptMessages(conversation),
  });
  // Read again: another tab of this page may have changed the list.
  chat.index = readIndex();
  const others = chat.index.filter((entry) => entry.id !== conversation.id);
  chat.index = [{ id: conversation.id, title: conversation.title, updated: conversation.updated, size: text.length }, ...others]
    .sort((a, b) => b.updated - a.updated);
  chat.dropped = [];
  while (keptSize() > KEPT_LIMIT && dropOldest(conversation.id));
  for (;;) {
    try {
      localStorage.setItem(CHAT_PREFIX + conversation.id, text);
      break;
    } catch (error) {
      if (dropOldest(conversation.id)) continue;
      showStatus(`cannot keep this conversation in this browser: ${error.message}`);
      break;
    }
  }
  writeIndex();
  if (chat.dropped.length > 0) {
    showStatus(`dropped the oldest conversation${chat.dropped.length > 1 ? "s" : ""} to stay within `
      + `${megabytes(KEPT_LIMIT)}: ${chat.dropped.join(", ")}`, null, "notice");
  }
}

function writeIndex() {
  store(INDEX_STORAGE, chat.index);
  store(CURRENT_STORAGE, chat.current === null ? null : chat.current.id);
  renderList();
}

function megabytes(characters) {
  return characters < 1e6 ? `${Math.ceil(characters / 1e3)} kB` : `${(characters / 1e6).toFixed(1)} MB`;
}

// The single conversation an earlier page kept joins the list.
function adoptSingleConversation() {
  const saved = readStored(SINGLE_CHAT_STORAGE);
  if (saved === null) return;
  const conversation = freshConversation();
  conversation.messages = (saved && Array.isArray(saved.messages) ? saved.messages : [])
    .map(cleanMessage).filter((record) => record !== null);
  conversation.title = titleFrom(conversation.messages);
  conversation.updated = Date.now();
  saveConversation(conversation);
  store(SINGLE_CHAT_STORAGE, null);
  store(CURRENT_STORAGE, conversation.id);
}

// --- the list of conversations -------------------------------------------------------------

// A title from the first question: its first line, shortened.
function titleFrom(messages) {
  const first = messages.find((record) => record.role === "user");
  if (first === undefined) return "";
  const line = first.content.trim().split("\n")[0].replace(/\s+/g, " ");
  if (line === "") return first.images.length > 0 ? "Image" : "";
  if (line.length <= TITLE_LENGTH) return line;
  // Shortened at a word's end where one is near.
  const start = line.slice(0, TITLE_LENGTH - 1);
  const space = start.lastIndexOf(" ");
  return (space > TITLE_LENGTH / 2 ? start.slice(0, space) : start).trimEnd() + "…";
}

function listItem(entry) {
  const item = document.createElement("li");
  item.className = "conversation";
  item.dataset.id = entry.id;
  if (chat.current !== null && entry.id === chat.current.id) item.setAttribute("aria-current", "true");
  const open = document.createElement("button");
  open.type = "button";
  open.className = "open";
  open.textContent = entry.title || "untitled";
  open.title = entry.title;
  open.addEventListener("click", () => openConversation(entry.id));
  const rename = document.createElement("button");
  rename.type = "button";
  rename.className = "rename";
  rename.textContent = "✎";
  rename.title = "Rename";
  rename.setAttribute("aria-label", "Rename");
  rename.addEventListener("click", () => startRename(item, entry));
  const remove = document.createElement("button");
  remove.type = "button";
  remove.className = "delete";
  const removeLabel = "✕";
  remove.textContent = removeLabel;
  remove.title = "Delete";
  remove.setAttribute("aria-label", "Delete");
  // A second click deletes: one slip does not lose a conversation.
  remove.addEventListener("click", () => {
    if (remove.classList.contains("confirm")) {
      deleteConversation(entry.id);
      return;
    }
    remove.classList.add("confirm");
    remove.textContent = "Delete?";
    setTimeout(() => {
      remove.classList.remove("confirm");
      remove.textContent = removeLabel;
    }, 4000);
  });
  item.append(open, rename, remove);
  return item;
}

function renderList() {
  page.list.replaceChildren(...chat.index.map(listItem));
  page.noChats.hidden = chat.index.length > 0;
  page.kept.textContent = `Kept in this browser: ${megabytes(keptSize())} of ${megabytes(KEPT_LIMIT)}; `
    + "past that the oldest conversations are dropped.";
}

function startRename(item, entry) {
  const field = document.createElement("input");
  field.type = "text";
  field.className = "title-field";
  field.value = entry.title;
  field.maxLength = 200;
  field.setAttribute("aria-label", "the conversation's title");
  let done = false;
  const finish = (keep) => {
    if (done) return;
    done = true;
    if (keep) renameConversation(entry.id, field.value.trim());
    else renderList();
  };
  field.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      finish(true);
    } else if (event.key === "Escape") {
      finish(false);
    }
  });
  field.addEventListener("blur", () => finish(true));
  item.replaceChildren(field);
  field.focus();
  field.select();
}

// An empty title gives the conversation back its title from the first question.
function renameConversation(id, title) {
  const conversation = chat.current !== null && chat.current.id === id ? chat.current : readConversation(id);
  if (conversation === null) {
    forget(id);
    return;
  }
  conversation.named = title !== "";
  conversation.title = title || titleFrom(conversation.messages);
  saveConversation(conversation);
}

function forget(id) {
  chat.deleted.add(id);
  chat.index = readIndex().filter((entry) => entry.id !== id);
  store(CHAT_PREFIX + id, null);
  writeIndex();
}

function deleteConversation(id) {
  forget(id);
  if (chat.current !== null && chat.current.id === id) show(freshConversation());
}

function stopAnswer() {
  if (chat.controller !== null) chat.controller.abort();
}

// Shows `conversation` in place of the one shown; a running answer is stopped first.
function show(conversation) {
  stopAnswer();
  if (chat.current !== null) saveConversation(chat.current);
  for (const record of chat.current === null ? [] : chat.current.messages) record[VIEW].root.remove();
  chat.current = conversation;
  for (const record of conversation.messages) showMessage(record);
  page.empty.hidden = conversation.messages.length > 0;
  showStatus("");
  writeIndex();
  refreshActions();
  scrollToEnd();
  showList(false);
}

function openConversation(id) {
  if (chat.current !== null && chat.current.id === id) return;
  const conversation = readConversation(id);
  if (conversation === null) {
    forget(id);
    showStatus("that conversation is no longer kept in this browser");
    return;
  }
  show(conversation);
  page.prompt.focus();
}

function showList(shown) {
  document.body.classList.toggle("list-shown", shown);
  page.listToggle.setAttribute("aria-expanded", String(shown));
}

// --- export and import ---------------------------------------------------------------------

// A file name from a title: letters, digits and a few marks; never a path.
function fileName(title, extension) {
  const base = title.replace(/[^\p{L}\p{N} ._-]+/gu, "_").replace(/^[\s._]+|[\s.]+$/g, "").slice(0, 80);
  return (base || "conversation") + extension;
}

function download(name, type, text) {
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([text], { type }));
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}

function exportJson() {
  const conversation = chat.current;
  const messages = keptMessages(conversation).map(({ role, content, images, model, note, cut }) => {
    const message = { role, content };
    if (images.length > 0) message.images = images;
    if (model) message.model = model;
    if (note) message.note = note;
    if (cut) message.cut = cut;
    return message;
  });
  const title = conversation.title || "conversation";
  download(fileName(title, ".json"), "application/json",
    JSON.stringify({ format: "vorn-chat", version: 1, title, messages }, null, 2) + "\n");
}

function exportMarkdown() {
  const conversation = chat.current;
  const parts = [`# ${conversation.title || "Conversation"}`];
  for (const record of keptMessages(conversation)) {
    parts.push(record.role === "user" ? "## You" : `## Answer${record.model ? ` (${record.model})` : ""}`);
    if (record.content) parts.push(record.content);
    record.images.forEach((url, at) => parts.push(`![image ${at + 1}](${url})`));
    const notes = noteText(record);
    if (notes) parts.push(`*${notes}*`);
  }
  download(fileName(conversation.title || "conversation", ".md"), "text/markdown", parts.join("\n\n") + "\n");
}

async function importFile(file) {
  if (file.size > IMPORT_FILE_LIMIT) {
    showStatus(`${file.name} is larger than ${megabytes(IMPORT_FILE_LIMIT)}: not a conversation of this page`);
    return;
  }
  let saved;
  try {
    saved = JSON.parse(await file.text());
  } catch (_) {
    showStatus(`${file.name} is not a JSON file`);
    return;
  }
  const raw = saved !== null && typeof saved === "object" && Array.isArray(saved.messages) ? saved.messages : [];
  const messages = raw.map(cleanMessage).filter((record) => record !== null);
  if (messages.length === 0) {
    showStatus(`${file.name} holds no conversation (a list of user and assistant messages)`);
    return;
  }
  const conversation = freshConversation();
  conversation.messages = messages;
  const title = typeof saved.title === "string" ? saved.title.trim().slice(0, 200) : "";
  conversation.named = title !== "";
  conversation.title = title || titleFrom(messages);
  conversation.updated = Date.now();
  saveConversation(conversation);
  show(conversation);
  showStatus(`imported ${file.name}`, null, "notice");
}

// --- settings ------------------------------------------------------------------------------

function restoreSettings() {
  const saved = readStored(SETTINGS_STORAGE) || {};
  page.systemPrompt.value = typeof saved.system === "string" ? saved.system : "";
  page.temperature.value = typeof saved.temperature === "string" ? saved.temperature : "";
  page.maxTokens.value = typeof saved.maxTokens === "string" && saved.maxTokens !== "" ? saved.maxTokens : String(DEFAULT_MAX_TOKENS);
  page.maxTokens.placeholder = String(DEFAULT_MAX_TOKENS);
  page.settingsHint.textContent = "Sent with every question; kept in this browser. An answer longer than "
    + `Max tokens (${DEFAULT_MAX_TOKENS} unless set) is cut there, with a note.`;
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

// The request's messages and sampling fields from the settings: an empty temperature is
// left to the server, an empty max tokens is the default bound.
function withSettings(request) {
  const system = page.systemPrompt.value.trim();
  if (system) request.messages.unshift({ role: "system", content: system });
  if (page.temperature.value !== "") request.temperature = Number(page.temperature.value);
  request.max_tokens = page.maxTokens.value !== "" ? Number(page.maxTokens.value) : DEFAULT_MAX_TOKENS;
  return request;
}

// --- status and models ---------------------------------------------------------------------

// `retry`, when given, is what the status line's Retry button does; a "notice" is told,
// not shown as an error.
function showStatus(text, retry, tone) {
  page.status.textContent = text;
  page.status.classList.toggle("notice", tone === "notice");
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
  served.clear();
  showImageHint();
}

// A model's kind as the server's list gives it; a model listed with none is a chat model.
function kindOf(entry) {
  return typeof entry.kind === "string" && entry.kind ? entry.kind : "chat";
}

function takesImages(model) {
  return served.get(model) === "vision";
}

function imageModels() {
  return [...served].filter(([, kind]) => kind === "vision").map(([id]) => id);
}

// The composer says which models take images.
function showImageHint() {
  const model = page.picker.value;
  const takers = imageModels();
  page.imageHint.textContent = model === "" ? ""
    : takesImages(model) ? `${model} takes images: attach, drop or paste one.`
    : takers.length > 0 ? `${model} takes no images; ${takers.join(", ")} ${takers.length > 1 ? "do" : "does"}.`
    : "None of the served models takes images.";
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
  const entries = (Array.isArray(body.data) ? body.data : [])
    .filter((entry) => entry && typeof entry.id === "string" && entry.id);
  const chatEntries = entries.filter((entry) => CHAT_KINDS.has(kindOf(entry)));
  if (chatEntries.length === 0) {
    pickerNote(entries.length === 0 ? "no model" : "no chat model");
    showStatus(entries.length === 0 ? "the server lists no model"
      : "the server serves no chat model: " + entries.map((entry) => `${entry.id} (${kindOf(entry)})`).join(", "),
    loadModels);
    return;
  }
  served.clear();
  for (const entry of chatEntries) served.set(entry.id, kindOf(entry));
  // The server lists its default first; a choice made earlier wins while it is served.
  const chosen = readStored(MODEL_STORAGE);
  page.picker.replaceChildren(...chatEntries.map((entry) => {
    const option = document.createElement("option");
    option.value = entry.id;
    option.textContent = takesImages(entry.id) ? `${entry.id} (takes images)` : entry.id;
    return option;
  }));
  page.picker.value = served.has(chosen) ? chosen : chatEntries[0].id;
  page.picker.disabled = false;
  page.keyForm.hidden = true;
  showImageHint();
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

function noteText(record) {
  return [record.cut ? `[cut at ${record.cut} tokens]` : "", record.note ? `(${record.note})` : ""]
    .filter((text) => text).join(" ");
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
  view.note.textContent = noteText(record);
  view.root.classList.toggle("streaming", record === chat.streaming);
  if (follow) scrollToEnd();
}

function actionButton(className, label, action) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = className;
  button.textContent = label;
  button.addEventListener("click", action);
  return button;
}

// Copies `text` to the clipboard; the API needs a secure context, so a page reached over
// plain http on another host copies a selection instead.
async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (_) {
    const field = document.createElement("textarea");
    field.value = text;
    document.body.appendChild(field);
    field.select();
    const copied = document.execCommand("copy");
    field.remove();
    return copied;
  }
}

function showMessage(record) {
  const root = document.createElement("div");
  root.className = `message ${record.role}`;
  const by = document.createElement("div");
  by.className = "by";
  by.title = "the model that answered";
  const images = document.createElement("div");
  images.className = "images";
  for (const url of record.images) {
    const image = document.createElement("img");
    image.src = url;
    image.alt = "an attached image";
    images.appendChild(image);
  }
  const text = document.createElement("div");
  text.className = "text";
  const note = document.createElement("span");
  note.className = "note";
  const actions = document.createElement("div");
  actions.className = "actions";
  const view = { root, by, text, note, actions };
  if (record.role === "assistant") {
    view.copy = actionButton("copy-answer", "Copy", async () => {
      const copied = await copyText(record.content);
      view.copy.textContent = copied ? "Copied" : "Copy failed";
      setTimeout(() => { view.copy.textContent = "Copy"; }, 1500);
    });
    view.copy.title = "copy the whole answer, as markdown";
    view.regenerate = actionButton("regenerate", "Regenerate", () => regenerate(record));
    view.regenerate.title = "ask the last question again, in place of this answer";
    actions.append(view.copy, view.regenerate);
    root.append(by, text, note, actions);
  } else {
    view.edit = actionButton("edit", "Edit", () => editQuestion(record));
    view.edit.title = "change the last question and ask it again";
    actions.append(view.edit);
    if (record.images.length > 0) root.append(images);
    root.append(text, note, actions);
  }
  record[VIEW] = view;
  page.messages.appendChild(root);
  paint(record);
}

function addMessage(record) {
  chat.current.messages.push(record);
  showMessage(record);
  page.empty.hidden = true;
  scrollToEnd();
  return record;
}

function removeMessage(record) {
  record[VIEW].root.remove();
  chat.current.messages.splice(chat.current.messages.indexOf(record), 1);
}

function lastQuestion() {
  return chat.current.messages.findLast((record) => record.role === "user");
}

// Which answer may be asked again and which question edited: the last ones, while no
// answer runs.
function refreshActions() {
  const busy = chat.controller !== null;
  const messages = chat.current.messages;
  const last = messages[messages.length - 1];
  const question = lastQuestion();
  for (const record of messages) {
    const view = record[VIEW];
    if (record.role === "assistant") {
      view.copy.hidden = record.content === "" || record === chat.streaming;
      const before = messages[messages.indexOf(record) - 1];
      view.regenerate.hidden = busy || record !== last || before === undefined || before.role !== "user";
    } else {
      view.edit.hidden = busy || record !== question || view.editor !== undefined;
    }
  }
  page.exportJson.disabled = page.exportMarkdown.disabled = messages.length === 0;
}

// The conversation as the API takes it: what was asked and answered, nothing shown only;
// the images go with their questions when the model takes images.
function conversation(withImages) {
  return chat.current.messages.filter((record) => !record.left).map(({ role, content, images }) => {
    if (!withImages || role !== "user" || images.length === 0) return { role, content };
    const parts = content ? [{ type: "text", text: content }] : [];
    for (const url of images) parts.push({ type: "image_url", image_url: { url } });
    return { role, content: parts };
  });
}

function setBusy(busy) {
  page.send.disabled = busy;
  page.stop.disabled = !busy;
  refreshActions();
}

// Streams one answer into `record`; returns the finish reason when the server ends it,
// throws when stopped, refused or cut off.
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
  let finish = null;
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
      if (data === "[DONE]") return finish;
      const chunk = JSON.parse(data);
      if (chunk.error) throw new Error(chunk.error.message || JSON.stringify(chunk.error));
      if (typeof chunk.model === "string" && chunk.model) record.model = chunk.model;
      const choice = (chunk.choices || [])[0];
      if (choice && typeof choice.finish_reason === "string") finish = choice.finish_reason;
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
  const current = chat.current;
  const model = page.picker.value;
  const withImages = takesImages(model);
  const request = withSettings({ model, messages: conversation(withImages), stream: true });
  const record = addMessage({ role: "assistant", content: "", images: [], model, note: "", cut: 0, left: false });
  chat.streaming = record;
  chat.controller = new AbortController();
  setBusy(true);
  const unsent = !withImages && current.messages.some((earlier) => !earlier.left && earlier.images.length > 0);
  showStatus(unsent ? `the images of this conversation are not sent: ${model} takes none` : "", null, "notice");
  current.updated = Date.now();
  saveConversation(current);
  try {
    const finish = await streamAnswer(record, request, chat.controller.signal);
    if (finish === "length") record.cut = request.max_tokens;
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
  current.updated = Date.now();
  saveConversation(current);
  if (chat.current === current) page.prompt.focus();
}

// Whether a question can be sent now; if not, the status says why.
function readyToAsk(images) {
  if (chat.controller !== null) return false;
  if (page.picker.value === "") {
    showStatus("no model to ask yet", loadModels);
    loadModels();
    return false;
  }
  if (images.length > 0 && !takesImages(page.picker.value)) {
    refuseImages();
    return false;
  }
  return settingsValid();
}

// Asks `question` again in place of its failed answer.
function retry(question, failed) {
  if (!chat.current.messages.includes(failed) || !readyToAsk(question.images)) return;
  removeMessage(failed);
  question.left = false;
  answer(question);
}

function regenerate(record) {
  const messages = chat.current.messages;
  const at = messages.indexOf(record);
  if (at !== messages.length - 1 || at < 1 || messages[at - 1].role !== "user") return;
  retry(messages[at - 1], record);
}

function ask(text, images) {
  const question = addMessage({ role: "user", content: text, images, model: "", note: "", cut: 0, left: false });
  if (!chat.current.named) chat.current.title = titleFrom(chat.current.messages);
  answer(question);
}

// The last question becomes a text field; sending it drops what came after it and asks
// it again.
function editQuestion(record) {
  const view = record[VIEW];
  if (chat.controller !== null || record !== lastQuestion() || view.editor !== undefined) return;
  const field = document.createElement("textarea");
  field.className = "edit-field";
  field.value = record.content;
  field.rows = Math.min(10, record.content.split("\n").length + 1);
  const close = () => {
    view.editor.remove();
    delete view.editor;
    view.text.hidden = false;
    refreshActions();
  };
  const send = () => {
    const text = field.value.trim();
    if (record !== lastQuestion() || (!text && record.images.length === 0) || !readyToAsk(record.images)) return;
    close();
    const messages = chat.current.messages;
    for (const later of messages.slice(messages.indexOf(record) + 1)) removeMessage(later);
    record.content = text;
    record.left = false;
    paint(record);
    if (!chat.current.named) chat.current.title = titleFrom(messages);
    answer(record);
  };
  field.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      send();
    } else if (event.key === "Escape") {
      close();
    }
  });
  const buttons = document.createElement("div");
  buttons.className = "edit-buttons";
  buttons.append(actionButton("edit-send", "Send", send), actionButton("edit-cancel", "Cancel", close));
  view.editor = document.createElement("div");
  view.editor.className = "editor";
  view.editor.append(field, buttons);
  view.text.hidden = true;
  view.text.after(view.editor);
  refreshActions();
  field.focus();
}

// --- images --------------------------------------------------------------------------------

function readAsDataUrl(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });
}

// The data: URL sent for `file`: its own bytes when the engine decodes them as they are,
// else the picture drawn again (PNG for a PNG, JPEG otherwise).
async function imageUrl(file) {
  const name = file.name || "the pasted image";
  if (!file.type.startsWith("image/")) throw new Error(`${name} is not an image`);
  if (file.size > IMAGE_FILE_LIMIT) throw new Error(`${name} is larger than ${megabytes(IMAGE_FILE_LIMIT)}`);
  let bitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch (_) {
    throw new Error(`${name} cannot be read as an image`);
  }
  const scale = Math.min(1, IMAGE_SIDE / Math.max(bitmap.width, bitmap.height));
  if (scale === 1 && KEPT_IMAGE_TYPES.has(file.type) && file.size <= IMAGE_KEPT_BYTES) {
    bitmap.close();
    const url = await readAsDataUrl(file);
    if (IMAGE_URL.test(url)) return url;
  }
  const canvas = document.createElement("canvas");
  canvas.width = Math.max(1, Math.round(bitmap.width * scale));
  canvas.height = Math.max(1, Math.round(bitmap.height * scale));
  const context = canvas.getContext("2d");
  const type = file.type === "image/png" ? "image/png" : "image/jpeg";
  if (type === "image/jpeg") {
    context.fillStyle = "white";
    context.fillRect(0, 0, canvas.width, canvas.height);
  }
  context.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
  bitmap.close();
  return canvas.toDataURL(type, 0.9);
}

function refuseImages() {
  const model = page.picker.value;
  const takers = imageModels();
  showStatus(`${model || "this model"} takes no images; `
    + (takers.length > 0 ? `pick ${takers.join(" or ")} to send one` : "none of the served models does"));
}

async function attachImages(files) {
  const images = [...files];
  if (images.length === 0) return;
  if (!takesImages(page.picker.value)) {
    refuseImages();
    return;
  }
  for (const file of images) {
    try {
      chat.attached.push({ name: file.name || "pasted image", url: await imageUrl(file) });
    } catch (error) {
      showStatus(error.message);
    }
  }
  showAttached();
}

function showAttached() {
  page.attachments.replaceChildren(...chat.attached.map((image) => {
    const item = document.createElement("figure");
    item.className = "attached";
    const picture = document.createElement("img");
    picture.src = image.url;
    picture.alt = image.name;
    picture.title = image.name;
    const remove = actionButton("unattach", "×", () => {
      chat.attached.splice(chat.attached.indexOf(image), 1);
      showAttached();
    });
    remove.title = `take ${image.name} off the question`;
    remove.setAttribute("aria-label", remove.title);
    item.append(picture, remove);
    return item;
  }));
  page.attachments.hidden = chat.attached.length === 0;
}

function imageFiles(transfer) {
  return transfer ? [...transfer.files].filter((file) => file.type.startsWith("image/")) : [];
}

// --- wiring --------------------------------------------------------------------------------

page.ask.addEventListener("submit", (event) => {
  event.preventDefault();
  const text = page.prompt.value.trim();
  const images = chat.attached.map((image) => image.url);
  if ((!text && images.length === 0) || !readyToAsk(images)) return;
  page.prompt.value = "";
  chat.attached = [];
  showAttached();
  ask(text, images);
});

page.prompt.addEventListener("keydown", (event) => {
  if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
    event.preventDefault();
    page.ask.requestSubmit();
  }
});

page.prompt.addEventListener("paste", (event) => {
  const files = imageFiles(event.clipboardData);
  if (files.length === 0) return;
  event.preventDefault();
  attachImages(files);
});

// A file dropped anywhere on the page is attached, never opened in place of the page.
document.addEventListener("dragover", (event) => {
  if (event.dataTransfer && [...event.dataTransfer.types].includes("Files")) event.preventDefault();
});
document.addEventListener("drop", (event) => {
  if (!event.dataTransfer || event.dataTransfer.files.length === 0) return;
  event.preventDefault();
  const files = [...event.dataTransfer.files];
  const images = imageFiles(event.dataTransfer);
  if (images.length < files.length) showStatus(`${files.find((file) => !images.includes(file)).name} is not an image`);
  attachImages(images);
});

page.imageFile.addEventListener("change", () => {
  attachImages(page.imageFile.files);
  page.imageFile.value = "";
});

page.stop.addEventListener("click", stopAnswer);

page.retry.addEventListener("click", () => {
  const again = chat.retry;
  showStatus("");
  if (again !== null) again();
});

page.newChat.addEventListener("click", () => {
  if (chat.current.messages.length > 0) show(freshConversation());
  showList(false);
  page.prompt.focus();
});

page.importFile.addEventListener("change", () => {
  const file = page.importFile.files[0];
  page.importFile.value = "";
  if (file !== undefined) importFile(file);
});
page.exportJson.addEventListener("click", exportJson);
page.exportMarkdown.addEventListener("click", exportMarkdown);
page.listToggle.addEventListener("click", () => showList(!document.body.classList.contains("list-shown")));

page.settingsToggle.addEventListener("click", () => showSettings(page.settings.hidden));
for (const input of [page.systemPrompt, page.temperature, page.maxTokens]) {
  input.addEventListener("input", saveSettings);
}
page.picker.addEventListener("change", () => {
  store(MODEL_STORAGE, page.picker.value);
  showImageHint();
});

page.keyForm.addEventListener("submit", (event) => {
  event.preventDefault();
  sessionStorage.setItem(KEY_STORAGE, page.keyInput.value.trim());
  page.keyInput.value = "";
  loadModels();
});

window.addEventListener("pagehide", () => saveConversation(chat.current));
// Another tab of this page changed the list.
window.addEventListener("storage", (event) => {
  if (event.key !== INDEX_STORAGE) return;
  chat.index = readIndex();
  renderList();
});

restoreSettings();
chat.index = readIndex();
adoptSingleConversation();
{
  const id = readStored(CURRENT_STORAGE);
  const kept = typeof id === "string" && chat.index.some((entry) => entry.id === id) ? readConversation(id) : null;
  show(kept || freshConversation());
}
loadModels();
