#!/usr/bin/env python3
"""The benchmark programs as bench/smoke runs them: a program whose case reports an error exits
non-zero (so the smoke run shows it), and with KD_BENCH_SMOKE=1 a program runs each case once, at
its smallest size, keeping the output format asked for.
  bench_programs_test.py FAILING_PROGRAM SMALL_PROGRAM SIZED_PROGRAM
FAILING_PROGRAM is bench_cloud_media_transfer (its kill case reports an error without
KD_BENCH_KDCALL), SMALL_PROGRAM bench_core_sha256, SIZED_PROGRAM bench_storage_workspace."""
import json
import os
import subprocess
import sys
import unittest

PROGRAMS: list[str] = []


def run(program: str, *args: str, smoke: bool) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if k not in ("KD_BENCH_SMOKE", "KD_BENCH_KDCALL")}
    if smoke:
        env["KD_BENCH_SMOKE"] = "1"
    return subprocess.run([program, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=120)


class BenchmarkPrograms(unittest.TestCase):
    def test_a_case_that_reports_an_error_fails_the_program(self):
        for smoke in (False, True):
            with self.subTest(smoke=smoke):
                result = run(PROGRAMS[0], "--benchmark_filter=BM_KillDuringDownload", smoke=smoke)
                self.assertNotEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn("set KD_BENCH_KDCALL", result.stdout + result.stderr)

    def test_a_filter_that_matches_nothing_fails_the_program(self):
        result = run(PROGRAMS[1], "--benchmark_filter=NoSuchCase", smoke=True)
        self.assertNotEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_the_smoke_run_takes_each_case_once_at_its_smallest_size(self):
        cases = [
            (PROGRAMS[1], [], {"BM_Sha256_8MiB", "BM_Sha256_8MiB_Streamed64KiB"}),
            (PROGRAMS[2], ["--benchmark_filter=BM_(Parse|Validate)Workspace"],
             {"BM_ParseWorkspace/1/real_time", "BM_ValidateWorkspace/1/real_time"}),
        ]
        for program, args, names in cases:
            with self.subTest(program=os.path.basename(program)):
                result = run(program, *args, "--benchmark_format=json", smoke=True)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                runs = json.loads(result.stdout)["benchmarks"]
                self.assertEqual({r["name"].replace("/iterations:1", "") for r in runs}, names)
                self.assertEqual({r["iterations"] for r in runs}, {1})


if __name__ == "__main__":
    PROGRAMS[:] = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1] + sys.argv[4:])
