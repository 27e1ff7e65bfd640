#!/usr/bin/python3
"""atspi_walk.py PID [MAX_NODES [WINDOW_NAME]]: an independent walk of an
application's window (the first one, or the first of that name) through
AT-SPI's own Python binding, for the snapshot tool's tests. Prints one JSON object: "nodes" (depth, role name and name of each
element in depth-first order, at most MAX_NODES) and "count"."""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def main():
    pid = int(sys.argv[1])
    limit = int(sys.argv[2]) if len(sys.argv) > 2 else 4000
    wanted = sys.argv[3] if len(sys.argv) > 3 else None
    desktop = Atspi.get_desktop(0)
    app = None
    for i in range(desktop.get_child_count()):
        a = desktop.get_child_at_index(i)
        if a is not None and a.get_process_id() == pid:
            app = a
            break
    if app is None or app.get_child_count() < 1:
        print(json.dumps({"error": "no application or window"}))
        return 1
    window = app.get_child_at_index(0)
    if wanted is not None:
        for i in range(app.get_child_count()):
            w = app.get_child_at_index(i)
            if w is not None and w.get_name() == wanted:
                window = w
                break
    nodes = []

    def walk(e, depth):
        if len(nodes) >= limit:
            return
        nodes.append([depth, e.get_role_name() or "AXUnknown", e.get_name() or ""])
        for i in range(e.get_child_count()):
            if len(nodes) >= limit:
                return
            c = e.get_child_at_index(i)
            if c is not None:
                walk(c, depth + 1)

    walk(window, 0)
    print(json.dumps({"nodes": nodes, "count": len(nodes)}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
