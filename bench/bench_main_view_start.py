#!/usr/bin/env python3
"""Start-up, idle memory and idle CPU of the real program against a bare WebKitGTK page, under Xvfb.

A stand-in cloud holds two accounts, one with a canvas of 10 notes and one with a canvas of 4,000.
The GUI test host (the program with its built-in interface) signs in to each once, in a data folder
of its own, through the desktop's browser handler (a script that approves on the stand-in). Then,
RUNS rounds, each of them per board size: the bare program (bench/bare_webkit_page.cpp: a window
of the same size with a static page, in a view set up as the program's: the same page settings and
the same choice of where pages paint, on the CPU without compositing layers on a machine without a
GPU render node, else in layers through GL; the output says which) and the program on that data
folder, one after the other.

For each run:
  - exec -> painted: the first frame after the content is there. The bare page reports its second
    animation frame; the program's page runs a watch script first (KD_GUI_PAGE_SCRIPT) that takes
    the second animation frame after the board shows items of the account's canvas, open in the
    sidebar. Both are wall-clock times from the page (performance.timeOrigin + now()).
  - CPU until painted: user + system time of the process and every process under it (the WebKit
    web and network processes), sampled every 20 ms.
  - idle memory: PSS of the same processes IDLE_S seconds after the paint.
  - idle CPU: user + system time of the same processes (and any they start) over the IDLE_CPU_S
    seconds that follow, in percent of one core: what the window costs at rest.
The program's runs also split the time: exec -> the page's navigation start (native start and the
web process), -> DOMContentLoaded (the page and its scripts fetched, parsed and run), -> painted
(session check, workspace load and the first render), and the CPU by process.

  bench/bench_main_view_start.sh [BUILD_DIR] [RUNS]   (runs this under Xvfb and a keyring session)

KD_BENCH_SMOKE=1 (bench/smoke) runs the smallest board once with short idle waits, only to show
that the benchmark still runs. KD_BENCH_IDLE_CPU_S (default 30) sets the idle CPU window. KD_BENCH_SIZES (default "10,4000") chooses the boards; KD_BENCH_PAINT_LIMIT_S (default 240) how long
a run may take to paint; KD_BENCH_SMAPS=DIR keeps each process's /proc/PID/smaps at the idle sample
(DIR/items-N-<run>-<kind>-<pid>.smaps), to see what the memory is.
KD_BENCH_HOST names another build of the program to measure (kelpdawn_gui_host of another revision).
KD_BENCH_PROGRAM_WRAPPER runs the program's timed runs under a command, "{run}" replaced by the run's
name, to profile them: "perf record -g -o /tmp/prof/{run}.data --" (the figures of those runs then
count the wrapper as the program and the program as "other").
KD_BENCH_TRACE=1 prints a timeline of each program run (bench/main_view_start_trace.js, page times in
ms from the navigation start): the channel calls [name, sent, headers, body read], the page's main
thread stalls [from, ms] (a 5 ms timer's lateness over 30 ms), its milestones and its frames until the
board's [callbacks, next task] (the gap is the frame's style, layout and paint), and for both
programs the time from exec to the page's navigation start.
"""
import json
import os
import select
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
SMOKE = os.environ.get("KD_BENCH_SMOKE") == "1"
RUNS = 1 if SMOKE else int(sys.argv[2]) if len(sys.argv) > 2 else 3
SIZES = [int(n) for n in os.environ.get("KD_BENCH_SIZES", "10,4000").split(",")][: 1 if SMOKE else None]
IDLE_S = float(os.environ.get("KD_BENCH_IDLE_S", "1" if SMOKE else "10"))
IDLE_CPU_S = float(os.environ.get("KD_BENCH_IDLE_CPU_S", "2" if SMOKE else "30"))
# The goals against the floor: exec -> painted by board size, idle memory, idle CPU (points of a core).
PAINT_GOAL = {10: 1.5, 4000: 2.0}
MEMORY_GOAL = 1.5
IDLE_CPU_GOAL = 0.3
# How long a run may take to paint (seconds): far more than it should, for a heavily loaded machine.
PAINT_LIMIT_S = float(os.environ.get("KD_BENCH_PAINT_LIMIT_S", "240"))
# KD_BENCH_HOST: another build of the program (build/bin/kelpdawn_gui_host of another revision),
# measured against this build's bare page.
HOST = Path(os.environ["KD_BENCH_HOST"]) if os.environ.get("KD_BENCH_HOST") else BUILD / "bin" / "kelpdawn_gui_host"
BARE = BUILD / "bin" / "bare_webkit_page"
TICKS = os.sysconf("SC_CLK_TCK")


def wait(what, done, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = done()
        if value:
            return value
        time.sleep(0.02)
    raise SystemExit(f"bench: timed out waiting for {what}")


def post(url, body):
    # Compact UTF-8: the stand-in's control routes take at most 1 MiB.
    data = json.dumps(body, separators=(",", ":"), ensure_ascii=False).encode()
    request = urllib.request.Request(url, data=data, headers={"content-type": "application/json"})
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
    return {"id": str(uuid.uuid4()), "name": f"{count} notes", "createdAt": at, "updatedAt": at,
            "viewport": {"x": 0, "y": 0, "zoom": 1}, "items": items}


# ---- processes -------------------------------------------------------------------------------------

def tree(pid):
    """The process and every process under it."""
    found, stack = [], [pid]
    while stack:
        p = stack.pop()
        found.append(p)
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    stack.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return found


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def cpu_of(pid):
    """User + system seconds of one process."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS
    except (OSError, IndexError, ValueError):
        return None


def pss_of(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def kind_of(pid, root):
    if pid == root:
        return "program"
    name = name_of(pid)
    for kind in ("WebKitWebProces", "WebKitNetworkPr", "WebKitGPUProces"):
        if name.startswith(kind):
            return {"WebKitWebProces": "web", "WebKitNetworkPr": "network", "WebKitGPUProces": "gpu"}[kind]
    return "other"


class Run:
    """One process with its tree sampled until its page reports the paint."""

    def __init__(self, argv, env, log, read_output=False):
        self.log = open(log, "wb")
        self.started = time.time()
        self.process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE if read_output else self.log,
                                        stderr=self.log)
        self.seen = {}  # pid -> (kind, last cpu seconds)

    def sample(self):
        for pid in tree(self.process.pid):
            cpu = cpu_of(pid)
            if cpu is None:
                continue
            # Named again each time: a child that has not yet run its program has its parent's name.
            self.seen[pid] = (kind_of(pid, self.process.pid), cpu)

    def until_painted(self, painted, limit=None):
        """Samples until `painted()` gives the paint time (epoch ms); the CPU by kind at the paint."""
        deadline = time.monotonic() + (limit or PAINT_LIMIT_S)
        while time.monotonic() < deadline:
            self.sample()
            at = painted()
            if at is not None:
                cpu = {}
                for kind, seconds in self.seen.values():
                    cpu[kind] = cpu.get(kind, 0.0) + seconds
                return at, cpu
            if self.process.poll() is not None:
                raise SystemExit(f"bench: {self.process.args[0]} ended with {self.process.returncode} before painting")
            time.sleep(0.02)
        raise SystemExit("bench: no paint within the limit")

    def cpu_by_kind(self):
        """Current CPU seconds by kind of process, of every process seen so far (gone ones keep their last)."""
        self.sample()
        cpu = {}
        for kind, seconds in self.seen.values():
            cpu[kind] = cpu.get(kind, 0.0) + seconds
        return cpu

    def idle_cpu(self, seconds):
        """CPU over the next `seconds`, by kind of process, in percent of one core."""
        before = self.cpu_by_kind()
        started = time.monotonic()
        # Sampled now and then, so processes started meanwhile count from their start.
        while time.monotonic() - started < seconds:
            time.sleep(min(1.0, max(0.0, seconds - (time.monotonic() - started))))
            self.sample()
        elapsed = time.monotonic() - started
        after = self.cpu_by_kind()
        return {kind: 100.0 * (after[kind] - before.get(kind, 0.0)) / elapsed for kind in after}

    def pss(self):
        """PSS by kind of process ("web" sums every web process; "web processes" counts them)."""
        by_kind = {"web processes": 0}
        keep = os.environ.get("KD_BENCH_SMAPS")
        run = "-".join(p for p in Path(self.log.name).with_suffix("").parts if p.startswith(("items-", "program-", "bare-")))
        for pid in tree(self.process.pid):
            kind = kind_of(pid, self.process.pid)
            if keep:
                try:
                    with open(f"/proc/{pid}/smaps") as f, open(f"{keep}/{run}-{kind}-{pid}.smaps", "w") as out:
                        out.write(f.read())
                except OSError:
                    pass
            by_kind[kind] = by_kind.get(kind, 0) + pss_of(pid)
            by_kind["web processes"] += kind == "web"
        return by_kind

    def end(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=60)
        finally:
            self.log.close()
        return code


# ---- the two programs ------------------------------------------------------------------------------

# The program's page: the second animation frame after the main view shows the canvas of the
# account open (its sidebar row active) with items on the board, with the page's own milestones.
WATCH = """(function () {
  var NAME = '%d notes';
  function ready() {
    var row = document.querySelector('.sb-row[aria-current="true"]');
    return !!row && row.textContent.indexOf(NAME) >= 0 && !!document.querySelector('.board-item');
  }
  function report() {
    var painted = performance.timeOrigin + performance.now();
    var nav = performance.getEntriesByType('navigation')[0];
    var text = JSON.stringify({ painted: painted, origin: performance.timeOrigin,
      contentLoaded: nav ? nav.domContentLoadedEventEnd : null,
      trace: window.__kdTrace ? window.__kdTrace() : undefined });
    window.__KELPDAWN__.invoke('test_report', { text: 'painted ' + text });
  }
  var observer = new MutationObserver(function () {
    if (!ready()) return;
    observer.disconnect();
    requestAnimationFrame(function () { requestAnimationFrame(report); });
  });
  observer.observe(document, { childList: true, subtree: true, characterData: true });
})();
"""


def base_env(box):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "KD_GUI_"))}
    env.update({"XDG_DATA_HOME": str(box / "data"), "XDG_CONFIG_HOME": str(box / "config"),
                "XDG_CACHE_HOME": str(box / "cache"), "XDG_RUNTIME_DIR": str(box), "NO_AT_BRIDGE": "1"})
    return env


def program_env(box, cloud_url, extra):
    env = base_env(box)
    env.update({"KD_GUI_WEB_DIR": "", "KD_GUI_REPORT": str(box / "report.txt"), "KD_GUI_CLOUD_URL": cloud_url})
    env.update(extra)
    return env


def reported_paint(box):
    def read():
        try:
            for line in (box / "report.txt").read_text().splitlines():
                if line.startswith("main: painted "):
                    return json.loads(line[len("main: painted "):])
        except OSError:
            pass
        return None
    return read


def run_program(box, cloud_url, name):
    (box / "report.txt").unlink(missing_ok=True)
    wrapper = os.environ.get("KD_BENCH_PROGRAM_WRAPPER", "").replace("{run}", f"{box.name}-{name}").split()
    run = Run(wrapper + [str(HOST)], program_env(box, cloud_url, {"KD_GUI_PAGE_SCRIPT": str(box / "watch.js")}),
              box / f"{name}.log")
    report, cpu = run.until_painted(reported_paint(box))
    time.sleep(IDLE_S)
    pss = run.pss()
    idle = run.idle_cpu(IDLE_CPU_S)
    code = run.end()
    if code != 0:
        raise SystemExit(f"bench: the program exited with {code}")
    start = run.started * 1000
    if report.get("trace"):
        print(f"trace {box.name} {name}: native start {report['origin'] - start:.0f} ms; "
              + json.dumps(report["trace"]), flush=True)
    return {"ms": report["painted"] - start, "cpu": cpu, "pss": pss, "idle": idle,
            "phases": (report["origin"] - start, report["contentLoaded"], report["painted"] - report["origin"])}


def run_bare(box, name):
    run = Run([str(BARE)], base_env(box), box / f"{name}.log", read_output=True)
    line = {}

    def painted():
        # The bare program prints where it paints, then one line once painted.
        while "at" not in line and select.select([run.process.stdout], [], [], 0)[0]:
            text = run.process.stdout.readline().decode().strip()
            if text.startswith("painting "):
                line["painting"] = text.split()[1]
            elif text.startswith("painted "):
                line["at"] = float(text.split()[1])
                line["origin"] = float(text.split()[2])
            elif not text:
                break
        return line.get("at")

    at, cpu = run.until_painted(painted)
    time.sleep(IDLE_S)
    pss = run.pss()
    idle = run.idle_cpu(IDLE_CPU_S)
    run.end()
    if os.environ.get("KD_BENCH_TRACE"):
        print(f"trace {box.parent.name} {name}: native start {line['origin'] - run.started * 1000:.0f} ms", flush=True)
    return {"ms": at - run.started * 1000, "cpu": cpu, "pss": pss, "idle": idle, "painting": line.get("painting", "?")}


def total_pss(figure):
    return sum(v for k, v in figure["pss"].items() if k != "web processes")


PAINTING = {"on-cpu": "on the CPU without compositing layers (no GPU render node)",
            "layers": "in compositing layers through GL (a GPU render node)"}


def goal(met):
    return "met" if met else "MISSED"


class Probes:
    """Page probes of the GUI test host, for the one sign-in run."""

    def __init__(self, folder):
        self.folder = folder
        self.next = 1

    def __call__(self, expression, limit=300):
        n = self.next
        self.next += 1
        (self.folder / f"{n}.part").write_text(expression)
        os.rename(self.folder / f"{n}.part", self.folder / f"{n}.js")
        answer = self.folder / f"{n}.json"
        wait(f"probe {n}", answer.exists, limit)
        return json.loads(answer.read_text())

    def until(self, expression, limit=300):
        wait(expression, lambda: self(expression) is True, limit)


def signed_in_box(root, cloud, items, make_canvas=None):
    """A data folder signed in to a new account whose one canvas has `items` notes (or is
    `make_canvas(items)`, a canvas named as `canvas_of_notes` names it)."""
    box = root / f"items-{items}"
    for d in ("data", "config", "cache", "probe", "bare"):
        (box / d).mkdir(parents=True)
    os.chmod(box, 0o700)
    email = f"bench-{uuid.uuid4()}@example.test"
    post(f"{cloud}/__standin/accounts", {"email": email})
    project = (make_canvas or canvas_of_notes)(items)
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
    trace = (REPO / "bench" / "main_view_start_trace.js").read_text() if os.environ.get("KD_BENCH_TRACE") else ""
    (box / "watch.js").write_text(trace + WATCH % items)

    probes = Probes(box / "probe")
    first = Run([str(HOST)], program_env(box, cloud, {"KD_GUI_PROBE": str(box / "probe"),
                                                        "KD_GUI_PAGE_SCRIPT": str(box / "watch.js")}),
                box / "sign-in.log")
    probes.until("document.readyState === 'complete' && !!document.querySelector('.sign-in-page .sign-in-button')")
    probes("(document.querySelector('.sign-in-button').click(), true)")
    first.until_painted(reported_paint(box))
    if first.end() != 0:
        raise SystemExit("bench: the sign-in run did not end cleanly")
    return box, len(json.dumps(project).encode())


def median(values):
    return statistics.median(values)


def mib(n):
    return n / (1024 * 1024)


def main():
    for binary in (HOST, BARE):
        if not binary.exists():
            raise SystemExit(f"bench: build {binary} first")
    root = Path(tempfile.mkdtemp(prefix="kd-bench-start-"))
    os.chmod(root, 0o700)
    standin_dir = REPO / "tools" / "cloud-standin"
    port_file = root / "port"
    standin = subprocess.Popen(["node", "--import", "tsx", "src/main.ts", "--port-file", str(port_file),
                                "--exit-on-stdin-close", "--max-lifetime", "3600"],
                               cwd=standin_dir, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=open(root / "standin.log", "wb"))
    try:
        port = wait("the stand-in", lambda: port_file.exists() and port_file.read_text().strip(), 60)
        cloud = f"http://127.0.0.1:{port}"
        boxes = {items: signed_in_box(root, cloud, items) for items in SIZES}
        results = {items: {"bare": [], "program": []} for items in SIZES}
        for round_ in range(RUNS):
            for items, (box, _) in boxes.items():
                # Alternate which goes first, so neither always starts on a machine the other warmed.
                order = ("bare", "program") if round_ % 2 == 0 else ("program", "bare")
                for who in order:
                    name = f"{who}-{round_}"
                    figure = run_bare(box / "bare", name) if who == "bare" else run_program(box, cloud, name)
                    results[items][who].append(figure)

        paintings = sorted({r["painting"] for figures in results.values() for r in figures["bare"]})
        print(f"Start-up of the program against a bare WebKitGTK page (Xvfb, {RUNS} runs each, medians; "
              f"idle memory {IDLE_S:.0f} s after the paint, idle CPU over the {IDLE_CPU_S:.0f} s after that)")
        print("The bare page paints as the program does on this machine: " +
              "; ".join(PAINTING.get(p, p) for p in paintings))
        for items, (box, data_bytes) in boxes.items():
            bare, program = results[items]["bare"], results[items]["program"]
            b_ms, p_ms = median([r["ms"] for r in bare]), median([r["ms"] for r in program])
            b_cpu = median([sum(r["cpu"].values()) for r in bare])
            p_cpu = median([sum(r["cpu"].values()) for r in program])
            b_pss, p_pss = median([total_pss(r) for r in bare]), median([total_pss(r) for r in program])
            print(f"\n{items} items (board data {data_bytes / 1024:.0f} KiB):")
            runs = lambda figures: ", ".join(f"{r['ms']:.0f}" for r in figures)
            print(f"  exec -> painted   program {p_ms:7.0f} ms   bare {b_ms:6.0f} ms   ratio {p_ms / b_ms:5.2f}x"
                  f"   (runs: {runs(program)} / {runs(bare)})")
            print(f"  CPU until painted program {p_cpu:7.2f} s    bare {b_cpu:6.2f} s    ratio {p_cpu / b_cpu:5.2f}x")
            print(f"  idle memory (PSS) program {mib(p_pss):7.0f} MiB bare {mib(b_pss):6.0f} MiB  ratio {p_pss / b_pss:5.2f}x"
                  f"   (program less the board data: {(p_pss - data_bytes) / b_pss:.2f}x)")
            b_idle = median([sum(r["idle"].values()) for r in bare])
            p_idle = median([sum(r["idle"].values()) for r in program])
            idle_runs = lambda figures: ", ".join(f"{sum(r['idle'].values()):.2f}" for r in figures)
            print(f"  idle CPU          program {p_idle:7.2f} %   bare {b_idle:6.2f} %   difference {p_idle - b_idle:5.2f} points of a core"
                  f"   (runs: {idle_runs(program)} / {idle_runs(bare)})")
            paint_goal = PAINT_GOAL.get(items)
            print("  goals: " + ", ".join(
                ([f"exec -> painted <= {paint_goal}x {goal(p_ms <= paint_goal * b_ms)}"] if paint_goal else []) +
                [f"idle memory <= {MEMORY_GOAL}x {goal(p_pss <= MEMORY_GOAL * b_pss)}",
                 f"idle CPU within {IDLE_CPU_GOAL} points {goal(p_idle - b_idle <= IDLE_CPU_GOAL)}"]))
            for who, figures in (("program", program), ("bare", bare)):
                kinds = sorted({k for r in figures for k in r["cpu"]})
                print(f"  {who} CPU until painted by process: " +
                      ", ".join(f"{k} {median([r['cpu'].get(k, 0.0) for r in figures]):.2f} s" for k in kinds))
                kinds = sorted({k for r in figures for k in r["idle"]})
                print(f"  {who} idle CPU by process: " +
                      ", ".join(f"{k} {median([r['idle'].get(k, 0.0) for r in figures]):.2f} %" for k in kinds))
                kinds = sorted({k for r in figures for k in r["pss"]})
                print(f"  {who} idle memory by process: " +
                      ", ".join(f"{k} {median([r['pss'].get(k, 0) for r in figures]):.0f}" if k == "web processes" else
                                f"{k} {mib(median([r['pss'].get(k, 0) for r in figures])):.0f} MiB" for k in kinds))
            print("  program time: exec -> navigation start {:.0f} ms, -> DOMContentLoaded {:.0f} ms, navigation -> painted {:.0f} ms"
                  .format(median([r["phases"][0] for r in program]), median([r["phases"][1] or 0 for r in program]),
                          median([r["phases"][2] for r in program])))
    finally:
        standin.stdin.close()
        try:
            standin.wait(timeout=20)
        except subprocess.TimeoutExpired:
            standin.kill()
        subprocess.run(["rm", "-rf", str(root)])


if __name__ == "__main__":
    main()
