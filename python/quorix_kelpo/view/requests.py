"""The page's requests read into what the view acts on: a frame to send, and the
identifiers a trace filter lets through. Every field is checked; a bad one is a
RequestError whose text the page shows."""
import can


class RequestError(ValueError):
    """A request from a page that cannot be carried out; the text says why."""


def _identifier(text):
    try:
        return int(str(text).strip(), 16)
    except ValueError:
        raise RequestError(f"identifier {text!r}: hexadecimal, such as 123 or 18FEF100") from None


def frame_to_send(request, send_channels):
    """The can.Message of a "send" request: port, id (hex), extended, remote, dlc (of a
    remote frame), data (hex)."""
    port = str(request.get("port", next(iter(send_channels))))
    if port not in send_channels:
        raise RequestError(f"port {port!r}: frames are sent on {', '.join(send_channels)}")
    identifier = _identifier(request.get("id", ""))
    extended = bool(request.get("extended"))
    limit = 0x1FFFFFFF if extended else 0x7FF
    if not 0 <= identifier <= limit:
        raise RequestError(f"identifier {identifier:X}: {'extended' if extended else 'standard'} identifiers "
                           f"are 0 to {limit:X}")
    remote = bool(request.get("remote"))
    text = "".join(str(request.get("data", "")).split())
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
        dlc = request.get("dlc", 0)
        if not isinstance(dlc, int) or isinstance(dlc, bool) or not 0 <= dlc <= 8:
            raise RequestError(f"length {dlc!r}: 0 to 8")
    return can.Message(arbitration_id=identifier, is_extended_id=extended, is_remote_frame=remote, dlc=dlc,
                       data=data, channel=send_channels[port])


def identifier_filter(text):
    """A predicate on identifiers from text such as "123, 200-2FF" (hex, ranges inclusive);
    None for empty text (every frame)."""
    ranges = []
    for item in str(text).replace(";", ",").split(","):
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
