"""The chat page: its shipped files, the gui component, and the page itself in headless
Chromium against a small fake OpenAI-compatible server that serves the page too."""

from __future__ import annotations

import re
import urllib.error
import urllib.request
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from chat_browser import answers, ask, browser_or_skip, text_of, wait_for
from fake_chat_page import MODEL_ID, FakeApi, start
from serving import ServeHome, closed_port, serve_home  # noqa: F401
from vorn_builder.__main__ import main
from vorn_builder import installer, toolchain
from vorn_builder.toolchain import webpage

@pytest.fixture
def fake_api() -> Iterator[FakeApi]:
    api = FakeApi(static=webpage.static_dir())
    server = start(api)
    try:
        yield api
    finally:
        server.shutdown()
        server.server_close()


@pytest.fixture
def browser(tmp_path: Path) -> Iterator[Any]:
    session = browser_or_skip(tmp_path)
    try:
        yield session
    finally:
        session.quit()


def open_page(browser: Any, api: FakeApi) -> None:
    browser.get(api.url)
    wait_for(browser, lambda b: text_of(b, "model") == MODEL_ID, "the model's name")


# --- the shipped files and the component ---------------------------------------------


def test_page_files_are_installed_with_the_package():
    folder = webpage.static_dir()
    assert webpage.check_page(folder) == []
    assert "site-packages" in folder.parts or "dist-packages" in folder.parts, folder


def test_page_refers_to_nothing_outside_its_origin():
    folder = webpage.static_dir()
    html = (folder / "index.html").read_text()
    linked = re.findall(r'(?:src|href)="([^"]+)"', html)
    assert sorted(linked) == ["app.js", "style.css"]
    for name in webpage.PAGE_FILES:
        text = (folder / name).read_text()
        assert not re.search(r"https?://|url\(|@import|import\(|//[a-z0-9-]+\.[a-z]{2,}", text), name


def test_check_page_names_the_missing_files(tmp_path: Path):
    (tmp_path / "index.html").write_text("<html></html>")
    assert webpage.check_page(tmp_path) == ["app.js", "style.css"]


def test_gui_component_records_the_page(home: Path, monkeypatch: pytest.MonkeyPatch):
    # Only the page: the server behind it is the backend component's own test.
    monkeypatch.setattr(toolchain, "COMPONENT_MODULES", {"gui": "webpage"})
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

    monkeypatch.setattr(toolchain, "COMPONENT_MODULES", {"gui": "webpage", "backend": "server"})
    monkeypatch.setattr(toolchain, "install", recording_install)
    installer.install_component("gui", home)
    assert [name for name, _ in calls] == ["backend", "gui"]
    assert set(installer.read_manifest(home)["components"]) == {"backend", "gui"}


def test_gui_component_fails_without_its_files(home: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
    empty = tmp_path / "web"
    empty.mkdir()
    monkeypatch.setattr(webpage, "static_dir", lambda: empty)
    with pytest.raises(FileNotFoundError, match="index.html, app.js, style.css missing"):
        webpage.install(home)


# --- the page in a browser -------------------------------------------------------------


@pytest.mark.parametrize("line_end", ["\n", "\r\n", "\r"], ids=["lf", "crlf", "cr"])
def test_page_streams_the_answer(browser: Any, fake_api: FakeApi, tmp_path: Path, line_end: str):
    fake_api.line_end = line_end
    open_page(browser, fake_api)
    ask(browser, "Say hello")
    wait_for(browser, lambda b: answers(b) == ["Hello, world!"], "the streamed answer")
    wait_for(browser, lambda b: b.find_element("id", "send").is_enabled(), "the send button")
    assert not browser.find_element("id", "stop").is_enabled()
    browser.save_screenshot(str(tmp_path / "chat.png"))
    assert (tmp_path / "chat.png").stat().st_size > 0
    assert fake_api.requests == [
        {"model": MODEL_ID, "messages": [{"role": "user", "content": "Say hello"}], "stream": True}
    ]


def test_page_shows_pieces_while_they_stream(browser: Any, fake_api: FakeApi):
    fake_api.pieces = ["first ", "second ", "third"]
    fake_api.piece_delay = 0.6
    open_page(browser, fake_api)
    ask(browser, "Count")
    seen = wait_for(browser, lambda b: [a for a in answers(b) if a] or None, "the first piece")
    assert seen == ["first "]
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


def test_page_asks_for_the_api_key(browser: Any, fake_api: FakeApi):
    fake_api.api_key = "s3cret-key"
    browser.get(fake_api.url)
    key_field = wait_for(browser, lambda b: b.find_element("id", "api-key") if b.find_element("id", "api-key").is_displayed() else None, "the key field")
    key_field.send_keys("wrong")
    browser.find_element("css selector", "#key-form button").click()
    wait_for(browser, lambda b: "refused" in text_of(b, "status"), "the refusal")
    key_field.send_keys("s3cret-key")
    browser.find_element("css selector", "#key-form button").click()
    wait_for(browser, lambda b: text_of(b, "model") == MODEL_ID, "the model's name")
    ask(browser, "Hi")
    wait_for(browser, lambda b: answers(b) == ["Hello, world!"], "the answer")
    assert fake_api.auth_headers[-1] == "Bearer s3cret-key"
    # The key lives for the browser session only, and a reload does not ask again.
    assert browser.execute_script("return sessionStorage.getItem('vorn.apiKey')") == "s3cret-key"
    assert browser.execute_script("return localStorage.length") == 0
    open_page(browser, fake_api)
    assert not browser.find_element("id", "key-form").is_displayed()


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


def test_serve_gui_serves_the_page_beside_the_api(serve_home: ServeHome, browser: Any, capsys):
    assert main(serve_home.cli("serve", "--gui", "--detach", "--port", "0")) == 0
    record = serve_home.record()
    page = str(record["url"]).removesuffix("/v1") + "/"
    assert f"The chat page is at {page}" in capsys.readouterr().out
    browser.get(page)
    wait_for(browser, lambda b: text_of(b, "model") == record["model"], "the served model's name")
    ask(browser, "Hello?")
    wait_for(browser, lambda b: answers(b) == ["answer 1 to: Hello?"], "the streamed answer")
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
