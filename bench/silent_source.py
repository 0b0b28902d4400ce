#!/usr/bin/env python3
"""Calendar servers that take every connection, read the request and never answer.

    bench/silent_source.py --ports N --stats FILE

Listens on N free ports of 127.0.0.1 (each port one host to a client: its own origin) and prints
the ports on the first line. It counts, per port, the connections open at once: at most, and at
most since the first one that its client closed (a client closes a connection that got no answer
when its time is up). On SIGTERM it writes the counts to FILE as JSON, one object per port:
{"port": P, "accepted": A, "closed": C, "most_open": M, "most_open_after_first_close": M1,
 "first_close": seconds since start or null}, and ends.
"""
import argparse
import json
import selectors
import signal
import socket
import sys
import time


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ports", type=int, default=1)
    parser.add_argument("--stats", required=True)
    args = parser.parse_args()

    start = time.monotonic()
    selector = selectors.DefaultSelector()
    stats = {}
    for _ in range(args.ports):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(256)
        listener.setblocking(False)
        port = listener.getsockname()[1]
        stats[port] = {"port": port, "accepted": 0, "closed": 0, "open": 0, "most_open": 0,
                       "most_open_after_first_close": 0, "first_close": None}
        selector.register(listener, selectors.EVENT_READ, ("listener", port))
    print(" ".join(str(p) for p in stats), flush=True)

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(True))

    while not stopping:
        try:
            events = selector.select(timeout=0.5)
        except InterruptedError:
            continue
        # Ends before new connections: a client closes one before it opens the next.
        events.sort(key=lambda e: e[0].data[0] == "listener")
        for key, _ in events:
            kind, port = key.data
            s = stats[port]
            if kind == "listener":
                while True:
                    try:
                        connection, _ = key.fileobj.accept()
                    except (BlockingIOError, InterruptedError):
                        break
                    connection.setblocking(False)
                    selector.register(connection, selectors.EVENT_READ, ("connection", port))
                    s["accepted"] += 1
                    s["open"] += 1
                    s["most_open"] = max(s["most_open"], s["open"])
                    if s["first_close"] is not None:
                        s["most_open_after_first_close"] = max(
                            s["most_open_after_first_close"], s["open"])
                continue
            try:
                data = key.fileobj.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if data:
                continue  # the request: read, and never answered
            selector.unregister(key.fileobj)
            key.fileobj.close()
            s["open"] -= 1
            s["closed"] += 1
            if s["first_close"] is None:
                s["first_close"] = round(time.monotonic() - start, 3)

    with open(args.stats, "w") as out:
        json.dump([{k: v for k, v in s.items() if k != "open"} for s in stats.values()], out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
