#!/usr/bin/env python3
"""scripts/check-includes holds the include directions of product code: includes planted in made-up
files are refused or allowed as its table says."""
import importlib.machinery
import importlib.util
import pathlib
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-includes"
loader = importlib.machinery.SourceFileLoader("check_includes", str(SCRIPT))
spec = importlib.util.spec_from_loader("check_includes", loader)
check = importlib.util.module_from_spec(spec)
loader.exec_module(check)


def reasons(path: str, text: str) -> list[str]:
    return [problem.split("  (", 1)[-1].rstrip(")") for problem in check.problems([(path, text)])]


class PlantedIncludes(unittest.TestCase):
    def test_refused(self):
        for name, path, text, expected in [
            ("plumbing including a module", "src/core/planted.cpp", '#include "storage/repository.hpp"\n', "core may not include storage"),
            ("a module including one above it", "src/storage/planted.cpp", '#include "cloud_auth/session.hpp"\n', "storage may not include cloud_auth"),
            ("a module including the application", "src/assets/planted.cpp", '#include "app/channel/command.hpp"\n', "assets may not include app"),
            ("a module including the GTK platform", "src/clipboard/planted.cpp", '#include "platform/gtk/host.hpp"\n', "clipboard may not include platform/gtk"),
            ("the in-memory platform off its line", "src/platform/fake/planted.cpp", '#include "updater/release_updater.hpp"\n', "platform/fake may not include updater"),
            ("the application including the GTK platform", "src/app/commands/planted.cpp", '#include "platform/gtk/host.hpp"\n', "app may not include platform/gtk"),
            ("the configuration including plumbing", "config/planted.cpp", '#include "core/result.hpp"\n', "config may not include core"),
            ("a file in a folder without a line", "src/extras/planted.cpp", '#include "core/result.hpp"\n', "extras has no line in scripts/check-includes"),
            ("a file right under src", "src/planted.cpp", "", "planted.cpp has no line in scripts/check-includes"),
            ("an include of a folder without a line", "src/storage/planted.cpp", '#include "extras/thing.hpp"\n', "extras has no line in scripts/check-includes"),
            ("a GTK header outside the GTK platform", "src/clipboard/planted.cpp", "#include <gtk/gtk.h>\n", "GTK/WebKit header outside src/platform/gtk"),
            ("a WebKit header in the application", "src/app/startup/run_desktop.cpp", "#include <webkit2/webkit2.h>\n", "GTK/WebKit header outside src/platform/gtk"),
            ("a test tool in product code", "src/storage/planted.cpp", '#include "support/temp_files.hpp"\n', "product code includes a test tool"),
        ]:
            with self.subTest(name):
                self.assertEqual(reasons(path, text), [expected])

    def test_allowed(self):
        for name, path, text in [
            ("a module including the ones below it", "src/cloud/outbox/planted.cpp", '#include "cloud_auth/session.hpp"\n#include "storage/sqlite.hpp"\n#include "core/json.hpp"\n'),
            ("a folder including itself", "src/cloud/outbox/planted.cpp", '#include "cloud/outbox/store.hpp"\n'),
            ("the application's folders including one another and the modules", "src/app/state/planted.cpp", '#include "app/startup/startup.hpp"\n#include "cloud_media/transfers.hpp"\n#include "config/app_config.hpp"\n'),
            ("the desktop start-up including the GTK platform", "src/app/startup/run_desktop.cpp", '#include "platform/gtk/host.hpp"\n'),
            ("the GTK platform including GTK, the updater and imaging", "src/platform/gtk/planted.cpp", '#include <gtk/gtk.h>\n#include "updater/release_updater.hpp"\n#include "imaging/imaging.hpp"\n'),
            ("the in-memory platform including a test tool", "src/platform/fake/planted.cpp", '#include "support/temp_files.hpp"\n'),
            ("the program including the application", "src/main.cpp", '#include "app/startup/run.hpp"\n'),
            ("system and library headers", "src/storage/planted.cpp", "#include <sqlite3.h>\n#include <string>\n"),
        ]:
            with self.subTest(name):
                self.assertEqual(reasons(path, text), [])


if __name__ == "__main__":
    unittest.main()
