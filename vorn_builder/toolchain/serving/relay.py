"""An answer of llama-server on its way to the front's client: the connection to the
engine (``Upstream``: the answer's head read as from a stream, the body relayed from the
transport's own callback), the body relayed with its length and bound kept and the
engine's socket paused while the client holds too much (``Relay``), and a chunked body
unchunked as it comes (``Dechunker``).

Standard library only, as the front.
"""

from __future__ import annotations

import asyncio

# The longest line of a head, or of a chunked body's framing.
MAX_LINE = 8 * 1024
# What the front holds of an answer for a client that reads slowly: the engine writes
# on into it, and is done (its slot free for the next request) before the client is.
ANSWER_BUFFER = 1024 * 1024


class Upstream(asyncio.Protocol):
    """One connection to llama-server. Its answer's head (and a body the front rewrites)
    is read as from a stream; the body of any other answer is relayed from the
    transport's own callback (``relay``), so that no task wakes for each event of a
    stream: on one stream that takes about a third less of its processor time per token."""

    def __init__(self) -> None:
        self.buffer = bytearray()
        self.ended = False  # the engine closed its side, or the connection is gone
        self._transport: asyncio.Transport | None = None
        self._waiter: asyncio.Future[None] | None = None
        self._relay: Relay | None = None

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        assert isinstance(transport, asyncio.Transport)
        self._transport = transport

    def data_received(self, data: bytes) -> None:
        if self._relay is not None:
            self._relay.feed(data)
            return
        self.buffer += data
        self._wake()

    def eof_received(self) -> bool:
        self.connection_lost(None)
        return False  # the transport closes itself

    def connection_lost(self, exc: Exception | None) -> None:
        if self.ended:
            return
        self.ended = True
        if self._relay is not None:
            self._relay.end()
        self._wake()

    def _wake(self) -> None:
        if self._waiter is not None and not self._waiter.done():
            self._waiter.set_result(None)

    async def _more(self) -> None:
        """Waits for more bytes or the end; EOFError when it has already come."""
        if self.ended:
            raise EOFError()
        self._waiter = asyncio.get_running_loop().create_future()
        try:
            await self._waiter
        finally:
            self._waiter = None

    async def read_until(self, separator: bytes, limit: int) -> bytes:
        """The bytes up to and with ``separator``; ValueError past ``limit`` bytes without it."""
        while (end := self.buffer.find(separator)) < 0:
            if len(self.buffer) > limit:
                raise ValueError("no separator within the limit")
            await self._more()
        data = bytes(self.buffer[: end + len(separator)])
        del self.buffer[: end + len(separator)]
        return data

    async def read_exactly(self, size: int) -> bytes:
        while len(self.buffer) < size:
            await self._more()
        data = bytes(self.buffer[:size])
        del self.buffer[:size]
        return data

    def relay(self, sink: asyncio.WriteTransport, length: int | None, allowed: int,
              dechunker: Dechunker | None) -> Relay:
        """From now on the body goes to ``sink`` as it comes (what came already first)."""
        assert self._transport is not None
        relay = Relay(self._transport, sink, length, allowed, dechunker)
        self._relay = relay
        if self.buffer:
            data = bytes(self.buffer)
            self.buffer.clear()
            relay.feed(data)
        if self.ended:
            relay.end()
        return relay


class Relay:
    """One answer's body on its way to the client: ``length`` bytes (None: until the
    engine closes), at most ``allowed`` of them, unchunked by ``dechunker`` when set."""

    def __init__(self, source: asyncio.Transport, sink: asyncio.WriteTransport, length: int | None, allowed: int,
                 dechunker: Dechunker | None) -> None:
        self._source = source
        self._sink = sink
        self._remaining = -1 if length is None else length
        self._allowed = allowed
        self._dechunker = dechunker
        self._outcome: bool | None = None  # True: the whole body went out; False: it did not
        self._waiter: asyncio.Future[None] | None = None
        self._congested = False

    def feed(self, data: bytes) -> None:
        if self._outcome is not None:
            return
        if self._remaining >= 0:
            data = data[: self._remaining]
        self._allowed -= len(data)
        if self._allowed < 0 or self._sink.is_closing():
            self._finish(False)  # an answer beyond the bound is cut off, and its work with it
            return
        if self._dechunker is not None:
            try:
                out = self._dechunker.feed(data)
            except ValueError:
                self._finish(False)
                return
        else:
            out = data
        self._sink.write(out)
        if self._remaining >= 0:
            self._remaining -= len(data)
            if self._remaining == 0:
                self._finish(True)
                return
        if self._sink.get_write_buffer_size() > ANSWER_BUFFER:
            # The client takes its answer more slowly than the engine writes it: the
            # engine waits (its socket fills) while the front drains what it holds.
            self._source.pause_reading()
            self._congested = True
            self._wake()

    def end(self) -> None:
        """The engine closed its side: whole unless bytes of a framed body are missing."""
        if self._outcome is None:
            self._finish(self._remaining <= 0 and (self._dechunker is None or self._dechunker.done))

    def _finish(self, whole: bool) -> None:
        self._outcome = whole
        self._wake()

    def _wake(self) -> None:
        if self._waiter is not None and not self._waiter.done():
            self._waiter.set_result(None)

    async def wait(self) -> bool | None:
        """True or False at the end (as ``_outcome``), or None while the client holds too much."""
        while self._outcome is None and not self._congested:
            self._waiter = asyncio.get_running_loop().create_future()
            try:
                await self._waiter
            finally:
                self._waiter = None
        return self._outcome if self._outcome is not None else None

    def resume(self) -> None:
        self._congested = False
        if self._outcome is None:
            self._source.resume_reading()


class Dechunker:
    """The body of a chunked answer, piece by piece as its bytes come; ValueError when
    the framing is broken."""

    def __init__(self) -> None:
        self._buffer = bytearray()
        self._left = 0  # bytes of the current chunk still to come
        self._after_data = False  # the CRLF that ends a chunk's data is due
        self._trailers = False
        self.done = False

    def feed(self, data: bytes) -> bytes:
        self._buffer += data
        out = bytearray()
        while not self.done:
            if self._left:
                piece = self._buffer[: self._left]
                out += piece
                del self._buffer[: len(piece)]
                self._left -= len(piece)
                if self._left:
                    break
                self._after_data = True
            end = self._buffer.find(b"\r\n")
            if end < 0:
                if len(self._buffer) > MAX_LINE:
                    raise ValueError("a chunk's size line is too long")
                break
            line = bytes(self._buffer[:end])
            del self._buffer[: end + 2]
            if self._after_data:
                if line:
                    raise ValueError("a chunk does not end where its size says")
                self._after_data = False
            elif self._trailers:
                self.done = not line
            else:
                size_text = line.split(b";", 1)[0].strip()
                if not size_text or len(size_text) > 16 or not all(c in b"0123456789abcdefABCDEF" for c in size_text):
                    raise ValueError("invalid chunk size")
                size = int(size_text, 16)
                if size == 0:
                    self._trailers = True
                self._left = size
        return bytes(out)
