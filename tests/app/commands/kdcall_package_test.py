#!/usr/bin/env python3
"""End to end through kdcall: export a canvas as a package, check it with the independent
inspector, import it with new identities, and refuse a package with a traversal entry name while
leaving the assets folder unchanged.

Usage: kdcall_package_test.py KDCALL INSPECTOR
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import zipfile

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def call(kdcall, data, name, args):
    out = subprocess.run([kdcall, "--data", data, name, json.dumps(args, ensure_ascii=False)],
                         check=True, capture_output=True, text=True).stdout.strip().splitlines()
    assert len(out) == 1, out
    return json.loads(out[0])


def item(item_id, asset, kind="image"):
    return {"id": item_id, "type": kind, "title": "t", "createdAt": "2026-01-01T00:00:00.000Z",
            "x": 1, "y": 2.5, "width": 30, "height": 40, "assetId": asset}


def main(kdcall, inspector):
    with tempfile.TemporaryDirectory() as work:
        data = os.path.join(work, "data")
        os.mkdir(data)
        assert "ok" in call(kdcall, data, "load_workspace", {})  # opens the library and its assets folder
        assets = os.path.join(data, "assets")
        with open(os.path.join(assets, "photo.jpeg"), "wb") as f:
            f.write(b"\xff\xd8\xff jpeg bytes")
        with open(os.path.join(assets, "clip.mp4"), "wb") as f:
            f.write(os.urandom(100000))
        project = {"id": "canvas-1", "name": "画板", "createdAt": "2026-01-01T00:00:00.000Z",
                   "updatedAt": "2026-01-01T00:00:00.000Z", "viewport": {"x": 0, "y": 0, "zoom": 1},
                   "items": [item("i1", "photo.jpeg"), item("i2", "clip.mp4", "video"), item("i3", "photo.jpeg")]}

        target = os.path.join(work, "board.kdawn")
        reply = call(kdcall, data, "export_project", {"project": project, "path": target, "expectedGeneration": 0})
        assert reply == {"ok": None}, reply
        checked = subprocess.run([sys.executable, inspector, target], capture_output=True, text=True)
        assert checked.returncode == 0, checked.stdout + checked.stderr
        report = json.loads(checked.stdout)
        assert report["names"] == ["project.json", "assets/clip.mp4", "assets/photo.jpeg"], report["names"]
        assert json.loads(report["description"]) == {"format": "kelpdawn-canvas", "project": project, "version": 2}

        before = set(os.listdir(assets))
        reply = call(kdcall, data, "import_project", {"path": target})
        assert "ok" in reply, reply
        imported = reply["ok"]
        assert UUID.match(imported["id"]), imported["id"]
        ids = [i["id"] for i in imported["items"]]
        assert all(UUID.match(i) for i in ids) and len(set(ids)) == 3, ids
        photo, clip, photo_again = (i["assetId"] for i in imported["items"])
        assert photo == photo_again and photo.endswith(".jpg") and UUID.match(photo[:-4]), photo
        assert clip.endswith(".mp4") and clip != "clip.mp4", clip
        assert set(os.listdir(assets)) == before | {photo, clip}
        for old, new in (("photo.jpeg", photo), ("clip.mp4", clip)):
            with open(os.path.join(assets, old), "rb") as a, open(os.path.join(assets, new), "rb") as b:
                assert a.read() == b.read(), new
        assert imported["name"] == "画板" and imported["createdAt"] == project["createdAt"]

        evil = os.path.join(work, "evil.kdawn")
        with zipfile.ZipFile(evil, "w") as z:
            z.writestr("project.json", json.dumps({"format": "kelpdawn-canvas", "version": 2, "project": project}))
            z.writestr("assets/photo.jpeg", b"x")
            z.writestr("assets/../a.png", b"escape")
        before = sorted(os.listdir(assets))
        reply = call(kdcall, data, "import_project", {"path": evil})
        assert reply == {"err": "画布包含不安全或重复的文件路径"}, reply
        assert sorted(os.listdir(assets)) == before
        assert not os.path.exists(os.path.join(data, "a.png"))
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
