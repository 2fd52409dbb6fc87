#!/usr/bin/env python3
"""scripts/with-standin as a second window runs it (KD_RUN_DATA_HOME): the program gets a data home
of its own and still sees the user's own desktop entries, so the user's default browser opens the
sign-in address; without KD_RUN_DATA_HOME its environment is left as it was. The stand-in is a
small server answering the health route, which the script joins; the program is a script that
records its environment and opens an address the way the program does (GIO's default handler)."""
import http.server
import os
import pathlib
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
SCRIPT = ROOT / "scripts/with-standin"
GIO = shutil.which("gio")
ADDRESS = "http://127.0.0.1:9/auth?desktop=00000000-0000-4000-8000-000000000001"


class Health(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200 if self.path == "/__standin/health" else 404)
        self.send_header("content-length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class SecondWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Health)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.root = pathlib.Path(scratch.name)
        self.home = self.root / "home"
        self.opened = self.root / "opened.txt"
        self.seen = self.root / "environment.txt"
        # The user's default browser: a desktop entry in the user's data home, made the default
        # handler of http addresses in the user's configuration.
        browser = self.root / "browser.sh"
        browser.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{self.opened}'\n")
        browser.chmod(0o700)
        self.user_data = self.home / ".local/share"
        (self.user_data / "applications").mkdir(parents=True)
        (self.user_data / "applications/kd-user-browser.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=The user's browser\n"
            f"Exec={browser} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n")
        (self.home / ".config").mkdir(parents=True)
        (self.home / ".config/mimeapps.list").write_text(
            "[Default Applications]\nx-scheme-handler/http=kd-user-browser.desktop\n"
            "x-scheme-handler/https=kd-user-browser.desktop\n")
        # The program: records its data folders and opens the address with the default handler.
        self.program = self.root / "program.sh"
        self.program.write_text(
            "#!/bin/sh\n"
            f"printf 'XDG_DATA_HOME=%s\\nXDG_DATA_DIRS=%s\\n' \"${{XDG_DATA_HOME-unset}}\" \"${{XDG_DATA_DIRS-unset}}\" > '{self.seen}'\n"
            f"[ -z \"$KD_OPEN\" ] || exec '{GIO}' open \"$KD_OPEN\"\n")
        self.program.chmod(0o700)

    def run_script(self, extra, open_address=False):
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_") and k != "KD_RUN_DATA_HOME"}
        env.update({
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "KD_STANDIN_PORT": str(self.server.server_address[1]),
            "KD_STANDIN_STATE": str(self.root / "standin"),
            "KD_OPEN": ADDRESS if open_address else "",
        })
        env.update(extra)
        result = subprocess.run(["bash", str(SCRIPT), str(self.program)], env=env, capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("joining the stand-in", result.stdout)
        seen = dict(line.split("=", 1) for line in self.seen.read_text().splitlines())
        return seen, result

    def test_the_second_window_keeps_its_own_data_and_the_users_desktop_entries(self):
        second = self.root / "second-data"
        cases = [
            # (the user's data home as set, XDG_DATA_DIRS as set, what the program gets as XDG_DATA_DIRS)
            (None, None, f"{self.user_data}:/usr/local/share/:/usr/share/"),
            (str(self.user_data), "", f"{self.user_data}:/usr/local/share/:/usr/share/"),
            (str(self.user_data), "/opt/kd-planted/share:/usr/share", f"{self.user_data}:/opt/kd-planted/share:/usr/share"),
        ]
        for data_home, data_dirs, expected_dirs in cases:
            with self.subTest(data_home=data_home, data_dirs=data_dirs):
                extra = {"KD_RUN_DATA_HOME": str(second)}
                if data_home is not None:
                    extra["XDG_DATA_HOME"] = data_home
                if data_dirs is not None:
                    extra["XDG_DATA_DIRS"] = data_dirs
                seen, _ = self.run_script(extra)
                self.assertEqual(seen["XDG_DATA_HOME"], str(second))
                self.assertEqual(seen["XDG_DATA_DIRS"], expected_dirs)
                self.assertTrue(second.is_dir())

    @unittest.skipIf(GIO is None, "gio (libglib2.0-bin) is not installed")
    def test_the_second_window_opens_the_users_default_browser(self):
        self.run_script({"KD_RUN_DATA_HOME": str(self.root / "second-data")}, open_address=True)
        # GIO starts the browser and returns; the browser writes down the address soon after.
        deadline = time.monotonic() + 30
        while not self.opened.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(self.opened.exists(), "the user's default browser was not started")
        self.assertEqual(self.opened.read_text(), ADDRESS + "\n")

    def test_the_first_window_runs_with_the_environment_it_was_given(self):
        for data_dirs in (None, "/opt/kd-planted/share"):
            with self.subTest(data_dirs=data_dirs):
                extra = {"XDG_DATA_HOME": str(self.user_data)}
                if data_dirs is not None:
                    extra["XDG_DATA_DIRS"] = data_dirs
                seen, _ = self.run_script(extra)
                self.assertEqual(seen["XDG_DATA_HOME"], str(self.user_data))
                self.assertEqual(seen["XDG_DATA_DIRS"], data_dirs if data_dirs is not None else "unset")


if __name__ == "__main__":
    unittest.main()
