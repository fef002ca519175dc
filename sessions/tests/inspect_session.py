#!/usr/bin/env python3
# Reads a session archive with Python's own property-list reader and prints what the tests check,
# as JSON: archive header, root class, the root's keys and a few values, whether the object
# values were written in the given key order, and the file's type and creator attributes.
import json
import os
import plistlib
import sys

path, order = sys.argv[1], sys.argv[2].split(",")
with open(path, "rb") as f:
    raw = f.read()
plist = plistlib.loads(raw)
objects = plist["$objects"]
root = objects[plist["$top"]["root"].data]
record = objects[root["$class"].data]


def resolve(v):
    if isinstance(v, plistlib.UID):
        if v.data == 0:
            return None
        o = objects[v.data]
        if isinstance(o, dict) and "NS.string" in o:
            return o["NS.string"]
        if isinstance(o, dict) and "NS.time" in o:
            return o["NS.time"]
        if isinstance(o, dict) and "NS.keys" in o:
            return {resolve(k): resolve(x) for k, x in zip(o["NS.keys"], o["NS.objects"])}
        if isinstance(o, dict) and "NS.objects" in o:
            return [resolve(x) for x in o["NS.objects"]]
        if isinstance(o, bytes):
            return o.hex()
        return o
    return v


# Objects are appended to "$objects" as they are encoded: a value's first appearance must come
# after every earlier key's.
seen, highest, ordered = set(), 0, True
for key in order:
    v = root.get(key)
    if isinstance(v, plistlib.UID) and v.data != 0 and v.data not in seen:
        ordered = ordered and v.data > highest
        highest = max(highest, v.data)
        seen.add(v.data)

out = {
    "binary": raw.startswith(b"bplist00"),
    "archiver": plist["$archiver"],
    "version": plist["$version"],
    "class": record["$classname"],
    "classes": record["$classes"],
    "keys": sorted(k for k in root if k != "$class"),
    "values": {k: resolve(v) for k, v in root.items() if k != "$class"},
    "ordered": ordered,
}
for name in ("type", "creator"):
    try:
        out[name] = os.getxattr(path, "user.com.vevozeder." + name).decode("latin-1")
    except OSError:
        out[name] = None
print(json.dumps(out, default=str))
