"""Headless Chromium driven by selenium, for the tests of the chat page.

Uses the browser and driver of the system packages (``chromium``, ``chromium-driver``
on Debian); ``browser_or_skip`` skips the test when either is missing, so nothing is
ever downloaded.
"""

from __future__ import annotations

import os
import shutil
import struct
import zlib
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

BROWSERS = ("chromium", "chromium-browser", "google-chrome")
WAIT_SECONDS = 20.0


def find_browser() -> tuple[str, str] | None:
    """Paths of a Chromium and its driver, or None when one of them is missing."""
    driver = shutil.which("chromedriver")
    browser = next((found for name in BROWSERS if (found := shutil.which(name))), None)
    if driver is None or browser is None:
        return None
    return browser, driver


def browser_or_skip(scratch: Path) -> Any:
    """A headless Chromium session; the test skips when no browser is installed."""
    found = find_browser()
    if found is None:
        pytest.skip("headless Chromium not installed (apt-get install chromium chromium-driver)")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        pytest.skip("selenium not installed (the test extra has it)")
    browser, driver = found
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for argument in (
        "--headless=new",
        "--no-sandbox",  # CI runs as root, where Chromium's sandbox cannot start
        "--disable-dev-shm-usage",
        "--disable-gpu",
        "--window-size=1000,800",
        f"--user-data-dir={scratch / 'profile'}",
    ):
        options.add_argument(argument)
    # The browser is not the code under test: a sanitizer preloaded into this run must
    # not be loaded into the driver and Chromium, which it would abort.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    return webdriver.Chrome(service=Service(executable_path=driver, env=env), options=options)


@pytest.fixture(scope="module")
def module_browser(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Any]:
    """One headless Chromium for the tests of a module."""
    session = browser_or_skip(tmp_path_factory.mktemp("browser"))
    try:
        yield session
    finally:
        session.quit()


@pytest.fixture
def browser(module_browser: Any) -> Any:
    """The module's browser on a blank page, at its first size. Each test's fake server
    listens on a port of its own, so the page's storage starts empty for every test."""
    module_browser.get("about:blank")
    module_browser.set_window_size(1000, 800)
    return module_browser


def wait_for(session: Any, condition: Callable[[Any], Any], what: str, timeout: float = WAIT_SECONDS) -> Any:
    """Wait until ``condition(session)`` is truthy; fail naming ``what`` and the page's status."""
    from selenium.common.exceptions import (
        StaleElementReferenceException,
        TimeoutException,
    )
    from selenium.webdriver.support.ui import WebDriverWait

    # A streaming answer is rendered again as it grows, so an element just found may be
    # gone by the time it is read: look again.
    try:
        return WebDriverWait(session, timeout, poll_frequency=0.05,
                             ignored_exceptions=[StaleElementReferenceException]).until(condition)
    except TimeoutException:
        status = session.find_element("id", "status").text
        pytest.fail(f"timed out waiting for {what}; the page's status line: {status!r}")


def text_of(session: Any, element_id: str) -> str:
    return session.find_element("id", element_id).text


def chosen_model(session: Any) -> str:
    """The model the page's picker sends with the next question."""
    return session.execute_script("return document.getElementById('model-picker').value")


def answers(session: Any) -> list[str]:
    """The text of every answer on the page, without its notes."""
    return [
        element.text
        for element in session.find_elements("css selector", ".message.assistant .text")
    ]


def questions(session: Any) -> list[str]:
    """The text of every question on the page."""
    return [element.text for element in session.find_elements("css selector", ".message.user .text")]


def idle(session: Any) -> bool:
    """Whether no answer is running (the Send button is enabled)."""
    return bool(session.find_element("id", "send").is_enabled())


def ask(session: Any, question: str) -> None:
    """Type ``question`` into the page and send it with Enter."""
    from selenium.webdriver.common.keys import Keys

    prompt = session.find_element("id", "prompt")
    prompt.clear()
    prompt.send_keys(question)
    prompt.send_keys(Keys.ENTER)


def png(width: int, height: int, rgb: tuple[int, int, int]) -> bytes:
    """A PNG of one colour."""
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
