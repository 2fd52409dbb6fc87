#!/usr/bin/env python3
"""End to end through kdcall, in one run: a text copy pasted back gives the copied items; once
another application has put its own text on the clipboard, the paste gives null. Then files
another application lists are imported, the unsupported one skipped.

Usage: kdcall_clipboard_test.py KDCALL
"""
import json
import os
import subprocess
import sys
import tempfile


def text_item(item_id, content):
    return {"id": item_id, "type": "text", "title": "", "createdAt": "2026-01-01T00:00:00.000Z",
            "x": 1, "y": 2.5, "width": 30, "height": 40, "content": content}


def run(kdcall, data, calls):
    argv = [kdcall, "--data", data]
    for name, args in calls:
        argv += [name, json.dumps(args, ensure_ascii=False)]
    out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout.strip().splitlines()
    assert len(out) == len(calls), out
    return [json.loads(line) for line in out]


def main(kdcall):
    with tempfile.TemporaryDirectory() as work:
        data = os.path.join(work, "data")
        os.mkdir(data)
        items = [text_item("a", "第一"), text_item("b", "second")]
        copy = {"kind": "text", "items": items, "text": "第一\nsecond", "html": "<p>第一</p><p>second</p>",
                "png": "", "expectedGeneration": 0}
        replies = run(kdcall, data, [
            ("copy_selection", copy),
            ("read_clipboard_selection", {"expectedGeneration": 0}),
            ("kdcall_pasteboard", {"text": "from another application"}),
            ("read_clipboard_selection", {"expectedGeneration": 0}),
        ])
        assert replies[0] == {"ok": None}, replies[0]
        assert replies[1] == {"ok": {"kind": "items", "items": items}}, replies[1]
        assert replies[2] == {"ok": None}, replies[2]
        assert replies[3] == {"ok": None}, replies[3]

        pictures = os.path.join(work, "pictures")
        os.mkdir(pictures)
        # A medium is what its name's extension says: a text file renamed .png is imported like
        # a picture (the board shows it cannot be drawn); notes.txt alone is skipped.
        for name, lead in (("one.png", b"\x89PNG\r\n\x1a\n"), ("notes.txt", b""), ("renamed.png", b""), ("two.mp3", b"")):
            with open(os.path.join(pictures, name), "wb") as f:
                f.write(lead + b"bytes of " + name.encode())
        files = [os.path.join(pictures, n) for n in ("one.png", "notes.txt", "renamed.png", "two.mp3")]
        replies = run(kdcall, data, [
            ("kdcall_pasteboard", {"files": files}),
            ("read_clipboard_selection", {}),
        ])
        pasted = replies[1]["ok"]
        assert pasted["kind"] == "files" and pasted["skipped"] == 1, pasted
        assert [a["name"] for a in pasted["assets"]] == ["one.png", "renamed.png", "two.mp3"], pasted
        assert [a["mime"] for a in pasted["assets"]] == ["image/png", "image/png", "audio/mpeg"], pasted
        stored = sorted(os.listdir(os.path.join(data, "assets")))
        assert stored == sorted(a["id"] for a in pasted["assets"]), stored
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1])
