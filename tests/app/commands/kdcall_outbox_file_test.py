#!/usr/bin/env python3
"""The account outbox file on its own while the program runs (kdcall as the program, paused
between its calls): after a save, "outbox-v1.sqlite3" alone holds what was saved, so that

- a copy of the file alone, taken while the program runs, holds the run's saves;
- removing the file's write-ahead log and then killing the program loses no save;
- an older copy of the file put back with cp while the program runs is a state the next save
  builds on: the file passes SQLite's integrity check and later runs open it.

Each check reads the file with Python's own SQLite and opens it again with a new kdcall run.

Usage: kdcall_outbox_file_test.py KDCALL
"""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

ACCOUNT = "account_6f1c2a44-3b5e-4d2a-9c8f-0e1d2c3b4a59"
CREDENTIAL = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"
NOW = 1_900_000_000
SESSION = {"accountId": ACCOUNT, "sessionId": "5d0c1d3e-8f4b-4a6c-9e2d-7b1a0c9f8e76", "expiresAt": NOW + 86_400}
CANVAS = "3f2b8c1d-4e5a-4b6c-8d7e-9f0a1b2c3d4e"
OTHER = "7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d"

# Every run started, so that a failed case leaves none waiting.
RUNS = []
# How long a run may take to end, stretched on a busy machine as CTest's own limit is.
EXIT_LIMIT = 120 * float(os.environ.get("KD_TEST_TIME_SCALE", "1"))


def outbox_file(data):
    return os.path.join(data, "cloud-v1", "production", ACCOUNT, "outbox-v1.sqlite3")


def workspace(title, size=1000):
    """Two canvases with `title`, the first item's content of about `size` bytes."""
    def canvas(canvas_id, name):
        return {"id": canvas_id, "name": name, "createdAt": "2026-01-01T00:00:00.000Z",
                "updatedAt": "2026-01-02T00:00:00.000Z", "viewport": {"x": 0, "y": 0, "zoom": 1},
                "items": [{"id": "i0", "type": "text", "title": title, "createdAt": "2026-01-01T00:00:00.000Z",
                           "x": 1, "y": 2, "width": 10, "height": 10, "content": (title * size)[:size]}]}
    return {"schemaVersion": 2, "activeProjectId": CANVAS, "projects": [canvas(CANVAS, "one"), canvas(OTHER, "two")]}


class Program:
    """One kdcall run of `calls` ((name, args) pairs); "pause" stands for kdcall_pause, which waits
    for a line on standard input. The run starts in the account workspace (generation 2)."""

    def __init__(self, kdcall, data, calls):
        # The arguments go in files beside the data folder: a save's is longer than one argument
        # of a command line may be.
        folder = tempfile.mkdtemp(dir=os.path.dirname(data))
        args = [kdcall, "--data", data, "--now", str(NOW), "--stored-session", json.dumps(SESSION),
                "--credential", CREDENTIAL, "cloud_workspace_select", json.dumps({"expectedGeneration": 1, "mode": "cloud"})]
        for name, value in calls:
            if name == "pause":
                args += ["kdcall_pause", "{}"]
            else:
                path = os.path.join(folder, "%d.json" % len(args))
                with open(path, "w") as f:
                    json.dump(dict(value, expectedGeneration=2), f)
                args += [name, "@" + path]
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        RUNS.append(self.process)
        selected = self.reply()
        assert "ok" in selected and selected["ok"]["generation"] == 2, selected

    def reply(self):
        line = self.process.stdout.readline()
        assert line, "kdcall ended early"
        return json.loads(line)

    def expect_ok(self):
        reply = self.reply()
        assert "ok" in reply, reply
        return reply["ok"]

    def go_on(self):
        self.process.stdin.write("\n")
        self.process.stdin.flush()
        assert self.reply() == {"ok": None}

    def finish(self):
        self.process.stdin.close()
        assert self.process.wait(timeout=EXIT_LIMIT) == 0

    def kill(self):
        self.process.kill()
        self.process.wait(timeout=EXIT_LIMIT)


def save(title, size=1000):
    return ("save_workspace", {"workspace": workspace(title, size)})


def stored_title(path):
    """The first canvas's title in the stored workspace of the file at `path`, after SQLite's
    integrity check of it (opened as SQLite opens it: a log beside it is read too)."""
    db = sqlite3.connect(path)
    try:
        check = db.execute("PRAGMA integrity_check").fetchall()
        assert check == [("ok",)], check
        row = db.execute("SELECT workspace_json FROM cloud_workspace").fetchone()
        assert row is not None, "no workspace stored"
        return json.loads(row[0])["projects"][0]["items"][0]["title"]
    finally:
        db.close()


def opened_title(kdcall, data):
    """The title a new run of the program loads (its select into the account workspace)."""
    run = Program(kdcall, data, [("load_workspace", {})])
    loaded = run.expect_ok()
    run.finish()
    assert loaded["workspace"] is not None, "no workspace loaded"
    return loaded["workspace"]["projects"][0]["items"][0]["title"]


def copy_alone(kdcall, work):
    data = os.path.join(work, "data")
    run = Program(kdcall, data, [save("first"), ("cloud_outbox_enable", {"canvasId": CANVAS}), save("second"), ("pause", None)])
    run.expect_ok()
    run.expect_ok()
    run.expect_ok()
    copy = os.path.join(work, "copy", "outbox-v1.sqlite3")
    os.makedirs(os.path.dirname(copy))
    shutil.copyfile(outbox_file(data), copy)
    run.go_on()
    run.finish()
    assert stored_title(copy) == "second"
    db = sqlite3.connect(copy)
    try:
        rows = db.execute("SELECT canvas_id, local_version FROM cloud_canvases").fetchall()
        assert rows == [(CANVAS, 2)], rows
    finally:
        db.close()


def log_removed_then_killed(kdcall, work):
    data = os.path.join(work, "data")
    run = Program(kdcall, data, [save("first"), save("second"), ("pause", None)])
    run.expect_ok()
    run.expect_ok()
    log = outbox_file(data) + "-wal"
    if os.path.exists(log):
        os.remove(log)
    run.kill()
    assert stored_title(outbox_file(data)) == "second"
    assert opened_title(kdcall, data) == "second"


def older_copy_put_back(kdcall, work):
    # The copy is older than the run before this one, which linked both canvases: their records
    # lie in pages the copy holds otherwise.
    data = os.path.join(work, "data")
    run = Program(kdcall, data, [save("old", 300_000)])
    run.expect_ok()
    run.finish()
    backup = os.path.join(work, "backup.sqlite3")
    shutil.copyfile(outbox_file(data), backup)
    calls = [save("between", 300_000), ("cloud_outbox_enable", {"canvasId": CANVAS}),
             ("cloud_outbox_enable", {"canvasId": OTHER})]
    run = Program(kdcall, data, calls)
    for _ in calls:
        run.expect_ok()
    run.finish()

    run = Program(kdcall, data, [save("new", 300_000), ("pause", None), save("after", 100_000), ("pause", None)])
    run.expect_ok()
    subprocess.run(["cp", backup, outbox_file(data)], check=True)
    run.go_on()
    assert run.expect_ok() is None
    assert stored_title(outbox_file(data)) == "after"
    run.go_on()
    run.finish()
    assert opened_title(kdcall, data) == "after"


def main(kdcall):
    failures = []
    for case in (copy_alone, log_removed_then_killed, older_copy_put_back):
        with tempfile.TemporaryDirectory() as work:
            try:
                case(kdcall, work)
                print("ok   " + case.__name__)
            except (AssertionError, sqlite3.DatabaseError, json.JSONDecodeError, subprocess.SubprocessError) as e:
                failures.append(case.__name__)
                print("FAIL " + case.__name__ + ": " + repr(e))
            finally:
                for process in RUNS:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                RUNS.clear()
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1])
