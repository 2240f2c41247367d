"""kelpo-view: a live picture of a CAN bus in the browser, with signals decoded from the
network's database files (through canmatrix).

    kelpo-view                          # both ports of the first KELPO logger
    kelpo-view --sim --db engine.dbc    # the simulator build's logger
    kelpo-view -i virtual -c test       # any python-can interface

The server (server.View) aggregates what the bus receives (aggregate.Aggregator) and
pushes it to each page over a WebSocket at most ten times a second; cli.main is the
command line.
"""
from .server import View

__all__ = ["View"]
