#!/usr/bin/env python3
"""Counts the includes that run upward between the server's rooms, and the circles between rooms.

A room is a folder of server/src (`log.h` and `main.cpp`, which sit at the top, are rooms of their own);
core/src is the one room `core`, the lowest. ORDER below lists the rooms from low to high: a room may
include from the rooms before it. An include from a room to one after it runs upward and is listed.
A circle is a set of rooms that reach each other through includes, whichever way they run.

  scripts/room_includes.py               every upward include, the count and the circles
  scripts/room_includes.py --pairs       the room -> room pairs, one per line, and nothing else
  scripts/room_includes.py --max 4       also fails when more than 4 includes run upward
  scripts/room_includes.py --root DIR --order a,b,c   another checkout, another order

Fails (status 1) on a room the order does not name, or past --max.
"""

import argparse
import os
import re
import sys

ORDER = [
    "core", "log", "config", "runtime", "process", "store", "voice_name", "attachments", "session", "state", "net",
    "media", "mail", "people", "handlers", "web", "admin_web", "workers", "selftest", "winservice", "server", "cli",
    "main",
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def room_of(src_root, path):
    rel = os.path.relpath(path, src_root)
    parts = rel.split(os.sep)
    if len(parts) == 1:
        return os.path.splitext(parts[0])[0]
    return parts[0]


def sources(top):
    for dirpath, _, names in os.walk(top):
        for name in sorted(names):
            if name.endswith((".h", ".cpp")):
                yield os.path.join(dirpath, name)


def edges(root):
    server = os.path.join(root, "server", "src")
    core = os.path.join(root, "core", "src")
    out = []  # (from room, to room, file, line number, header)
    for path in sources(server):
        source_room = room_of(server, path)
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                header = m.group(1)
                if os.path.exists(os.path.join(server, header)):
                    target = room_of(server, os.path.join(server, header))
                elif os.path.exists(os.path.join(core, header)):
                    target = "core"
                else:
                    continue
                if target != source_room:
                    out.append((source_room, target, os.path.relpath(path, root), number, header))
    return out


def circles(pairs):
    """Strongly connected components of more than one room (Tarjan)."""
    graph = {}
    for a, b in pairs:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(component)

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--order", help="rooms from low to high, separated by commas")
    parser.add_argument("--pairs", action="store_true", help="print the room -> room pairs only")
    parser.add_argument("--max", type=int, help="fail when more includes than this run upward")
    args = parser.parse_args()

    order = args.order.split(",") if args.order else ORDER
    rank = {room: i for i, room in enumerate(order)}
    found = edges(os.path.abspath(args.root))
    pairs = sorted({(a, b) for a, b, *_ in found})

    if args.pairs:
        for a, b in pairs:
            print(f"{a} -> {b}")
        return 0

    failed = False
    unknown = sorted({r for a, b in pairs for r in (a, b) if r not in rank})
    if unknown:
        print("rooms the order does not name: " + ", ".join(unknown))
        return 1

    upward = [e for e in found if rank[e[0]] < rank[e[1]]]
    for a, b, path, number, header in upward:
        print(f"upward: {a} -> {b}  {path}:{number}  {header}")
    upward_pairs = sorted({(a, b) for a, b, *_ in upward})
    print("order, low to high: " + " < ".join(order))
    print(f"includes running upward: {len(upward)} (room pairs: {len(upward_pairs)}; "
          f"includes between rooms: {len(found)}, room pairs: {len(pairs)})")
    rings = circles(pairs)
    for ring in rings:
        print("circle: " + " <-> ".join(sorted(ring, key=lambda r: rank[r])))
    if not rings:
        print("circles: none")
    if args.max is not None and len(upward) > args.max:
        print(f"more than {args.max} includes run upward")
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
