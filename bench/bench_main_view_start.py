#!/usr/bin/env python3
"""Start-up of the real program to a painted board of 4,000 items, under Xvfb.

A stand-in cloud holds an account with one canvas of 4,000 notes. The GUI test host (the program with
its built-in interface) signs in once through the desktop's browser handler (a script that approves
on the stand-in), shows the canvas and quits. Then, RUNS times: exec the program on that data folder
and take the first animation frame after the board shows its items and the sidebar lists the canvas
with 4,000 items; the page reports the frame's wall-clock time (performance.timeOrigin + now()).

  bench/bench_main_view_start.sh [BUILD_DIR] [RUNS]   (runs this under Xvfb and a keyring session)
"""
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else REPO / "build"
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
ITEMS = int(os.environ.get("KD_BENCH_ITEMS", "4000"))
HOST = BUILD / "bin" / "kelpdawn_gui_host"


def wait(what, done, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = done()
        if value:
            return value
        time.sleep(0.05)
    raise SystemExit(f"bench: timed out waiting for {what}")


def post(url, body):
    request = urllib.request.Request(url, data=json.dumps(body).encode(), headers={"content-type": "application/json"})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(request, timeout=30) as reply:
        return json.loads(reply.read() or b"null")


def canvas_of_notes(count):
    at = "2026-01-01T00:00:00.000Z"
    columns = 80
    items = [
        {
            "id": str(uuid.uuid4()),
            "type": "text",
            "title": f"Note {n}",
            "content": f"Reference note number {n}",
            "x": (n % columns) * 300,
            "y": (n // columns) * 160,
            "width": 280,
            "height": 140,
            "createdAt": at,
        }
        for n in range(count)
    ]
    return {"id": str(uuid.uuid4()), "name": "Four thousand", "createdAt": at, "updatedAt": at,
            "viewport": {"x": 0, "y": 0, "zoom": 1}, "items": items}


class Program:
    """The GUI test host on the sandbox's folders, with page probes (KD_GUI_PROBE)."""

    def __init__(self, box, cloud_url, name):
        self.probes = box / "probe" / name
        self.probes.mkdir(parents=True)
        self.next = 1
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "KD_GUI_"))}
        env.update({
            "XDG_DATA_HOME": str(box / "data"), "XDG_CONFIG_HOME": str(box / "config"),
            "XDG_CACHE_HOME": str(box / "cache"), "XDG_RUNTIME_DIR": str(box), "NO_AT_BRIDGE": "1",
            "KD_GUI_WEB_DIR": "", "KD_GUI_REPORT": str(box / "report.txt"), "KD_GUI_CLOUD_URL": cloud_url,
            "KD_GUI_PROBE": str(self.probes),
        })
        self.log = open(box / f"{name}.log", "wb")
        self.started = time.time()
        self.process = subprocess.Popen([str(HOST)], env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def probe(self, expression, limit=30):
        n = self.next
        self.next += 1
        (self.probes / f"{n}.part").write_text(expression)
        os.rename(self.probes / f"{n}.part", self.probes / f"{n}.js")
        answer = self.probes / f"{n}.json"
        wait(f"probe {n}", answer.exists, limit)
        return json.loads(answer.read_text())

    def until(self, expression, limit=90):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.probe(expression) is True:
                return
            time.sleep(0.1)
        raise SystemExit(f"bench: timed out waiting for {expression}")

    def quit(self):
        self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=60)
        self.log.close()
        if code != 0:
            raise SystemExit(f"bench: the program exited with {code}")


LOADED = "document.readyState === 'complete' && !!document.getElementById('root')"

# The first frame after the board holds items and the sidebar's active row counts all of them.
PAINTED = """new Promise((resolve) => {
  const ready = () => {
    const row = document.querySelector('.sb-row[aria-current="true"] .sb-row-count');
    return !!row && row.textContent.replace(/[^0-9]/g, '') === '%d' && document.querySelectorAll('.board-item').length > 0;
  };
  const tick = () => (ready() ? requestAnimationFrame(() => resolve(performance.timeOrigin + performance.now())) : requestAnimationFrame(tick));
  tick();
})""" % ITEMS


def main():
    if not HOST.exists():
        raise SystemExit(f"bench: build {HOST} first")
    box = Path(tempfile.mkdtemp(prefix="kd-bench-start-"))
    for d in ("data", "config", "cache", "probe"):
        (box / d).mkdir()
    os.chmod(box, 0o700)
    standin_dir = REPO / "tools" / "cloud-standin"
    port_file = box / "port"
    standin = subprocess.Popen(["node", "--import", "tsx", "src/main.ts", "--port-file", str(port_file),
                                "--exit-on-stdin-close", "--max-lifetime", "3600"],
                               cwd=standin_dir, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=open(box / "standin.log", "wb"))
    try:
        port = wait("the stand-in", lambda: port_file.exists() and port_file.read_text().strip(), 60)
        cloud = f"http://127.0.0.1:{port}"
        email = f"bench-{uuid.uuid4()}@example.test"
        post(f"{cloud}/__standin/accounts", {"email": email})
        project = canvas_of_notes(ITEMS)
        post(f"{cloud}/__standin/canvases", {"email": email, "canvasId": project["id"], "project": project, "assets": []})

        # The desktop's browser: approves the sign-in on the stand-in for this account.
        script = box / "browser.sh"
        script.write_text("#!/bin/sh\nexec curl --silent --location --max-time 30 --noproxy '*' --output /dev/null "
                          f"\"$1&auto=1&email={email}\"\n")
        script.chmod(0o700)
        (box / "data" / "applications").mkdir()
        (box / "data" / "applications" / "kd-bench-browser.desktop").write_text(
            f"[Desktop Entry]\nType=Application\nName=Bench browser\nExec={script} %u\n"
            "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n")
        (box / "config" / "mimeapps.list").write_text(
            "[Default Applications]\nx-scheme-handler/http=kd-bench-browser.desktop\n"
            "x-scheme-handler/https=kd-bench-browser.desktop\n")

        first = Program(box, cloud, "sign-in")
        first.until(LOADED)
        first.until("!!document.querySelector('.sign-in-page .sign-in-button')")
        first.probe("(document.querySelector('.sign-in-button').click(), true)")
        first.probe(PAINTED, limit=180)
        first.quit()

        figures = []
        phases = []
        for run in range(RUNS):
            program = Program(box, cloud, f"run-{run}")
            program.until(LOADED)
            painted = program.probe(PAINTED, limit=180)
            if not isinstance(painted, (int, float)):
                raise SystemExit(f"bench: run {run}: {painted}")
            origin = program.probe("performance.timeOrigin")
            figures.append(painted - program.started * 1000)
            phases.append((origin - program.started * 1000, painted - origin))
            program.quit()
        figures.sort()
        print(f"exec -> main view painted with {ITEMS} items (WebKitGTK, Xvfb), {RUNS} runs:")
        print("  runs ms: " + ", ".join(f"{f:.0f}" for f in figures))
        print(f"  median {statistics.median(figures):.0f} ms, min {figures[0]:.0f} ms, max {figures[-1]:.0f} ms")
        print("  exec -> page navigation start, navigation start -> painted (ms): " +
              ", ".join(f"{a:.0f} + {b:.0f}" for a, b in phases))
    finally:
        standin.stdin.close()
        try:
            standin.wait(timeout=20)
        except subprocess.TimeoutExpired:
            standin.kill()
        subprocess.run(["rm", "-rf", str(box)])


if __name__ == "__main__":
    main()
