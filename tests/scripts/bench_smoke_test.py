#!/usr/bin/env python3
"""bench/smoke on planted lists: a failing benchmark is named in the table, its output shown, the
ones after it still run and the run fails; an unknown name is refused; --needing runs the lines that
need nothing beyond the build, or those that use the interface's tools, and a line that says neither
is refused. Every benchmark program and script has its line. And a web benchmark whose
work throws fails its run, measured or in the smoke mode (Vitest's bench mode alone passes it)."""
import os
import pathlib
import re
import subprocess
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures"
VITEST = ROOT / "web/node_modules/.bin/vitest"


def smoke(listing: str, *names: str) -> subprocess.CompletedProcess:
    with tempfile.NamedTemporaryFile("w", suffix=".list") as handle:
        handle.write(listing)
        handle.flush()
        env = {**os.environ, "KD_BENCH_SMOKE_LIST": handle.name}
        return subprocess.run(["bash", str(ROOT / "bench/smoke"), *names], env=env, capture_output=True, text=True, timeout=120)


class SmokeList(unittest.TestCase):
    LISTING = """# a comment
first    -    echo first ran
broken   -    echo planted output; exit 3
web-ish  web  echo ' FAIL  bench/planted.bench.ts > planted'; echo 'bench/planted.mjs failed: Error'; exit 1
last     -    echo last ran > "$KD_MARK"
"""

    def test_a_failure_is_named_and_the_rest_still_run(self):
        with tempfile.TemporaryDirectory() as scratch:
            mark = pathlib.Path(scratch) / "mark"
            os.environ["KD_MARK"] = str(mark)
            try:
                result = smoke(self.LISTING)
            finally:
                del os.environ["KD_MARK"]
            self.assertNotEqual(result.returncode, 0)
            self.assertTrue(mark.exists(), result.stdout)
        out = result.stdout
        self.assertRegex(out, r"(?m)^first +\d+s  ok$")
        self.assertRegex(out, r"(?m)^broken +\d+s  FAILED \(3\)$")
        self.assertRegex(out, r"(?m)^web-ish +\d+s  FAILED \(1\): bench/planted\.bench\.ts bench/planted\.mjs $")
        self.assertRegex(out, r"(?m)^last +\d+s  ok$")
        self.assertIn("== broken failed; its output ends:\nplanted output", out)
        self.assertNotIn("== first failed", out)

    def test_names_pick_lines_and_an_unknown_one_is_refused(self):
        result = smoke(self.LISTING, "first")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn("broken", re.sub(r"== benchmark first.*", "", result.stdout))
        refused = smoke(self.LISTING, "first", "nothing")
        self.assertEqual(refused.returncode, 2)
        self.assertIn('no benchmark "nothing"', refused.stderr)

    def test_needing_splits_the_list(self):
        ran = lambda result: re.findall(r"(?m)^== benchmark (\S+):", result.stdout)
        cases = [
            (("--needing", "nothing"), ["first", "broken", "last"]),
            (("--needing", "web"), ["web-ish"]),
            (("--needing", "web", "first"), []),
            (("--needing", "nothing", "first", "web-ish"), ["first"]),
        ]
        with tempfile.TemporaryDirectory() as scratch:
            os.environ["KD_MARK"] = str(pathlib.Path(scratch) / "mark")
            try:
                for arguments, expected in cases:
                    with self.subTest(arguments=arguments):
                        self.assertEqual(ran(smoke(self.LISTING, *arguments)), expected)
            finally:
                del os.environ["KD_MARK"]
        self.assertEqual(smoke(self.LISTING, "--needing", "pages").returncode, 2)
        unmarked = smoke("first    echo first ran\n")
        self.assertEqual(unmarked.returncode, 2)
        self.assertIn("write - or web", unmarked.stderr)


class EveryBenchmarkListed(unittest.TestCase):
    """Each benchmark program (bench/bench_*.cpp) and script (bench/bench_*.sh) runs in the smoke run:
    a line of bench/smoke.list names it, or names the bench/run case that builds and runs it."""

    def test_no_benchmark_is_left_out(self):
        commands = [line.split(None, 2)[2] for line in (ROOT / "bench/smoke.list").read_text().splitlines()
                    if line.strip() and not line.lstrip().startswith("#")]
        run_cases = dict(re.findall(r"^\s*(\w+)\) target=(\w+) ;;", (ROOT / "bench/run").read_text(), re.M))
        listed = set()
        for command in commands:
            listed.update(re.findall(r"bench/(bench_\w+)\.sh", command))
            listed.update(re.findall(r"/bin/(bench_\w+)", command))
            listed.update(run_cases[case] for case in re.findall(r"bench/run (\w+)", command))
        benchmarks = {path.stem for pattern in ("bench_*.cpp", "bench_*.sh") for path in (ROOT / "bench").glob(pattern)}
        self.assertEqual(benchmarks - listed, set())


@unittest.skipUnless(VITEST.exists(), "the web packages are not installed")
class ThrowingWebBenchmark(unittest.TestCase):
    def run_bench(self, smoke_mode: bool) -> subprocess.CompletedProcess:
        with tempfile.TemporaryDirectory() as cache:
            env = {k: v for k, v in os.environ.items() if k != "KD_BENCH_SMOKE"}
            env["KD_FIXTURE_CACHE"] = cache
            if smoke_mode:
                env["KD_BENCH_SMOKE"] = "1"
            return subprocess.run([str(VITEST), "bench", "--run", "--config", "vitest.config.mjs"], cwd=FIXTURES, env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)

    def test_fails_measured_and_in_smoke_mode(self):
        for smoke_mode in (False, True):
            with self.subTest(smoke=smoke_mode):
                result = self.run_bench(smoke_mode)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn("planted benchmark failure", result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
