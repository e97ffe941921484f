"""The chat page: its shipped files, the gui component, and the page itself in headless
Chromium against a small fake OpenAI-compatible server that serves the page too."""

from __future__ import annotations

import base64
import re
import socket
import urllib.error
import urllib.request
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
from chat_browser import (answers, ask, browser, browser_or_skip, chosen_model, idle, module_browser,  # noqa: F401
                          png, text_of, wait_for)
from fake_chat_page import MODEL_ID, FakeApi, start
from serving import ServeHome, closed_port, serve_home  # noqa: F401
from tiny_gguf import make_kind_gguf, make_tiny_llama

from vorn_builder import installer, toolchain
from vorn_builder.__main__ import CHAT_MAX_TOKENS, build_parser, main
from vorn_builder.toolchain.models import commands as models_commands
from vorn_builder.toolchain.serving import webpage


@pytest.fixture
def fake_api() -> Iterator[FakeApi]:
    api = FakeApi(static=webpage.static_dir())
    server = start(api)
    try:
        yield api
    finally:
        server.shutdown()
        server.server_close()


def open_page(browser: Any, api: FakeApi, model: str = MODEL_ID) -> None:
    browser.get(api.url)
    wait_for(browser, lambda b: chosen_model(b) == model, f"the model {model} chosen")


# --- the shipped files and the component ---------------------------------------------


def test_page_files_are_installed_with_the_package():
    folder = webpage.static_dir()
    assert webpage.check_page(folder) == []
    assert "site-packages" in folder.parts or "dist-packages" in folder.parts, folder


def test_page_refers_to_nothing_outside_its_origin():
    folder = webpage.static_dir()
    html = (folder / "index.html").read_text()
    linked = re.findall(r'(?:src|href)="([^"]+)"', html)
    assert sorted(linked) == sorted(set(webpage.PAGE_FILES) - {"index.html"})
    for name in webpage.PAGE_FILES:
        # The SVG namespace is a name, not an address the browser fetches.
        text = (folder / name).read_text().replace('xmlns="http://www.w3.org/2000/svg"', "")
        assert not re.search(r"https?://|url\(|@import|import\(|//[a-z0-9-]+\.[a-z]{2,}", text), name


def test_check_page_names_the_missing_files(tmp_path: Path):
    (tmp_path / "index.html").write_text("<html></html>")
    assert webpage.check_page(tmp_path) == ["app.js", "markdown.js", "style.css", "favicon.svg"]


def test_gui_component_records_the_page(home: Path, monkeypatch: pytest.MonkeyPatch):
    # Only the page: the server behind it is the backend component's own test.
    monkeypatch.setattr(toolchain, "COMPONENT_MODULES", {"gui": "serving.webpage"})
    entry = installer.install_component("gui", home)
    assert entry["page"] == str(webpage.static_dir())
    assert entry["page_sha256"] == webpage.page_digest()
    assert installer.read_manifest(home)["components"]["gui"] == entry
    again = installer.install_component("gui", home)
    assert again == entry


def test_gui_component_installs_the_backend_first(home: Path, monkeypatch: pytest.MonkeyPatch):
    calls: list[tuple[str, Path]] = []
    real_install = toolchain.install

    def recording_install(name: str, where: Path) -> dict[str, Any]:
        calls.append((name, where))
        return {} if name == "backend" else real_install(name, where)

    monkeypatch.setattr(toolchain, "COMPONENT_MODULES", {"gui": "serving.webpage", "backend": "serving.command"})
    monkeypatch.setattr(toolchain, "install", recording_install)
    installer.install_component("gui", home)
    assert [name for name, _ in calls] == ["backend", "gui"]
    assert set(installer.read_manifest(home)["components"]) == {"backend", "gui"}


def test_gui_component_fails_without_its_files(home: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
    empty = tmp_path / "web"
    empty.mkdir()
    monkeypatch.setattr(webpage, "static_dir", lambda: empty)
    with pytest.raises(FileNotFoundError, match="index.html, app.js, markdown.js, style.css, favicon.svg missing"):
        webpage.install(home)


# --- the answer's markdown, rendered by the page's own renderer -----------------------


@pytest.fixture(scope="module")
def renderer(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Callable[[str], str]]:
    """Renders markdown with the page's renderer; returns the markup it built."""
    api = FakeApi(static=webpage.static_dir())
    server = start(api)
    session = browser_or_skip(tmp_path_factory.mktemp("renderer"))
    try:
        open_page(session, api)
        yield lambda source: session.execute_script(
            "const box = document.createElement('div');"
            "box.appendChild(Markdown.render(arguments[0])); return box.innerHTML;", source)
    finally:
        session.quit()
        server.shutdown()
        server.server_close()


def code_block(code: str, language: str = "", tagged: bool = True) -> str:
    tag = f'<code data-language="{language}">' if language and tagged else "<code>"
    return (f'<div class="code-block"><div class="code-bar"><span class="language">{language}</span>'
            f'<button class="copy" type="button">Copy</button></div><pre>{tag}{code}</code></pre></div>')


def anchor(href: str, text: str) -> str:
    return f'<a href="{href}" target="_blank" rel="noopener noreferrer">{text}</a>'


@pytest.mark.parametrize("source, markup", [
    ("one\ntwo\n\nthree", "<p>one<br>two</p><p>three</p>"),
    ("# Title\n### Part ###\ntext", "<h1>Title</h1><h3>Part</h3><p>text</p>"),
    ("**b** *i* _u_ ~~s~~ ***both***", "<p><strong>b</strong> <em>i</em> <em>u</em> <del>s</del> <strong><em>both</em></strong></p>"),
    ("snake_case_name, 2 * 3 * 4, a*b", "<p>snake_case_name, 2 * 3 * 4, a*b</p>"),
    ("*open emphasis still streaming", "<p>*open emphasis still streaming</p>"),
    ("use `x **y** <b>` or ``a`b``", "<p>use <code>x **y** &lt;b&gt;</code> or <code>a`b</code></p>"),
    (r"\*not em\* and \`not code\`", "<p>*not em* and `not code`</p>"),
    ("- a\n- **b**\n  - c\n  - d\n- e", "<ul><li>a</li><li><strong>b</strong><ul><li>c</li><li>d</li></ul></li><li>e</li></ul>"),
    ("Steps:\n3. x\n4. y", '<p>Steps:</p><ol start="3"><li>x</li><li>y</li></ol>'),
    ("- one\n\n- two", "<ul><li><p>one</p></li><li><p>two</p></li></ul>"),
    ("| a | b | c |\n|:--|:-:|--:|\n| 1 | `|` | x \\| y |",
     '<div class="table-wrap"><table><thead><tr><th style="text-align: left;">a</th>'
     '<th style="text-align: center;">b</th><th style="text-align: right;">c</th></tr></thead>'
     '<tbody><tr><td style="text-align: left;">1</td><td style="text-align: center;"><code>|</code></td>'
     '<td style="text-align: right;">x | y</td></tr></tbody></table></div>'),
    ("a | b\n---", "<p>a | b</p><hr>"),
    ("```python\ndef f():\n    return 1 < 2\n```\nafter", code_block("def f():\n    return 1 &lt; 2", "python") + "<p>after</p>"),
    ("```\nstill streaming\n", code_block("still streaming\n")),
    ("~~~~\n```\n~~~~", code_block("```")),
    ("> quoted *x*\n> more", "<blockquote><p>quoted <em>x</em><br>more</p></blockquote>"),
    ("[site](https://a.example/x?q=1) <http://b.example> see https://c.example/p.",
     f'<p>{anchor("https://a.example/x?q=1", "site")} {anchor("http://b.example/", "http://b.example")} '
     f'see {anchor("https://c.example/p", "https://c.example/p")}.</p>'),
], ids=["paragraphs", "headings", "emphasis", "no-emphasis-in-words", "unclosed-emphasis", "inline-code",
        "escapes", "nested-list", "ordered-list-start", "loose-list", "table", "no-table-without-delimiter",
        "fenced-code", "unclosed-fence", "tilde-fence", "blockquote", "links"])
def test_renderer_builds_the_markdown_structures(renderer: Callable[[str], str], source: str, markup: str):
    assert renderer(source) == markup


# Model output that must stay text: markup, event handlers, script and non-http(s) links.
HOSTILE = [
    ('<img src=x onerror="window.pwned=1">', '<p>&lt;img src=x onerror="window.pwned=1"&gt;</p>'),
    ("<script>window.pwned=2</script>", "<p>&lt;script&gt;window.pwned=2&lt;/script&gt;</p>"),
    ('<a href="javascript:window.pwned=3">x</a>', '<p>&lt;a href="javascript:window.pwned=3"&gt;x&lt;/a&gt;</p>'),
    ("[click](javascript:window.pwned=4)", "<p>click</p>"),
    ("[click](JaVaScRiPt:window.pwned=5 \"t\")", "<p>click</p>"),
    ("![pic](javascript:window.pwned=6)", "<p>pic</p>"),
    ("[x](data:text/html,<script>window.pwned=7</script>)", "<p>x</p>"),
    ("[x](/relative/path) <javascript:window.pwned=8>", "<p>x &lt;javascript:window.pwned=8&gt;</p>"),
    ("![tracker](https://t.example/pixel.png)", f'<p>{anchor("https://t.example/pixel.png", "tracker")}</p>'),
    ('[<img src=x onerror="window.pwned=9">](https://ok.example)',
     f'<p>{anchor("https://ok.example/", "&lt;img src=x onerror=\"window.pwned=9\"&gt;")}</p>'),
    ('```"><img src=x onerror="window.pwned=10">\n<svg onload="window.pwned=11">\n```',
     code_block('&lt;svg onload="window.pwned=11"&gt;', '"&gt;&lt;img', tagged=False)),
    ('| <b onclick="window.pwned=12">x</b> |\n|---|\n| y |',
     '<div class="table-wrap"><table><thead><tr><th>&lt;b onclick="window.pwned=12"&gt;x&lt;/b&gt;</th></tr>'
     "</thead><tbody><tr><td>y</td></tr></tbody></table></div>"),
]


@pytest.mark.parametrize("source, markup", HOSTILE, ids=[
    "img-onerror", "script", "html-link", "javascript-link", "javascript-link-mixed-case", "javascript-image",
    "data-link", "relative-and-angle", "image-is-a-link", "markup-in-link-text", "markup-in-code-fence",
    "markup-in-table"])
def test_renderer_keeps_hostile_output_as_text(renderer: Callable[[str], str], source: str, markup: str):
    assert renderer(source) == markup


def test_page_renders_hostile_answers_as_text(browser: Any, fake_api: FakeApi):
    # Through the whole page: the question and a streamed answer holding every hostile case.
    hostile = "\n\n".join(source for source, _ in HOSTILE)
    fake_api.pieces = [hostile[at:at + 9] for at in range(0, len(hostile), 9)]
    open_page(browser, fake_api)
    ask(browser, '<img src=x onerror="window.pwned=99">')
    wait_for(browser, lambda b: b.find_element("id", "send").is_enabled() and any(answers(b)), "the answer")
    found = browser.execute_script("""
        const allowed = new Set(["P", "BR", "A", "CODE", "PRE", "DIV", "SPAN", "BUTTON", "TABLE", "THEAD",
                                 "TBODY", "TR", "TH", "TD", "LI"]);
        const bad = [];
        for (const node of document.querySelectorAll("#messages .message *")) {
          if (!allowed.has(node.tagName)) bad.push(node.tagName);
          for (const attribute of node.attributes) if (attribute.name.startsWith("on")) bad.push(attribute.name);
        }
        const links = [...document.querySelectorAll("#messages a")].map((a) => [a.href, a.rel]);
        return {bad, links, pwned: window.pwned === undefined ? null : window.pwned,
                question: document.querySelector(".message.user .text").textContent,
                title: document.querySelector("#chat-list .open").textContent};
    """)
    assert found["bad"] == []
    assert found["links"] == [["https://t.example/pixel.png", "noopener noreferrer"], ["https://ok.example/", "noopener noreferrer"]]
    assert found["pwned"] is None
    assert found["question"] == found["title"] == '<img src=x onerror="window.pwned=99">'


def test_code_block_streams_in_monospace_and_copies(browser: Any, fake_api: FakeApi):
    code = "for n in range(3):\n    print('<b>', n)"
    source = f"Run this:\n\n```python\n{code}\n```\n"
    fake_api.pieces = [source[at:at + 5] for at in range(0, len(source), 5)] + [f"\nword{n}" for n in range(12)]
    fake_api.piece_delay = 0.1
    open_page(browser, fake_api)
    browser.execute_cdp_cmd("Browser.grantPermissions", {
        "origin": fake_api.url.rstrip("/"), "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
    ask(browser, "Code please")
    # The block is a code block while its fence is still open.
    wait_for(browser, lambda b: b.find_elements("css selector", ".message.assistant pre code"), "the open code block")
    wait_for(browser, lambda b: "word0" in answers(b)[0], "the text after the block")
    # The finished block stays the same element while the answer goes on, so its
    # button can be clicked mid-stream.
    browser.execute_script("document.querySelector('.code-block').seen = 'yes'")
    browser.find_element("css selector", ".code-block .copy").click()
    wait_for(browser, lambda b: b.find_element("css selector", ".code-block .copy").text == "Copied", "the copy")
    assert browser.find_element("id", "stop").is_enabled(), "the answer ended before the copy: no test of it mid-stream"
    wait_for(browser, lambda b: b.find_element("id", "send").is_enabled(), "the end of the answer")
    block = browser.find_element("css selector", ".message.assistant pre code")
    assert browser.execute_script("return document.querySelector('.code-block').seen") == "yes"
    assert block.get_attribute("textContent") == code
    font = block.value_of_css_property("font-family")
    assert "mono" in font.lower(), font
    copied = browser.execute_async_script(
        "const done = arguments[0]; navigator.clipboard.readText().then(done, (e) => done(String(e)))")
    assert copied == code


# --- the page in a browser -------------------------------------------------------------


@pytest.mark.parametrize("line_end", ["\n", "\r\n", "\r"], ids=["lf", "crlf", "cr"])
def test_page_streams_the_answer(browser: Any, fake_api: FakeApi, tmp_path: Path, line_end: str):
    fake_api.line_end = line_end
    open_page(browser, fake_api)
    assert "Type a question" in text_of(browser, "empty")
    ask(browser, "Say hello")
    wait_for(browser, lambda b: answers(b) == ["Hello, world!"], "the streamed answer")
    wait_for(browser, lambda b: b.find_element("id", "send").is_enabled(), "the send button")
    assert not browser.find_element("id", "stop").is_enabled()
    assert not browser.find_element("id", "empty").is_displayed()
    assert browser.find_element("css selector", ".message.assistant .by").text == MODEL_ID
    browser.save_screenshot(str(tmp_path / "chat.png"))
    assert (tmp_path / "chat.png").stat().st_size > 0
    assert fake_api.requests == [
        {"model": MODEL_ID, "messages": [{"role": "user", "content": "Say hello"}], "stream": True, "max_tokens": CHAT_MAX_TOKENS}
    ]


def test_page_shows_pieces_while_they_stream(browser: Any, fake_api: FakeApi):
    fake_api.pieces = ["first ", "second ", "third"]
    fake_api.piece_delay = 0.6
    open_page(browser, fake_api)
    ask(browser, "Count")
    seen = wait_for(browser, lambda b: [a for a in answers(b) if a] or None, "the first piece")
    assert seen == ["first"]
    wait_for(browser, lambda b: answers(b) == ["first second third"], "the whole answer")


def test_page_keeps_the_conversation(browser: Any, fake_api: FakeApi):
    open_page(browser, fake_api)
    ask(browser, "One")
    wait_for(browser, lambda b: answers(b) == ["Hello, world!"], "the first answer")
    fake_api.pieces = ["Again"]
    wait_for(browser, lambda b: b.find_element("id", "send").is_enabled(), "the send button")
    ask(browser, "Two")
    wait_for(browser, lambda b: answers(b) == ["Hello, world!", "Again"], "the second answer")
    assert fake_api.requests[1]["messages"] == [
        {"role": "user", "content": "One"},
        {"role": "assistant", "content": "Hello, world!"},
        {"role": "user", "content": "Two"},
    ]


def test_stop_button_ends_the_stream(browser: Any, fake_api: FakeApi):
    fake_api.pieces = [f"word{n} " for n in range(40)]
    fake_api.piece_delay = 0.3
    open_page(browser, fake_api)
    ask(browser, "Talk for a long time")
    wait_for(browser, lambda b: any(answers(b)), "the first piece")
    browser.find_element("id", "stop").click()
    wait_for(browser, lambda b: "(stopped)" in b.find_element("css selector", ".message.assistant").text, "the stopped note")
    assert browser.find_element("id", "send").is_enabled()
    kept = answers(browser)[0]
    assert kept.startswith("word0") and len(kept.split()) < 40
    assert fake_api.client_left.wait(10), "the server kept streaming to a page that stopped"


def test_composer_stays_in_view_after_a_long_chat(browser: Any, fake_api: FakeApi):
    browser.set_window_size(1100, 900)
    fake_api.pieces = ["A long answer.\n\n" + "\n\n".join(f"Paragraph {n} of it." for n in range(30))]
    open_page(browser, fake_api)
    for turn in range(4):
        ask(browser, f"Question {turn}")
        wait_for(browser, lambda b: len(answers(b)) == turn + 1 and b.find_element("id", "send").is_enabled(),
                 f"answer {turn}")
    fake_api.pieces = [f"word{n} " for n in range(60)]
    fake_api.piece_delay = 0.2
    ask(browser, "And now a slow one")
    wait_for(browser, lambda b: answers(b)[-1].startswith("word0"), "the slow answer's start")
    layout = browser.execute_script("""
        const list = document.getElementById("messages");
        const covered = (id) => {
          const box = document.getElementById(id).getBoundingClientRect();
          const inView = box.top >= 0 && box.bottom <= window.innerHeight;
          const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
          return inView && top !== null && top.closest("#" + id) !== null;
        };
        return {listScrolls: list.scrollHeight > list.clientHeight,
                pageScrolls: document.scrollingElement.scrollHeight > window.innerHeight,
                reachable: ["prompt", "send", "stop"].filter(covered)};
    """)
    assert layout == {"listScrolls": True, "pageScrolls": False, "reachable": ["prompt", "send", "stop"]}
    browser.find_element("id", "stop").click()  # raises if anything intercepts the click
    wait_for(browser, lambda b: "(stopped)" in b.find_elements("css selector", ".message.assistant")[-1].text,
             "the stopped note")


def test_page_asks_for_the_api_key(browser: Any, fake_api: FakeApi):
    fake_api.api_key = "s3cret-key"
    browser.get(fake_api.url)
    key_field = wait_for(browser, lambda b: b.find_element("id", "api-key") if b.find_element("id", "api-key").is_displayed() else None, "the key field")
    key_field.send_keys("wrong")
    browser.find_element("css selector", "#key-form button").click()
    wait_for(browser, lambda b: "refused" in text_of(b, "status"), "the refusal")
    key_field.send_keys("s3cret-key")
    browser.find_element("css selector", "#key-form button").click()
    wait_for(browser, lambda b: chosen_model(b) == MODEL_ID, "the model's name")
    ask(browser, "Hi")
    wait_for(browser, lambda b: answers(b) == ["Hello, world!"], "the answer")
    assert fake_api.auth_headers[-1] == "Bearer s3cret-key"
    assert browser.execute_script("return sessionStorage.getItem('vorn.apiKey')") == "s3cret-key"
    # A reload neither asks again nor puts the key where it outlives the session.
    open_page(browser, fake_api)
    assert not browser.find_element("id", "key-form").is_displayed()
    assert "s3cret-key" not in stored(browser)


def stored(browser: Any) -> str:
    """Everything the page keeps in localStorage, as one text."""
    return browser.execute_script("return JSON.stringify(Object.entries(localStorage))")


def test_conversation_survives_a_reload_but_the_key_does_not(fake_api: FakeApi, tmp_path: Path):
    fake_api.api_key = "s3cret-key"
    first = browser_or_skip(tmp_path)
    try:
        first.get(fake_api.url)
        wait_for(first, lambda b: b.find_element("id", "api-key").is_displayed(), "the key field")
        first.find_element("id", "api-key").send_keys("s3cret-key")
        first.find_element("css selector", "#key-form button").click()
        wait_for(first, lambda b: chosen_model(b) == MODEL_ID, "the model")
        ask(first, "One")
        wait_for(first, lambda b: answers(b) == ["Hello, world!"], "the first answer")
        fake_api.pieces = ["**Two** done"]
        ask(first, "Two")
        wait_for(first, lambda b: answers(b) == ["Hello, world!", "Two done"], "the second answer")
        first.refresh()
        wait_for(first, lambda b: chosen_model(b) == MODEL_ID, "the model after the reload")
        assert answers(first) == ["Hello, world!", "Two done"]
        assert first.find_element("css selector", ".message.assistant strong").text == "Two"
        assert "s3cret-key" not in stored(first)
    finally:
        first.quit()
    # A new browser session on the same profile: the conversation is there, the key is not.
    second = browser_or_skip(tmp_path)
    try:
        second.get(fake_api.url)
        wait_for(second, lambda b: b.find_element("id", "api-key").is_displayed(), "the key field asked again")
        assert [m.text for m in second.find_elements("css selector", ".message.user .text")] == ["One", "Two"]
        second.find_element("id", "api-key").send_keys("s3cret-key")
        second.find_element("css selector", "#key-form button").click()
        wait_for(second, lambda b: chosen_model(b) == MODEL_ID, "the model")
        fake_api.pieces = ["Three"]
        ask(second, "Three?")
        wait_for(second, lambda b: answers(b)[-1] == "Three", "the third answer")
        assert fake_api.requests[-1]["messages"] == [
            {"role": "user", "content": "One"}, {"role": "assistant", "content": "Hello, world!"},
            {"role": "user", "content": "Two"}, {"role": "assistant", "content": "**Two** done"},
            {"role": "user", "content": "Three?"},
        ]
        second.find_element("id", "new-chat").click()
        second.refresh()
        wait_for(second, lambda b: chosen_model(b) == MODEL_ID, "the model after New chat")
        assert answers(second) == []
        assert second.find_element("id", "empty").is_displayed()
    finally:
        second.quit()


def test_page_reports_a_failed_answer(browser: Any, fake_api: FakeApi):
    fake_api.fail_status = 500
    open_page(browser, fake_api)
    ask(browser, "Hi")
    wait_for(browser, lambda b: "model failed to load" in text_of(b, "status"), "the error")
    assert "500" in text_of(browser, "status")
    assert "(failed)" in browser.find_element("css selector", ".message.assistant").text
    # The unanswered question is not sent again with the next one.
    fake_api.fail_status = None
    ask(browser, "Again")
    wait_for(browser, lambda b: answers(b)[-1] == "Hello, world!", "the next answer")
    assert fake_api.requests[-1]["messages"] == [{"role": "user", "content": "Again"}]


@pytest.mark.parametrize("lost", ["mid-stream", "before-the-question"])
def test_lost_connection_shows_at_once_with_a_retry(browser: Any, lost: str):
    fake_api = FakeApi(static=webpage.static_dir())
    servers = [start(fake_api)]
    try:
        open_page(browser, fake_api)
        port = servers[0].server_address[1]
        if lost == "mid-stream":
            fake_api.cut_after = 2
        else:
            servers[0].shutdown()
            servers[0].server_close()
        ask(browser, "Hi")
        wait_for(browser, lambda b: "lost the connection" in text_of(b, "status"), "the status line")
        assert "(connection lost)" in browser.find_element("css selector", ".message.assistant").text
        assert browser.find_element("id", "send").is_enabled()
        assert answers(browser) == (["Hello"] if lost == "mid-stream" else [""])
        if lost != "mid-stream":
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind(("127.0.0.1", port))
            servers.append(start(fake_api, sock))
        fake_api.cut_after = None
        browser.find_element("id", "retry").click()
        wait_for(browser, lambda b: answers(b) == ["Hello, world!"], "the answer asked again")
        assert text_of(browser, "status") == ""
        assert not browser.find_element("id", "retry").is_displayed()
        assert fake_api.requests[-1]["messages"] == [{"role": "user", "content": "Hi"}]
    finally:
        for server in servers:
            server.shutdown()
            server.server_close()


@pytest.mark.parametrize("settings, sent", [
    ({}, {"max_tokens": CHAT_MAX_TOKENS}),
    ({"max-tokens": ""}, {"max_tokens": CHAT_MAX_TOKENS}),
    ({"system-prompt": "Answer in French."}, {"system": "Answer in French.", "max_tokens": CHAT_MAX_TOKENS}),
    ({"temperature": "0.3", "max-tokens": "64"}, {"temperature": 0.3, "max_tokens": 64}),
    ({"system-prompt": "Be brief.", "temperature": "0", "max-tokens": "1"},
     {"system": "Be brief.", "temperature": 0, "max_tokens": 1}),
], ids=["none", "max-tokens-emptied", "system-prompt", "sampling", "all"])
def test_settings_are_sent_with_every_request(browser: Any, fake_api: FakeApi, settings: dict[str, str],
                                              sent: dict[str, Any]):
    open_page(browser, fake_api)
    browser.find_element("id", "settings-toggle").click()
    # The longest answer is bounded as in the terminal chat unless the user sets another bound.
    assert browser.find_element("id", "max-tokens").get_attribute("value") == str(CHAT_MAX_TOKENS)
    for field_id, value in settings.items():
        browser.find_element("id", field_id).clear()
        browser.find_element("id", field_id).send_keys(value)
    ask(browser, "One")
    wait_for(browser, lambda b: len(answers(b)) == 1 and b.find_element("id", "send").is_enabled(), "the first answer")
    open_page(browser, fake_api)  # the settings are kept across a reload
    ask(browser, "Two")
    wait_for(browser, lambda b: len(answers(b)) == 2, "the second answer")
    system = [{"role": "system", "content": sent["system"]}] if "system" in sent else []
    sampling = {name: value for name, value in sent.items() if name != "system"}
    assert [request["messages"][: len(system)] for request in fake_api.requests] == [system, system]
    assert [request["messages"][-1]["content"] for request in fake_api.requests] == ["One", "Two"]
    for request in fake_api.requests:
        assert {name: value for name, value in request.items() if name not in ("model", "messages", "stream")} == sampling
        assert all(type(request[name]) is type(value) for name, value in sampling.items())


@pytest.mark.parametrize("field_id, value, complaint", [
    ("temperature", "5", "temperature"),
    ("max-tokens", "0", "max tokens"),
    ("max-tokens", "2.5", "max tokens"),
], ids=["temperature-too-high", "max-tokens-zero", "max-tokens-fraction"])
def test_invalid_settings_are_not_sent(browser: Any, fake_api: FakeApi, field_id: str, value: str, complaint: str):
    open_page(browser, fake_api)
    browser.find_element("id", "settings-toggle").click()
    browser.find_element("id", field_id).clear()
    browser.find_element("id", field_id).send_keys(value)
    ask(browser, "Hi")
    wait_for(browser, lambda b: complaint in text_of(b, "status"), "the complaint")
    assert browser.find_element("id", "settings").is_displayed()
    assert fake_api.requests == [] and answers(browser) == []


@pytest.mark.parametrize("bound, shown, note", [
    ("4", "w0 w1 w2 w3", "[cut at 4 tokens]"),
    ("6", "w0 w1 w2 w3 w4 w5", ""),
], ids=["cut", "within-the-bound"])
def test_an_answer_cut_by_the_bound_says_so(browser: Any, fake_api: FakeApi, bound: str, shown: str, note: str):
    fake_api.pieces = [f"w{n} " for n in range(6)]  # a token each
    open_page(browser, fake_api)
    browser.find_element("id", "settings-toggle").click()
    browser.find_element("id", "max-tokens").clear()
    browser.find_element("id", "max-tokens").send_keys(bound)
    ask(browser, "Go on")
    wait_for(browser, lambda b: idle(b) and answers(b) == [shown], "the answer")
    assert fake_api.requests[-1]["max_tokens"] == int(bound)
    assert browser.find_element("css selector", ".message.assistant .note").text == note
    open_page(browser, fake_api)  # the note is kept with the answer
    assert browser.find_element("css selector", ".message.assistant .note").text == note


def test_model_picker_sends_the_chosen_model(browser: Any, fake_api: FakeApi):
    from selenium.webdriver.support.ui import Select

    fake_api.models = ["default-model", "other-model"]
    fake_api.answered_by = {"other-model": "other-model.Q4_0.gguf"}
    open_page(browser, fake_api, "default-model")
    picker = Select(browser.find_element("id", "model-picker"))
    assert [option.text for option in picker.options] == ["default-model", "other-model"]
    ask(browser, "First")
    wait_for(browser, lambda b: len(answers(b)) == 1 and b.find_element("id", "send").is_enabled(), "the first answer")
    picker.select_by_visible_text("other-model")
    ask(browser, "Second")
    wait_for(browser, lambda b: len(answers(b)) == 2 and b.find_element("id", "send").is_enabled(), "the second answer")
    assert [request["model"] for request in fake_api.requests] == ["default-model", "other-model"]
    answered_by = [by.text for by in browser.find_elements("css selector", ".message.assistant .by")]
    assert answered_by == ["default-model", "other-model.Q4_0.gguf"]
    # The choice outlives a reload while the server still serves it.
    open_page(browser, fake_api, "other-model")
    fake_api.models = ["default-model"]
    open_page(browser, fake_api, "default-model")


def test_serve_gui_serves_the_page_beside_the_api(serve_home: ServeHome, browser: Any, capsys):
    assert main(serve_home.cli("serve", "--gui", "--detach", "--port", "0")) == 0
    record = serve_home.record()
    page = str(record["url"]).removesuffix("/v1") + "/"
    assert f"The chat page is at {page}" in capsys.readouterr().out
    browser.get(page)
    wait_for(browser, lambda b: chosen_model(b) == record["model"], "the served model's name")
    ask(browser, "Hello?")
    wait_for(browser, lambda b: answers(b) == ["answer 1 to: Hello?"], "the streamed answer")
    assert main(serve_home.cli("stop")) == 0


def test_serve_gui_offers_the_chat_models_and_sends_an_image_to_a_vision_model(
        serve_home: ServeHome, browser: Any, tmp_path: Path):
    from selenium.webdriver.support.ui import Select

    serve_home.add_model("minilm", kind="embedding", seed=1)
    model = make_tiny_llama(tmp_path / "smolvlm.gguf", seed=3)
    projector = make_kind_gguf(tmp_path / "mmproj-smolvlm.gguf", "clip", file_type="mmproj")
    pull = build_parser().parse_args(["pull", "--home", str(serve_home.home), "--from", str(model),
                                      "--projector", str(projector)])
    assert models_commands.run_pull_command(pull, env={}) == 0
    image = tmp_path / "red.png"
    image.write_bytes(png(3, 3, (255, 0, 0)))
    url = "data:image/png;base64," + base64.b64encode(image.read_bytes()).decode()
    assert main(serve_home.cli("serve", "--gui", "--detach", "--port", "0")) == 0
    try:
        browser.get(str(serve_home.record()["url"]).removesuffix("/v1") + "/")
        wait_for(browser, lambda b: chosen_model(b) == "tiny", "the default chat model")
        picker = Select(browser.find_element("id", "model-picker"))
        # The kinds come from the front's /v1/models: the embedding model is not offered.
        assert sorted(option.text for option in picker.options) == ["smolvlm (takes images)", "tiny"]
        picker.select_by_visible_text("smolvlm (takes images)")
        browser.find_element("id", "image-file").send_keys(str(image))
        wait_for(browser, lambda b: b.find_elements("css selector", "#attachments img"), "the attached image")
        ask(browser, "What colour?")
        wait_for(browser, lambda b: idle(b) and any(answers(b)), "the answer")
        # The router's fake answers with the model and what it was asked: the image passed the front.
        answer = browser.execute_script("return document.querySelector('.message.assistant .text').textContent")
        assert answer.startswith("smolvlm says answer 1 to: ") and url in answer and "What colour?" in answer
    finally:
        assert main(serve_home.cli("stop")) == 0


def test_serve_without_gui_serves_no_page(serve_home: ServeHome):
    assert main(serve_home.cli("serve", "--detach", "--port", "0")) == 0
    url = str(serve_home.record()["url"]).removesuffix("/v1")
    # The page's files are not served, and llama-server's own page is off.
    for path in ("/", "/index.html"):
        with pytest.raises(urllib.error.HTTPError) as missing:
            urllib.request.urlopen(url + path, timeout=5)
        assert missing.value.code in (401, 404)
    assert main(serve_home.cli("stop")) == 0
