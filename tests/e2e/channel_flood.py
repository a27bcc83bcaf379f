"""Holds idle TCP connections to a loopback port for a while, as a hostile
local user would: whenever one ends it connects again. Sends nothing.

  python3 channel_flood.py PORT CONNECTIONS SECONDS

Prints one JSON line at the end: connections made, most held established at
once, refused connects. Stops by itself after SECONDS.
"""

import errno
import json
import resource
import selectors
import socket
import sys
import time


def main():
    port, wanted, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, wanted + 64)), hard))
    selector = selectors.DefaultSelector()
    stats = {"connects": 0, "refused": 0, "most_established": 0}
    established = set()

    def connect():
        client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        client.setblocking(False)
        code = client.connect_ex(("127.0.0.1", port))
        if code not in (0, errno.EINPROGRESS):
            client.close()
            stats["refused"] += 1
            return False
        stats["connects"] += 1
        selector.register(client, selectors.EVENT_WRITE)
        return True

    def drop(client):
        selector.unregister(client)
        established.discard(client)
        client.close()

    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while len(selector.get_map()) < wanted:
            if not connect():
                time.sleep(0.01)  # not listening now: try again shortly
                break
        for key, events in selector.select(timeout=0.05):
            client = key.fileobj
            if client in established:
                # Readable: the server closed it (or sent something; idle
                # clients read nothing, so that ends it too).
                drop(client)
                continue
            if client.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                drop(client)
                stats["refused"] += 1
                continue
            established.add(client)
            selector.modify(client, selectors.EVENT_READ)
        stats["most_established"] = max(stats["most_established"], len(established))
    print(json.dumps(stats), flush=True)


if __name__ == "__main__":
    main()
