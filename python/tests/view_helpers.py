"""Helpers of the kelpo-view tests: a View served from a thread of its own (as kelpo-view
serves it, on a real socket), a small database file, and a WebSocket client."""
import asyncio
import json
import threading

import aiohttp

from quorix_kelpo.view import View

DBC = """VERSION ""

NS_ :

BS_:

BU_: ECU

BO_ 291 Engine: 8 ECU
 SG_ Speed : 0|16@1+ (0.25,0) [0|16383.75] "rpm" ECU
 SG_ Temp : 16|8@1+ (1,-40) [-40|215] "degC" ECU
 SG_ Gear : 24|4@1+ (1,0) [0|15] "" ECU

VAL_ 291 Gear 0 "Neutral" 1 "First" 2 "Second" ;
"""

# Speed 0x0FA0 * 0.25 = 1000 rpm, Temp 100 - 40 = 60 degC, Gear 2 (Second)
ENGINE_DATA = bytes([0xA0, 0x0F, 100, 2, 0, 0, 0, 0])


def write_dbc(directory):
    path = directory / "engine.dbc"
    path.write_text(DBC)
    return path


class RunningView:
    """A View started on an event loop in a thread; close() ends it as Ctrl-C would."""

    def __init__(self, *arguments, view_class=View, **options):
        self.loop = asyncio.new_event_loop()
        self.view = view_class(*arguments, **options)
        self._thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self._thread.start()
        self.call(self.view.start())

    def call(self, coroutine, timeout=10.0):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    def close(self):
        try:
            return self.call(self.view.close())
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self._thread.join()
            self.loop.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Page:
    """A WebSocket client standing in for a page: the messages it was sent, by kind."""

    def __init__(self, url):
        self.url = url.replace("http://", "ws://").replace("/?", "/ws?") if "?" in url else url.replace(
            "http://", "ws://") + "ws"

    async def __aenter__(self):
        self.session = aiohttp.ClientSession()
        self.socket = await self.session.ws_connect(self.url)
        return self

    async def __aexit__(self, *exc):
        await self.socket.close()
        await self.session.close()

    async def send(self, message):
        await self.socket.send_str(json.dumps(message))

    async def next(self, kind, timeout=5.0, where=lambda message: True):
        """The next message of this kind (others are passed over) for which where() holds."""
        async def wait():
            while True:
                message = json.loads((await self.socket.receive(timeout)).data)
                if message["type"] == kind and where(message):
                    return message
        return await asyncio.wait_for(wait(), timeout)
