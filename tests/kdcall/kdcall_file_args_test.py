"""kdcall reads a call's JSON from a file given as @PATH: a workspace larger than one command-line
argument may be (128 KiB) is saved and loaded back unchanged; an unreadable file stops the run."""
import json
import os
import subprocess
import sys
import tempfile


def main(kdcall):
    with tempfile.TemporaryDirectory() as work:
        data = os.path.join(work, "data")
        os.mkdir(data)
        items = [{"id": "item-%d" % n, "type": "image", "title": "t" * 200, "createdAt": "2026-01-01T00:00:00.000Z",
                  "x": n, "y": n, "width": 30, "height": 40, "assetId": "a.png"} for n in range(1000)]
        project = {"id": "p1", "name": "big", "createdAt": "2026-01-01T00:00:00.000Z",
                   "updatedAt": "2026-01-01T00:00:00.000Z", "viewport": {"x": 0, "y": 0, "zoom": 1},
                   "items": items}
        workspace = {"schemaVersion": 2, "activeProjectId": "p1", "projects": [project]}
        args_file = os.path.join(work, "save.json")
        with open(args_file, "w") as f:
            json.dump({"workspace": workspace}, f)
        assert os.path.getsize(args_file) > 128 * 1024

        run = subprocess.run([kdcall, "--data", data, "save_workspace", "@" + args_file, "load_workspace", "{}"],
                             capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
        lines = run.stdout.strip().splitlines()
        assert lines[0] == '{"ok":null}', lines[0][:200]
        assert json.loads(lines[1])["ok"]["workspace"] == workspace

        run = subprocess.run([kdcall, "--data", data, "load_workspace", "@" + os.path.join(work, "missing.json")],
                             capture_output=True, text=True)
        assert run.returncode == 2 and run.stdout == "", (run.returncode, run.stdout)
        assert "cannot read" in run.stderr, run.stderr


if __name__ == "__main__":
    main(sys.argv[1])
