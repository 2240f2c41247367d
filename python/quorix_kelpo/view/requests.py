"""The page's requests read into what the view acts on: a frame to send, and the
identifiers a trace filter lets through. Every field is checked, its JSON type first; a
bad one is a RequestError whose text the page shows."""
import re

import can

_HEX_IDENTIFIER = re.compile(r"\s*([0-9A-Fa-f]{1,8})\s*")
_ABSENT = object()


class RequestError(ValueError):
    """A request from a page that cannot be carried out; the text says why."""


def json_kind(value):
    """What a JSON value is, as an error names it."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true/false"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a string"
    return "a list" if isinstance(value, list) else "an object"


def text_field(request, name, default=""):
    value = request.get(name, default)
    if not isinstance(value, str):
        raise RequestError(f"{name}: a string, not {json_kind(value)} ({value!r})")
    return value


def flag_field(request, name):
    value = request.get(name, False)
    if not isinstance(value, bool):
        raise RequestError(f"{name}: true or false, not {json_kind(value)} ({value!r})")
    return value


def number_field(request, name, default=0):
    value = request.get(name, default)
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise RequestError(f"{name}: a number, not {json_kind(value)} ({value!r})")
    return value


def integer_field(request, name, default=_ABSENT):
    """An integer; a field that is absent or null gives default (when one is given)."""
    value = request.get(name)
    if value is None and default is not _ABSENT:
        return default
    if isinstance(value, bool) or not isinstance(value, int):
        raise RequestError(f"{name}: a whole number, not {json_kind(value)} ({value!r})")
    return value


def _identifier(text):
    match = _HEX_IDENTIFIER.fullmatch(text)
    if match is None:
        raise RequestError(f"identifier {text!r}: hexadecimal digits, such as 123 or 18FEF100")
    return int(match.group(1), 16)


def frame_to_send(request, send_channels):
    """The can.Message of a "send" request: port, id (hex), extended, remote, dlc (of a
    remote frame), data (hex)."""
    port = text_field(request, "port", next(iter(send_channels)))
    if port not in send_channels:
        raise RequestError(f"port {port!r}: frames are sent on {', '.join(send_channels)}")
    identifier = _identifier(text_field(request, "id"))
    extended = flag_field(request, "extended")
    limit = 0x1FFFFFFF if extended else 0x7FF
    if not 0 <= identifier <= limit:
        raise RequestError(f"identifier {identifier:X}: {'extended' if extended else 'standard'} identifiers "
                           f"are 0 to {limit:X}")
    remote = flag_field(request, "remote")
    text = "".join(text_field(request, "data").split())
    try:
        data = bytes.fromhex(text)
    except ValueError:
        raise RequestError(f"data {text!r}: hexadecimal bytes, such as DE AD BE EF") from None
    if len(data) > 8:
        raise RequestError(f"data: {len(data)} bytes; a classic CAN frame carries at most 8")
    dlc = len(data)
    if remote:
        if data:
            raise RequestError("a remote frame carries no data: give its length instead")
        dlc = integer_field(request, "dlc", 0)
        if not 0 <= dlc <= 8:
            raise RequestError(f"length {dlc!r}: 0 to 8")
    return can.Message(arbitration_id=identifier, is_extended_id=extended, is_remote_frame=remote, dlc=dlc,
                       data=data, channel=send_channels[port])


def identifier_filter(text):
    """A predicate on identifiers from text such as "123, 200-2FF" (hex, ranges inclusive);
    None for empty text (every frame)."""
    ranges = []
    for item in text.replace(";", ",").split(","):
        item = item.strip()
        if not item:
            continue
        low, _, high = item.partition("-")
        first = _identifier(low)
        last = _identifier(high) if high.strip() else first
        if last < first:
            raise RequestError(f"range {item!r}: the first identifier is the lower")
        ranges.append((first, last))
    if not ranges:
        return None
    if all(first == last for first, last in ranges):
        chosen = frozenset(first for first, _ in ranges)
        return chosen.__contains__
    return lambda identifier: any(first <= identifier <= last for first, last in ranges)
