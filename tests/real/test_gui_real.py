"""The chat page served by `serve --gui` with the real engine and the tiny model, used
in headless Chromium: an answer cut by its bound, a second conversation's streamed answer
stopped, both in the list of conversations, a screenshot kept."""

from __future__ import annotations

import json
import os
import sys
from dataclasses import replace
from pathlib import Path
from typing import Any

import pytest

REAL_HOME = os.environ.get("VORN_REAL_HOME")
pytestmark = pytest.mark.skipif(not REAL_HOME, reason="VORN_REAL_HOME is not set (the real-engine stage sets it)")

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from chat_browser import ask, browser_or_skip, chosen_model, text_of, wait_for  # noqa: E402
from tiny_gguf import TINY, make_llama  # noqa: E402
from command_line import run_cli  # noqa: E402


cli = run_cli


@pytest.fixture(scope="module")
def gui_home() -> Path:
    from vorn_builder import installer

    home = Path(REAL_HOME or "")
    # The page's component brings the server with it.
    entry = installer.install_component("gui", home)
    assert Path(entry["page"], "index.html").is_file()
    return home


@pytest.fixture
def page_server(gui_home: Path, tmp_path: Path):
    # A long context and no end of its own: the answer streams until it is stopped.
    model = make_llama(tmp_path / "tiny.gguf", replace(TINY, context_length=32768), writes_on=True)
    done = cli(gui_home, "serve", "--gui", "--detach", "--port", "0", "--model", str(model))
    assert done.returncode == 0, done.stderr
    record = json.loads((gui_home / "serve.json").read_text())
    page = record["url"].removesuffix("/v1") + "/"
    assert f"The chat page is at {page}" in done.stdout
    yield page, record
    stopped = cli(gui_home, "stop")
    assert stopped.returncode == 0, stopped.stderr


@pytest.fixture
def browser(tmp_path: Path) -> Any:
    session = browser_or_skip(tmp_path)
    yield session
    session.quit()


def streamed_text(browser: Any) -> str:
    """The answer as shown, blanks included (selenium's text drops them)."""
    return browser.execute_script(
        "const t = document.querySelector('.message.assistant .text'); return t ? t.textContent : '';"
    )


def shown_titles(browser: Any) -> list[str]:
    return browser.execute_script(
        "return [...document.querySelectorAll('#chat-list .open')].map((b) => b.textContent)")


def set_max_tokens(browser: Any, value: str) -> None:
    browser.find_element("id", "settings-toggle").click()
    field = browser.find_element("id", "max-tokens")
    field.clear()
    field.send_keys(value)
    browser.find_element("id", "settings-toggle").click()


def test_page_chats_with_the_real_server(page_server, browser: Any, tmp_path: Path):
    page, record = page_server
    browser.get(page)
    wait_for(browser, lambda b: chosen_model(b) == record["model"], "the model's name", timeout=60)
    # The engine's bound on an answer, cut by the page's: a note says where.
    set_max_tokens(browser, "8")
    ask(browser, "Name a colour.")
    wait_for(browser, lambda b: "[cut at 8 tokens]" in b.find_element("css selector", ".message.assistant").text,
             "the note of the cut answer", timeout=120)
    # Random weights write on until the context is full, so the next answer is stopped once
    # it streams: that shows the pieces arriving and the stop reaching the server.
    set_max_tokens(browser, "30000")
    browser.find_element("id", "new-chat").click()
    ask(browser, "Tell me a story.")
    wait_for(browser, lambda b: streamed_text(b) != "", "the first streamed piece", timeout=120)
    browser.save_screenshot(str(tmp_path / "chat-streaming.png"))
    browser.find_element("id", "stop").click()
    wait_for(browser, lambda b: "(stopped)" in b.find_element("css selector", ".message.assistant").text,
             "the stopped note", timeout=30)
    # Both conversations are in the list, the latest first and shown.
    assert shown_titles(browser) == ["Tell me a story.", "Name a colour."]
    assert browser.find_element("css selector", "#chat-list [aria-current=true] .open").text == "Tell me a story."
    assert browser.find_element("id", "chat-list").is_displayed()
    browser.save_screenshot(str(tmp_path / "chat-real.png"))
    assert (tmp_path / "chat-real.png").stat().st_size > 0
    assert text_of(browser, "status") == ""
    history = browser.execute_script("return conversation()")
    assert [turn["role"] for turn in history] == ["user", "assistant"]
    # What the page shows is the kept answer rendered.
    rendered = browser.execute_script(
        "const box = document.createElement('div');"
        "box.appendChild(Markdown.render(arguments[0])); return box.textContent;", history[1]["content"])
    assert rendered == streamed_text(browser) != ""
    answered_by = browser.find_element("css selector", ".message.assistant .by").text
    assert answered_by, "the page names no model for the answer"
