"""The chat page's conversations in headless Chromium against the fake server: the list
kept in the browser (switch, rename, delete, the bound on what is kept), each answer's
copy, regenerate and edit, images attached to a question, export and import."""

from __future__ import annotations

import base64
import json
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
from chat_browser import (answers, ask, browser, chosen_model, idle, module_browser, png, questions,  # noqa: F401
                          text_of, wait_for)
from fake_chat_page import MODEL_ID, FakeApi, start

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


def titles(browser: Any) -> list[str]:
    """The titles in the list of conversations, as shown, the latest first."""
    return browser.execute_script(
        "return [...document.querySelectorAll('#chat-list .open')].map((b) => b.textContent)")


def shown_title(browser: Any) -> str:
    return browser.execute_script(
        "const item = document.querySelector('#chat-list [aria-current=true] .open'); return item && item.textContent")


def entry(browser: Any, title: str) -> Any:
    """The list's entry with ``title``."""
    for item in browser.find_elements("css selector", "#chat-list .conversation"):
        if item.find_element("css selector", ".open").get_attribute("textContent") == title:
            return item
    pytest.fail(f"no conversation {title!r} in the list {titles(browser)}")


def kept_keys(browser: Any) -> list[str]:
    return browser.execute_script(
        "return Object.keys(localStorage).filter((k) => k.startsWith('vorn.chat.')).sort()")


def answered(browser: Any, count: int) -> Callable[[Any], bool]:
    return lambda b: idle(b) and len(answers(b)) == count


def rename(browser: Any, title: str, new_title: str) -> None:
    from selenium.webdriver.common.keys import Keys

    entry(browser, title).find_element("css selector", ".rename").click()
    # The field opens with its text selected: what is typed replaces it (WebDriver's
    # clear would leave the field, which keeps the title).
    field = browser.find_element("css selector", "#chat-list .title-field")
    field.send_keys(new_title or Keys.BACKSPACE, Keys.ENTER)


def delete(browser: Any, title: str) -> None:
    """Deletes the conversation ``title``: one click asks, the second deletes."""
    button = entry(browser, title).find_element("css selector", ".delete")
    button.click()
    assert button.text == "Delete?" and title in titles(browser)
    button.click()


# --- the list ------------------------------------------------------------------------------


FIRST_TITLE = "First topic: a question long enough that the list shows…"
LONG_QUESTION = "First topic: a question long enough that the list shows only its start"


def test_conversations_are_listed_switched_renamed_and_deleted(browser: Any, fake_api: FakeApi):
    open_page(browser, fake_api)
    assert titles(browser) == [] and browser.find_element("id", "no-chats").is_displayed()
    ask(browser, LONG_QUESTION)
    wait_for(browser, answered(browser, 1), "the first answer")
    assert titles(browser) == [FIRST_TITLE] and shown_title(browser) == FIRST_TITLE
    browser.find_element("id", "new-chat").click()
    assert answers(browser) == [] and browser.find_element("id", "empty").is_displayed()
    fake_api.pieces = ["Second answer"]
    ask(browser, "Second topic")
    wait_for(browser, answered(browser, 1), "the second answer")
    assert titles(browser) == ["Second topic", FIRST_TITLE]

    # Back to the first: its messages are shown, and a question goes on from them.
    entry(browser, FIRST_TITLE).find_element("css selector", ".open").click()
    wait_for(browser, lambda b: questions(b) == [LONG_QUESTION], "the first conversation")
    assert answers(browser) == ["Hello, world!"]
    fake_api.pieces = ["More"]
    ask(browser, "More on it")
    wait_for(browser, answered(browser, 2), "the answer in the first conversation")
    assert fake_api.requests[-1]["messages"] == [
        {"role": "user", "content": LONG_QUESTION},
        {"role": "assistant", "content": "Hello, world!"},
        {"role": "user", "content": "More on it"},
    ]
    assert titles(browser) == [FIRST_TITLE, "Second topic"], "the latest change first"

    rename(browser, FIRST_TITLE, "Renamed")
    wait_for(browser, lambda b: titles(b) == ["Renamed", "Second topic"], "the new title")
    # All of it outlives a reload, the conversation shown too.
    open_page(browser, fake_api)
    assert titles(browser) == ["Renamed", "Second topic"] and shown_title(browser) == "Renamed"
    assert answers(browser) == ["Hello, world!", "More"]
    # An empty title gives back the one from the first question.
    rename(browser, "Renamed", "")
    wait_for(browser, lambda b: titles(b) == [FIRST_TITLE, "Second topic"], "the title from the question")

    delete(browser, "Second topic")
    wait_for(browser, lambda b: titles(b) == [FIRST_TITLE], "the deleted conversation gone")
    assert len(kept_keys(browser)) == 1
    # Deleting the conversation shown leaves a new one.
    delete(browser, FIRST_TITLE)
    wait_for(browser, lambda b: titles(b) == [], "the list emptied")
    assert answers(browser) == [] and kept_keys(browser) == []
    open_page(browser, fake_api)
    assert titles(browser) == [] and answers(browser) == []


def test_on_a_narrow_window_the_list_opens_over_the_chat(browser: Any, fake_api: FakeApi):
    browser.set_window_size(420, 800)
    open_page(browser, fake_api)
    ask(browser, "Asked on a phone")
    wait_for(browser, answered(browser, 1), "the answer")
    sidebar = browser.find_element("id", "sidebar")
    assert not sidebar.is_displayed()
    browser.find_element("id", "list-toggle").click()
    assert sidebar.is_displayed()
    browser.find_element("id", "new-chat").click()  # raises if the chat covers it
    assert not sidebar.is_displayed() and answers(browser) == []
    browser.find_element("id", "list-toggle").click()
    entry(browser, "Asked on a phone").find_element("css selector", ".open").click()
    assert not sidebar.is_displayed() and answers(browser) == ["Hello, world!"]


def test_switching_stops_a_running_answer_and_keeps_it(browser: Any, fake_api: FakeApi):
    open_page(browser, fake_api)
    ask(browser, "Short one")
    wait_for(browser, answered(browser, 1), "the first answer")
    browser.find_element("id", "new-chat").click()
    fake_api.pieces = [f"word{n} " for n in range(40)]
    fake_api.piece_delay = 0.2
    ask(browser, "Long one")
    wait_for(browser, lambda b: any(answers(b)), "the first piece")
    entry(browser, "Short one").find_element("css selector", ".open").click()
    assert fake_api.client_left.wait(10), "the server kept streaming to a page that switched"
    wait_for(browser, idle, "the stopped answer")
    entry(browser, "Long one").find_element("css selector", ".open").click()
    wait_for(browser, lambda b: "(stopped)" in b.find_element("css selector", ".message.assistant").text,
             "the stopped note in its own conversation")
    assert answers(browser)[0].startswith("word0")


def test_deleting_a_conversation_mid_answer_does_not_bring_it_back(browser: Any, fake_api: FakeApi):
    fake_api.pieces = [f"word{n} " for n in range(40)]
    fake_api.piece_delay = 0.2
    open_page(browser, fake_api)
    ask(browser, "Doomed")
    wait_for(browser, lambda b: any(answers(b)), "the first piece")
    delete(browser, "Doomed")
    wait_for(browser, idle, "the answer ended")
    time.sleep(0.3)  # the ended answer's last save would come now
    assert titles(browser) == [] and kept_keys(browser) == []


def test_two_tabs_keep_each_others_conversations(browser: Any, fake_api: FakeApi):
    open_page(browser, fake_api)
    first = browser.current_window_handle
    browser.switch_to.new_window("tab")
    try:
        open_page(browser, fake_api)  # the second tab reads the list before the first adds to it
        second = browser.current_window_handle
        browser.switch_to.window(first)
        ask(browser, "From the first tab")
        wait_for(browser, answered(browser, 1), "the first tab's answer")
        browser.switch_to.window(second)
        wait_for(browser, lambda b: titles(b) == ["From the first tab"], "the first tab's conversation listed")
        ask(browser, "From the second tab")
        wait_for(browser, answered(browser, 1), "the second tab's answer")
        assert titles(browser) == ["From the second tab", "From the first tab"]
        browser.switch_to.window(first)
        delete(browser, "From the first tab")
        browser.switch_to.window(second)
        wait_for(browser, lambda b: titles(b) == ["From the second tab"], "the deletion seen in the other tab")
    finally:
        browser.close()
        browser.switch_to.window(first)
    open_page(browser, fake_api)
    assert titles(browser) == ["From the second tab"] and len(kept_keys(browser)) == 1


def seed(browser: Any, conversations: list[dict[str, Any]]) -> None:
    """Keeps ``conversations`` in the page's storage as the page keeps them."""
    browser.execute_script("""
        const index = [];
        for (const c of arguments[0]) {
          const text = JSON.stringify({title: c.title, named: false, updated: c.updated, messages: c.messages});
          localStorage.setItem("vorn.chat." + c.id, text);
          index.push({id: c.id, title: c.title, updated: c.updated, size: text.length});
        }
        localStorage.setItem("vorn.chats", JSON.stringify(index));
    """, conversations)


def test_the_oldest_conversations_are_dropped_past_the_bound(browser: Any, fake_api: FakeApi):
    open_page(browser, fake_api)
    big = "x" * 900_000
    seed(browser, [
        {"id": f"old{n}", "title": f"Old {n}", "updated": 1000 + n,
         "messages": [{"role": "user", "content": f"Old {n}"}, {"role": "assistant", "content": big}]}
        for n in range(3)
    ])
    open_page(browser, fake_api)
    assert titles(browser) == ["Old 2", "Old 1", "Old 0"]
    assert "2.7 MB of 3.0 MB" in text_of(browser, "kept")
    assert "oldest conversations are dropped" in text_of(browser, "kept")
    browser.find_element("id", "new-chat").click()
    fake_api.pieces = ["y" * 400_000]
    ask(browser, "A long answer")
    wait_for(browser, answered(browser, 1), "the long answer")
    assert titles(browser) == ["A long answer", "Old 2", "Old 1"]
    assert "vorn.chat.old0" not in kept_keys(browser)
    assert "dropped the oldest conversation to stay within 3.0 MB: Old 0" in text_of(browser, "status")


def test_the_single_conversation_kept_before_joins_the_list(browser: Any, fake_api: FakeApi):
    open_page(browser, fake_api)
    browser.execute_script("localStorage.setItem('vorn.chat', arguments[0])", json.dumps({"messages": [
        {"role": "user", "content": "Kept before"}, {"role": "assistant", "content": "Old answer", "model": "m"},
        {"role": "system", "content": "not a message the page keeps"},
    ]}))
    open_page(browser, fake_api)
    assert titles(browser) == ["Kept before"] and answers(browser) == ["Old answer"]
    assert browser.execute_script("return localStorage.getItem('vorn.chat')") is None


# --- each answer -----------------------------------------------------------------------------


def visible(browser: Any, selector: str) -> list[int]:
    """The places, among the messages, of those whose ``selector`` button shows."""
    return browser.execute_script("""
        return [...document.querySelectorAll("#messages .message")].flatMap((m, at) => {
          const button = m.querySelector(arguments[0]);
          return button && !button.hidden ? [at] : [];
        });""", selector)


def test_copy_regenerate_and_edit(browser: Any, fake_api: FakeApi):
    source = "**Bold** and `code`\n\n- a list"
    fake_api.pieces = [source]
    open_page(browser, fake_api)
    browser.execute_cdp_cmd("Browser.grantPermissions", {
        "origin": fake_api.url.rstrip("/"), "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
    ask(browser, "Q1")
    wait_for(browser, answered(browser, 1), "the first answer")
    fake_api.pieces = ["A2"]
    ask(browser, "Q2")
    wait_for(browser, answered(browser, 2), "the second answer")
    # Only the last answer can be asked again and only the last question edited.
    assert visible(browser, ".copy-answer") == [1, 3]
    assert visible(browser, ".regenerate") == [3]
    assert visible(browser, ".edit") == [2]

    # The whole answer is copied as its markdown, not as the rendered text.
    browser.find_elements("css selector", ".copy-answer")[0].click()
    wait_for(browser, lambda b: b.find_elements("css selector", ".copy-answer")[0].text == "Copied", "the copy")
    copied = browser.execute_async_script(
        "const done = arguments[0]; navigator.clipboard.readText().then(done, (e) => done(String(e)))")
    assert copied == source

    fake_api.pieces = ["A2 again"]
    browser.find_element("css selector", ".regenerate:not([hidden])").click()
    wait_for(browser, lambda b: idle(b) and answers(b)[-1] == "A2 again", "the regenerated answer")
    assert len(answers(browser)) == 2
    assert fake_api.requests[-1]["messages"] == fake_api.requests[1]["messages"]

    from selenium.webdriver.common.keys import Keys

    browser.find_element("css selector", ".edit:not([hidden])").click()
    field = browser.find_element("css selector", ".message.user .edit-field")
    assert field.get_attribute("value") == "Q2"
    assert visible(browser, ".regenerate") == [3] and visible(browser, ".edit") == []
    field.clear()
    fake_api.pieces = ["A to the edit"]
    field.send_keys("Q2, edited", Keys.ENTER)
    wait_for(browser, lambda b: idle(b) and answers(b)[-1] == "A to the edit", "the answer to the edit")
    assert questions(browser) == ["Q1", "Q2, edited"] and len(answers(browser)) == 2
    assert fake_api.requests[-1]["messages"] == [
        {"role": "user", "content": "Q1"}, {"role": "assistant", "content": source},
        {"role": "user", "content": "Q2, edited"},
    ]

    # While an answer runs nothing can be asked again, and Stop still ends it.
    fake_api.pieces = [f"word{n} " for n in range(40)]
    fake_api.piece_delay = 0.2
    browser.find_element("css selector", ".regenerate:not([hidden])").click()
    wait_for(browser, lambda b: answers(b)[-1].startswith("word0"), "the running answer")
    assert visible(browser, ".regenerate") == [] and visible(browser, ".edit") == []
    browser.find_element("id", "stop").click()
    wait_for(browser, lambda b: "(stopped)" in b.find_elements("css selector", ".message.assistant")[-1].text,
             "the stopped note")
    assert visible(browser, ".regenerate") == [3]
    open_page(browser, fake_api)  # what was asked again is kept in place of what it replaced
    assert questions(browser) == ["Q1", "Q2, edited"] and answers(browser)[-1].startswith("word0")


# --- images ----------------------------------------------------------------------------------


VISION = {"models": ["text-model", "eye-model", "embed-model"],
          "kinds": {"eye-model": "vision", "embed-model": "embedding"}}


def attach(browser: Any, how: str, file: Path) -> None:
    """Attaches ``file`` as the user would: with the picker, by dropping it, by pasting it."""
    if how == "picker":
        browser.find_element("id", "image-file").send_keys(str(file))
        return
    browser.execute_script("""
        const [how, name, data] = arguments;
        const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
        const transfer = new DataTransfer();
        transfer.items.add(new File([bytes], name, {type: "image/png"}));
        const target = document.getElementById("prompt");
        const event = how === "drop"
          ? new DragEvent("drop", {dataTransfer: transfer, bubbles: true, cancelable: true})
          : new ClipboardEvent("paste", {clipboardData: transfer, bubbles: true, cancelable: true});
        target.dispatchEvent(event);
    """, how, file.name, base64.b64encode(file.read_bytes()).decode())


def pick(browser: Any, label: str) -> None:
    from selenium.webdriver.support.ui import Select

    Select(browser.find_element("id", "model-picker")).select_by_visible_text(label)


@pytest.mark.parametrize("how", ["picker", "drop", "paste"])
def test_an_image_goes_with_the_question_to_a_model_that_takes_images(
        browser: Any, fake_api: FakeApi, tmp_path: Path, how: str):
    from selenium.webdriver.support.ui import Select

    fake_api.models, fake_api.kinds = VISION["models"], VISION["kinds"]
    image = tmp_path / "red.png"
    image.write_bytes(png(8, 6, (220, 20, 20)))
    url = "data:image/png;base64," + base64.b64encode(image.read_bytes()).decode()
    open_page(browser, fake_api, "text-model")
    # The picker offers the chat models only, and says which take images.
    options = [option.text for option in Select(browser.find_element("id", "model-picker")).options]
    assert options == ["text-model", "eye-model (takes images)"]
    assert text_of(browser, "image-hint") == "text-model takes no images; eye-model does."

    attach(browser, how, image)
    wait_for(browser, lambda b: "text-model takes no images; pick eye-model" in text_of(b, "status"), "the refusal")
    assert browser.find_elements("css selector", "#attachments img") == []

    pick(browser, "eye-model (takes images)")
    assert text_of(browser, "image-hint").startswith("eye-model takes images")
    attach(browser, how, image)
    wait_for(browser, lambda b: b.find_elements("css selector", "#attachments img"), "the attached image")
    ask(browser, "What colour is it?")
    wait_for(browser, answered(browser, 1), "the answer")
    assert fake_api.requests[-1]["model"] == "eye-model"
    assert fake_api.requests[-1]["messages"] == [{"role": "user", "content": [
        {"type": "text", "text": "What colour is it?"}, {"type": "image_url", "image_url": {"url": url}}]}]
    assert browser.find_elements("css selector", "#attachments img") == []
    shown = lambda b: [img.get_attribute("src") for img in b.find_elements("css selector", ".message.user img")]  # noqa: E731
    assert shown(browser) == [url]
    open_page(browser, fake_api, "eye-model")
    assert shown(browser) == [url]

    # A model that takes no images gets the conversation's text only, and the page says so.
    pick(browser, "text-model")
    ask(browser, "And now?")
    wait_for(browser, answered(browser, 2), "the text model's answer")
    assert fake_api.requests[-1]["messages"][0] == {"role": "user", "content": "What colour is it?"}
    assert "not sent: text-model takes none" in text_of(browser, "status")


def test_an_image_waiting_to_be_sent_is_refused_for_a_model_without_images(
        browser: Any, fake_api: FakeApi, tmp_path: Path):
    fake_api.models, fake_api.kinds = VISION["models"], VISION["kinds"]
    image = tmp_path / "blue.png"
    image.write_bytes(png(4, 4, (0, 0, 255)))
    open_page(browser, fake_api, "text-model")
    pick(browser, "eye-model (takes images)")
    attach(browser, "picker", image)
    wait_for(browser, lambda b: b.find_elements("css selector", "#attachments img"), "the attached image")
    pick(browser, "text-model")
    ask(browser, "Look")
    wait_for(browser, lambda b: "text-model takes no images" in text_of(b, "status"), "the refusal")
    assert fake_api.requests == [] and answers(browser) == []
    # Taken off, the question goes as text.
    browser.find_element("css selector", "#attachments .unattach").click()
    browser.find_element("id", "send").click()
    wait_for(browser, answered(browser, 1), "the answer")
    assert fake_api.requests[-1]["messages"] == [{"role": "user", "content": "Look"}]


@pytest.mark.parametrize("name, data, complaint", [
    ("notes.txt", b"just text", "notes.txt is not an image"),
    ("broken.png", b"\x89PNG not really", "broken.png cannot be read as an image"),
], ids=["not-an-image", "undecodable"])
def test_a_file_that_is_no_image_is_refused(browser: Any, fake_api: FakeApi, tmp_path: Path,
                                            name: str, data: bytes, complaint: str):
    fake_api.models, fake_api.kinds = ["eye-model"], {"eye-model": "vision"}
    (tmp_path / name).write_bytes(data)
    open_page(browser, fake_api, "eye-model")
    browser.find_element("id", "image-file").send_keys(str(tmp_path / name))
    wait_for(browser, lambda b: complaint in text_of(b, "status"), "the complaint")
    assert browser.find_elements("css selector", "#attachments img") == []


def test_a_large_or_foreign_image_is_drawn_again_smaller(browser: Any, fake_api: FakeApi, tmp_path: Path):
    fake_api.models, fake_api.kinds = ["eye-model"], {"eye-model": "vision"}
    open_page(browser, fake_api, "eye-model")
    # A WebP the engine cannot decode, larger than the longest side the page sends.
    browser.execute_script("""
        const canvas = document.createElement("canvas");
        canvas.width = 3000; canvas.height = 1000;
        canvas.getContext("2d").fillRect(0, 0, 3000, 1000);
        canvas.toBlob((blob) => {
          const transfer = new DataTransfer();
          transfer.items.add(new File([blob], "wide.webp", {type: "image/webp"}));
          document.getElementById("prompt").dispatchEvent(
            new ClipboardEvent("paste", {clipboardData: transfer, bubbles: true, cancelable: true}));
        }, "image/webp");
    """)
    wait_for(browser, lambda b: b.find_elements("css selector", "#attachments img"), "the attached image")
    size = browser.execute_async_script("""
        const done = arguments[0];
        const img = document.querySelector("#attachments img");
        const image = new Image();
        image.onload = () => done([img.src.slice(0, 23), image.naturalWidth, image.naturalHeight]);
        image.src = img.src;
    """)
    assert size == ["data:image/jpeg;base64,", 2048, 683]


def test_the_picker_says_when_no_chat_model_is_served(browser: Any, fake_api: FakeApi):
    fake_api.models, fake_api.kinds = ["embed-model", "rank-model"], {"embed-model": "embedding", "rank-model": "reranking"}
    browser.get(fake_api.url)
    wait_for(browser, lambda b: "no chat model" in text_of(b, "status"), "the status")
    assert text_of(browser, "status") == (
        "the server serves no chat model: embed-model (embedding), rank-model (reranking)")
    assert chosen_model(browser) == ""


# --- export and import -------------------------------------------------------------------------


@pytest.fixture
def downloads(browser: Any, tmp_path: Path) -> Path:
    folder = tmp_path / "downloads"
    folder.mkdir()
    browser.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(folder)})
    return folder


def downloaded(browser: Any, folder: Path, suffix: str) -> Path:
    def done(_: Any) -> Path | None:
        found = [path for path in folder.iterdir() if path.suffix == suffix]
        return found[0] if found else None

    return wait_for(browser, done, f"the {suffix} file")


def import_file(browser: Any, file: Path) -> None:
    browser.find_element("id", "import-file").send_keys(str(file))


def test_export_and_import_a_conversation(browser: Any, fake_api: FakeApi, downloads: Path, tmp_path: Path):
    fake_api.models, fake_api.kinds = ["eye-model"], {"eye-model": "vision"}
    image = tmp_path / "green.png"
    image.write_bytes(png(2, 2, (0, 200, 0)))
    url = "data:image/png;base64," + base64.b64encode(image.read_bytes()).decode()
    fake_api.pieces = ["It is **green**."]
    open_page(browser, fake_api, "eye-model")
    attach(browser, "picker", image)
    wait_for(browser, lambda b: b.find_elements("css selector", "#attachments img"), "the attached image")
    ask(browser, "Which colour?")
    wait_for(browser, answered(browser, 1), "the answer")
    browser.find_element("id", "export-json").click()
    exported = downloaded(browser, downloads, ".json")
    assert exported.name == "Which colour_.json"
    assert json.loads(exported.read_text()) == {"format": "vorn-chat", "version": 1, "title": "Which colour?", "messages": [
        {"role": "user", "content": "Which colour?", "images": [url]},
        {"role": "assistant", "content": "It is **green**.", "model": "eye-model"},
    ]}
    browser.find_element("id", "export-md").click()
    markdown = downloaded(browser, downloads, ".md")
    assert markdown.read_text() == (
        f"# Which colour?\n\n## You\n\nWhich colour?\n\n![image 1]({url})\n\n"
        "## Answer (eye-model)\n\nIt is **green**.\n")

    delete(browser, "Which colour?")
    wait_for(browser, lambda b: titles(b) == [], "the list emptied")
    import_file(browser, exported)
    wait_for(browser, lambda b: titles(b) == ["Which colour?"], "the imported conversation")
    assert text_of(browser, "status") == "imported Which colour_.json"
    assert questions(browser) == ["Which colour?"] and answers(browser) == ["It is green."]
    fake_api.pieces = ["Still green"]
    ask(browser, "Sure?")
    wait_for(browser, answered(browser, 2), "the answer after the import")
    assert fake_api.requests[-1]["messages"][:2] == fake_api.requests[0]["messages"] + [
        {"role": "assistant", "content": "It is **green**."}]


HOSTILE_TITLE = '<img src=x onerror="window.pwned=1">'


@pytest.mark.parametrize("name, body, complaint", [
    ("bad.json", "{not json", "bad.json is not a JSON file"),
    ("empty.json", '{"messages": [{"role": "system", "content": "x"}, {"role": "user", "content": 5}]}',
     "empty.json holds no conversation"),
    ('<b onclick="window.pwned=2">x.json', "[]", '<b onclick="window.pwned=2">x.json holds no conversation'),
], ids=["not-json", "no-messages", "hostile-file-name"])
def test_import_refuses_a_file_that_holds_no_conversation(browser: Any, fake_api: FakeApi, tmp_path: Path,
                                                         name: str, body: str, complaint: str):
    open_page(browser, fake_api)
    (tmp_path / name).write_text(body)
    import_file(browser, tmp_path / name)
    wait_for(browser, lambda b: text_of(b, "status").startswith(complaint), "the complaint")
    assert titles(browser) == []
    assert browser.execute_script("return document.querySelectorAll('#status *').length") == 0


def test_hostile_titles_and_file_names_stay_text(browser: Any, fake_api: FakeApi, downloads: Path, tmp_path: Path):
    open_page(browser, fake_api)
    # An imported file's title, its file name, its images' addresses and a renamed title.
    name = '<img src=y onerror="window.pwned=2">.json'
    (tmp_path / name).write_text(json.dumps({"title": HOSTILE_TITLE, "messages": [
        {"role": "user", "content": [{"type": "text", "text": "<script>window.pwned=3</script>"},
                                     {"type": "image_url", "image_url": {"url": "javascript:window.pwned=4"}},
                                     {"type": "image_url", "image_url": {"url": "https://t.example/pixel.png"}}]},
        {"role": "assistant", "content": "fine", "model": "<i>m</i>"},
    ]}))
    import_file(browser, tmp_path / name)
    wait_for(browser, lambda b: titles(b) == [HOSTILE_TITLE], "the imported conversation")
    assert text_of(browser, "status") == f"imported {name}"
    assert questions(browser) == ["<script>window.pwned=3</script>"]
    assert browser.find_elements("css selector", ".message.user img") == []
    rename(browser, HOSTILE_TITLE, '<svg onload="window.pwned=5">/../../etc/passwd')
    wait_for(browser, lambda b: titles(b) == ['<svg onload="window.pwned=5">/../../etc/passwd'], "the new title")
    browser.find_element("id", "export-md").click()
    exported = downloaded(browser, downloads, ".md")
    assert exported.name == "svg onload_window.pwned_5_.._.._etc_passwd.md"
    assert exported.read_text().startswith('# <svg onload="window.pwned=5">/../../etc/passwd\n')
    found = browser.execute_script("""
        const bad = [];
        for (const node of document.querySelectorAll("#sidebar *, #messages *, #status-line *")) {
          if (["IMG", "SCRIPT", "SVG", "svg", "B", "I"].includes(node.tagName)) bad.push(node.tagName);
          for (const attribute of node.attributes) if (attribute.name.startsWith("on")) bad.push(attribute.name);
        }
        return {bad, pwned: window.pwned === undefined ? null : window.pwned,
                by: document.querySelector(".message.assistant .by").textContent};
    """)
    assert found == {"bad": [], "pwned": None, "by": "<i>m</i>"}
