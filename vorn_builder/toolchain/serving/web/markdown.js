// A small markdown renderer for the model's answers. It builds DOM nodes and puts the
// model's text in them with textContent and createTextNode only, so whatever the model
// writes (tags, event handlers, script) stays text: there is nothing to sanitise.
// It renders a partial answer too, so it can run again on each piece of a stream.
"use strict";

const Markdown = (() => {
  const FENCE = /^ {0,3}(`{3,}|~{3,})\s*([^`\s]*)[^`]*$/;
  const HEADING = /^ {0,3}(#{1,6})(?:\s+(.*?))?(?:\s+#+)?\s*$/;
  const RULE = /^ {0,3}([-*_])(?:\s*\1){2,}\s*$/;
  const QUOTE = /^ {0,3}> ?(.*)$/;
  const ITEM = /^( {0,3})([-*+]|\d{1,9}[.)])(\s+|$)(.*)$/;
  const TABLE_DELIMITER = /^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/;
  const ESCAPABLE = /[!-/:-@[-`{-~]/;
  const WEB_ADDRESS = /^https?:\/\//i;
  const BARE_URL = /^https?:\/\/[^\s<>"]*[^\s<>".,;:!?'")\]*_~]/i;

  function element(tag, className) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    return node;
  }

  // Only absolute http(s) targets become links: javascript:, data: and relative
  // addresses stay text.
  function safeUrl(text) {
    if (!WEB_ADDRESS.test(text)) return null;
    try {
      const url = new URL(text);
      return url.protocol === "http:" || url.protocol === "https:" ? url.href : null;
    } catch (_) {
      return null;
    }
  }

  function link(href, children) {
    const anchor = element("a");
    anchor.href = href;
    anchor.target = "_blank";
    anchor.rel = "noopener noreferrer";
    anchor.append(...children);
    return anchor;
  }

  // --- inline ---------------------------------------------------------------------------

  function runLength(text, at, char) {
    let end = at;
    while (text[end] === char) end++;
    return end - at;
  }

  // The index of the bracket closing the one at `open`, or -1.
  function closing(text, open, left, right) {
    let depth = 0;
    for (let i = open; i < text.length; i++) {
      if (text[i] === "\\") i++;
      else if (text[i] === left) depth++;
      else if (text[i] === right && --depth === 0) return i;
    }
    return -1;
  }

  function isWordChar(char) {
    return char !== undefined && /[\p{L}\p{N}]/u.test(char);
  }

  // The index of the delimiter closing emphasis opened by `mark` before `from`, or -1.
  function emphasisEnd(text, from, mark) {
    const char = mark[0];
    for (let i = from; i < text.length; i++) {
      if (text[i] === "\\") { i++; continue; }
      if (text[i] === "`") {
        const run = runLength(text, i, "`");
        const end = text.indexOf("`".repeat(run), i + run);
        if (end >= 0) i = end + run - 1;
        continue;
      }
      if (text[i] !== char) continue;
      const run = runLength(text, i, char);
      if (run !== mark.length && !(mark.length === 2 && run === 3)) {
        // A run of another length belongs to other emphasis inside this one.
        i += run - 1;
        continue;
      }
      const before = text[i - 1];
      const after = text[i + run];
      if (i > from && !/\s/.test(before) && !(char === "_" && isWordChar(after))) {
        return run === 3 ? i + 1 : i;
      }
      i += run - 1;
    }
    return -1;
  }

  const EMPHASIS = { "**": "strong", "__": "strong", "~~": "del", "*": "em", "_": "em" };

  function inline(text) {
    const out = [];
    let plain = "";
    const flush = () => {
      if (plain) out.push(document.createTextNode(plain));
      plain = "";
    };
    let i = 0;
    while (i < text.length) {
      const char = text[i];
      const rest = text.slice(i);
      if (char === "\\" && ESCAPABLE.test(text[i + 1] || "")) {
        plain += text[i + 1];
        i += 2;
        continue;
      }
      if (char === "\n") {
        flush();
        out.push(element("br"));
        i++;
        continue;
      }
      if (char === "`") {
        const run = runLength(text, i, "`");
        const fence = "`".repeat(run);
        let end = text.indexOf(fence, i + run);
        while (end >= 0 && text[end + run] === "`") end = text.indexOf(fence, end + runLength(text, end, "`"));
        if (end < 0) {
          plain += fence;
          i += run;
          continue;
        }
        let code = text.slice(i + run, end).replace(/\n/g, " ");
        if (/^ .*[^ ].* $/.test(code)) code = code.slice(1, -1);
        flush();
        const node = element("code");
        node.textContent = code;
        out.push(node);
        i = end + run;
        continue;
      }
      if (char === "*" || char === "_" || char === "~") {
        const run = runLength(text, i, char);
        const mark = char === "~" ? (run === 2 ? "~~" : null) : char.repeat(Math.min(run, 2));
        const opens = mark !== null && text[i + mark.length] !== undefined
          && !/\s/.test(text[i + mark.length])
          && !(char === "_" && isWordChar(text[i - 1]));
        const end = opens ? emphasisEnd(text, i + mark.length, mark) : -1;
        if (end < 0) {
          plain += text.slice(i, i + run);
          i += run;
          continue;
        }
        flush();
        const node = element(EMPHASIS[mark]);
        node.append(...inline(text.slice(i + mark.length, end)));
        out.push(node);
        i = end + mark.length;
        continue;
      }
      if (char === "[" || (char === "!" && text[i + 1] === "[")) {
        const open = char === "!" ? i + 1 : i;
        const close = closing(text, open, "[", "]");
        const target = close >= 0 && text[close + 1] === "(" ? closing(text, close + 1, "(", ")") : -1;
        if (target >= 0) {
          const label = text.slice(open + 1, close);
          const address = text.slice(close + 2, target).trim().split(/\s+/)[0].replace(/^<(.*)>$/, "$1");
          const href = safeUrl(address);
          flush();
          // Images are shown as links: the page loads nothing from elsewhere.
          const children = inline(label || address);
          out.push(...(href === null ? children : [link(href, children)]));
          i = target + 1;
          continue;
        }
      }
      if (char === "<") {
        const auto = /^<(https?:\/\/[^\s<>]+)>/i.exec(rest);
        const href = auto && safeUrl(auto[1]);
        if (href) {
          flush();
          out.push(link(href, [document.createTextNode(auto[1])]));
          i += auto[0].length;
          continue;
        }
      }
      if ((char === "h" || char === "H") && !isWordChar(text[i - 1])) {
        const bare = BARE_URL.exec(rest);
        const href = bare && safeUrl(bare[0]);
        if (href) {
          flush();
          out.push(link(href, [document.createTextNode(bare[0])]));
          i += bare[0].length;
          continue;
        }
      }
      plain += char;
      i++;
    }
    flush();
    return out;
  }

  // --- blocks ----------------------------------------------------------------------------

  function copyButton(code) {
    const button = element("button", "copy");
    button.type = "button";
    button.textContent = "Copy";
    button.addEventListener("click", async () => {
      const done = (text) => {
        button.textContent = text;
        setTimeout(() => { button.textContent = "Copy"; }, 1500);
      };
      try {
        await navigator.clipboard.writeText(code.textContent);
        done("Copied");
      } catch (_) {
        // The clipboard API needs a secure context; a page reached over plain http on
        // another host falls back to copying a selection.
        const selection = window.getSelection();
        selection.selectAllChildren(code);
        const copied = document.execCommand("copy");
        selection.removeAllRanges();
        done(copied ? "Copied" : "Copy failed");
      }
    });
    return button;
  }

  function codeBlock(lines, language) {
    const box = element("div", "code-block");
    const bar = element("div", "code-bar");
    const name = element("span", "language");
    name.textContent = language;
    const pre = element("pre");
    const code = element("code");
    code.textContent = lines.join("\n");
    if (/^[\w+#.-]+$/.test(language)) code.dataset.language = language;
    pre.appendChild(code);
    bar.append(name, copyButton(code));
    box.append(bar, pre);
    return box;
  }

  function cells(line) {
    let text = line.trim();
    if (text.startsWith("|")) text = text.slice(1);
    if (text.endsWith("|") && !text.endsWith("\\|")) text = text.slice(0, -1);
    const found = [];
    let cell = "";
    let inCode = false;
    for (let i = 0; i < text.length; i++) {
      if (text[i] === "\\" && text[i + 1] === "|") {
        cell += "|";
        i++;
      } else if (text[i] === "`") {
        inCode = !inCode;
        cell += "`";
      } else if (text[i] === "|" && !inCode) {
        found.push(cell.trim());
        cell = "";
      } else {
        cell += text[i];
      }
    }
    found.push(cell.trim());
    return found;
  }

  function table(header, delimiter, rows) {
    const aligns = cells(delimiter).map((spec) =>
      spec.startsWith(":") && spec.endsWith(":") ? "center" : spec.endsWith(":") ? "right" : spec.startsWith(":") ? "left" : "");
    const wrap = element("div", "table-wrap");
    const grid = element("table");
    const row = (line, tag) => {
      const tr = element("tr");
      const values = cells(line);
      aligns.forEach((align, column) => {
        const cell = element(tag);
        if (align) cell.style.textAlign = align;
        cell.append(...inline(values[column] || ""));
        tr.appendChild(cell);
      });
      return tr;
    };
    const head = element("thead");
    head.appendChild(row(header, "th"));
    const body = element("tbody");
    for (const line of rows) body.appendChild(row(line, "td"));
    grid.append(head, body);
    wrap.appendChild(grid);
    return wrap;
  }

  // A header row whose next line is a delimiter row of as many cells.
  function startsTable(lines, at) {
    const line = lines[at];
    const next = lines[at + 1];
    return line.includes("|") && next !== undefined && next.includes("-") && TABLE_DELIMITER.test(next)
      && cells(line).length === cells(next).length;
  }

  function startsBlock(lines, at) {
    const line = lines[at];
    return FENCE.test(line) || HEADING.test(line) || RULE.test(line) || QUOTE.test(line)
      || ITEM.test(line) || startsTable(lines, at);
  }

  // A list from lines[at]: its items' lines, each item's continuation indented under it.
  function list(lines, at) {
    const first = ITEM.exec(lines[at]);
    const ordered = /\d/.test(first[2]);
    const marker = first[2].slice(-1);
    const node = element(ordered ? "ol" : "ul");
    if (ordered && parseInt(first[2], 10) !== 1) node.start = parseInt(first[2], 10);
    let i = at;
    let loose = false;
    const items = [];
    while (i < lines.length) {
      const match = ITEM.exec(lines[i]);
      if (!match || /\d/.test(match[2]) !== ordered || match[2].slice(-1) !== marker) break;
      const indent = match[1].length + match[2].length + Math.min(match[3].length || 1, 4);
      const body = [match[4]];
      i++;
      while (i < lines.length) {
        const line = lines[i];
        if (line.trim() === "") {
          // A blank line ends the list unless the item or a sibling goes on after it.
          const next = lines.slice(i + 1).find((l) => l.trim() !== "");
          const nextItem = next !== undefined && ITEM.exec(next);
          const continues = next !== undefined && (/^\s/.test(next) && next.search(/\S/) >= indent);
          const sibling = nextItem && nextItem[1].length < indent && /\d/.test(nextItem[2]) === ordered;
          if (!continues && !sibling) break;
          if (continues) body.push("");
          else loose = true;
          i++;
          continue;
        }
        const leading = line.search(/\S/);
        if (leading >= indent) {
          body.push(line.slice(indent));
        } else if (ITEM.exec(line) || startsBlock(lines, i)) {
          break;
        } else {
          body.push(line.trim()); // a lazy continuation of the item's paragraph
        }
        i++;
      }
      items.push(body);
    }
    for (const body of items) {
      const li = element("li");
      const blocks = render(body.join("\n"));
      // A tight item holds its text directly, not in a paragraph.
      const unwrap = !loose && !body.includes("") && blocks.firstChild && blocks.firstChild.tagName === "P";
      if (unwrap) {
        li.append(...blocks.firstChild.childNodes);
        blocks.removeChild(blocks.firstChild);
      }
      li.append(...blocks.childNodes);
      node.appendChild(li);
    }
    return { node, next: i };
  }

  // Renders `source` (possibly an unfinished answer) into a new fragment.
  function render(source) {
    const fragment = document.createDocumentFragment();
    const lines = source.replace(/\r\n?/g, "\n").split("\n");
    let i = 0;
    while (i < lines.length) {
      const line = lines[i];
      if (line.trim() === "") {
        i++;
        continue;
      }
      const fence = FENCE.exec(line);
      if (fence) {
        const indent = line.search(/\S/);
        const mark = fence[1];
        const body = [];
        i++;
        // An unclosed fence (a stream still writing the block) runs to the end.
        while (i < lines.length) {
          const end = lines[i].trim();
          if (end.length >= mark.length && end === mark[0].repeat(end.length)) {
            i++;
            break;
          }
          body.push(lines[i].replace(new RegExp(`^ {0,${indent}}`), ""));
          i++;
        }
        fragment.appendChild(codeBlock(body, fence[2]));
        continue;
      }
      const heading = HEADING.exec(line);
      if (heading) {
        const node = element(`h${heading[1].length}`);
        node.append(...inline(heading[2] || ""));
        fragment.appendChild(node);
        i++;
        continue;
      }
      if (RULE.test(line)) {
        fragment.appendChild(element("hr"));
        i++;
        continue;
      }
      if (QUOTE.test(line)) {
        const body = [];
        while (i < lines.length && QUOTE.test(lines[i])) body.push(QUOTE.exec(lines[i++])[1]);
        const node = element("blockquote");
        node.appendChild(render(body.join("\n")));
        fragment.appendChild(node);
        continue;
      }
      const item = ITEM.exec(line);
      if (item && (item[4].trim() !== "" || i + 1 < lines.length)) {
        const { node, next } = list(lines, i);
        fragment.appendChild(node);
        i = next;
        continue;
      }
      if (startsTable(lines, i)) {
        const rows = [];
        let next = i + 2;
        while (next < lines.length && lines[next].trim() !== "" && lines[next].includes("|")) rows.push(lines[next++]);
        fragment.appendChild(table(line, lines[i + 1], rows));
        i = next;
        continue;
      }
      const paragraph = [line.trim()];
      i++;
      while (i < lines.length && lines[i].trim() !== "" && !startsBlock(lines, i)) paragraph.push(lines[i++].trim());
      const node = element("p");
      node.append(...inline(paragraph.join("\n")));
      fragment.appendChild(node);
    }
    return fragment;
  }

  return { render, inline, safeUrl };
})();
