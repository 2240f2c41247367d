"""The library's result codes and KelpoError, the one exception every failing call raises."""

RC_OK = 0
RC_LINK_BASE = 0x10000
RC_TIMEOUT = 0x10100
RC_BAD_PORT = 0x1010A
RC_RX_EMPTY = 0x1010B
RC_TX_FULL = 0x1010D

LINK_BAD_SLOT = 1
LINK_IN_USE = 2
LINK_NO_DEVICE = 3
LINK_ENUM_FAILED = 4
LINK_TOO_LONG = 5
LINK_WRITE_FAILED = 6
LINK_QUEUE_FULL = 7
LINK_TOO_MANY = 10
LINK_NOT_OPEN = 11
LINK_DEVICE_GONE = 12  # the logger has gone: unplugged, reset or powered off

RC_DEVICE_GONE = RC_LINK_BASE + LINK_DEVICE_GONE

WAIT_FOREVER = 0xFFFFFFFF


class KelpoError(Exception):
    """A call into the library failed. code: its result (a logger's status byte 1-255, or
    RC_LINK_BASE plus a link code, or one of the library's own codes); text: the
    library's words for it; function: the export that returned it."""

    def __init__(self, code: int, text: str, function: str = "") -> None:
        self.code = code
        self.text = text
        self.function = function
        where = f"{function}: " if function else ""
        super().__init__(f"{where}{text} (0x{code:X})")
