"""scripts/check_layers: the tree passes; a planted include or CMake link that runs up or sideways
fails."""

import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check_layers")


def run_check(root, *generated):
    args = [sys.executable, CHECK, "--root", root]
    for folder in generated:
        args += ["--generated", folder]
    result = subprocess.run(args, capture_output=True, text=True)
    return result.returncode, result.stderr


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)


class CheckLayersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A copy of the source tree (no build output) to plant includes in.
        cls.temp = tempfile.mkdtemp(prefix="tavrin_layers_")
        cls.tree = os.path.join(cls.temp, "tree")
        shutil.copytree(ROOT, cls.tree, symlinks=True,
                        ignore=lambda d, names: [n for n in names if d == ROOT and
                                                 n.startswith((".", "build"))])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.temp, ignore_errors=True)

    @contextlib.contextmanager
    def planted(self, rel, text, top=None):
        path = os.path.join(top or self.tree, rel)
        write(path, text)
        try:
            yield path
        finally:
            os.remove(path)

    def test_tree_passes(self):
        code, errors = run_check(self.tree)
        self.assertEqual((code, errors), (0, ""))

    def test_planted_wrong_includes_fail(self):
        cases = [
            # (file, include, folders named in the message)
            ("framework/base/planted.h", "framework/util/rz_util.h", "framework/base"),
            ("framework/util/planted.cpp", "framework/event/event.h", "framework/util"),
            ("framework/log/planted.cpp", "framework/net/rz_socket.h", "framework/log"),
            ("framework/codec/planted.cpp", "framework/stat/stat_report.h", "framework/codec"),
            ("framework/event/planted.cpp", "protocol/event_ids.h", "framework/event"),
            ("protocol/planted.cpp", "api/converters.h", "protocol"),
            ("protocol/planted.cpp", "tavrin/value_types.h", "protocol"),
            ("include/tavrin/planted.h", "api/time_util.h", "include"),
            ("api/planted.cpp", "store/rocks_config.h", "api"),
            # The data layer's inner units: start-up on top, reference data beside the cache.
            ("data/bar/planted.cpp", "data/startup/data_parts.h", "data/bar"),
            ("data/download/planted.cpp", "data/startup/global_registry.h", "data/download"),
            ("data/refdata/planted.h", "data/cache/local_cache.h", "data/refdata"),
            ("data/cache/planted.h", "data/bar/bar_provider.h", "data/cache"),
            ("common/planted.cpp", "data/refdata/ref_data_tool.h", "common"),
            ("engine/refdata/planted.cpp", "engine/market/market_session_manager.h",
             "engine/refdata"),
            ("data/refdata/planted.cpp", "engine/refdata/ref_data_manager.h", "data/refdata"),
        ]
        for rel, include, unit in cases:
            with self.subTest(rel=rel, include=include), \
                    self.planted(rel, f'#pragma once\n\n#include "{include}"\n') as path:
                code, errors = run_check(self.tree)
                self.assertEqual(code, 1)
                self.assertIn(f"{path}:3: {unit} may not include {include}", errors)

    def test_allowed_includes_pass(self):
        cases = [
            ("framework/stat/planted.cpp", "framework/log/rz_log.h"),  # the one sibling edge
            ("framework/event/planted.cpp", "framework/base/rz_lock.h"),  # down several steps
            ("store/planted.cpp", "tavrin/value_types.h"),
            ("tests/framework/base/planted.cpp", "api/converters.h"),
            ("api/planted.cpp", "local_helper.h"),  # next to the including file
            ("data/startup/planted.cpp", "data/refdata/ref_data_tool.h"),
            ("data/factor/planted.cpp", "data/bar/bar_fetch.h"),
            ("data/refdata/planted.cpp", "common/global_option.h"),
            ("lib/planted.cpp", "data/startup/global_registry.h"),  # a layer's name: all its units
            ("engine/marketdata/planted.cpp", "engine/refdata/ref_data_manager.h"),
            ("engine/base/planted.cpp", "data/refdata/ref_data_tool.h"),
        ]
        for rel, include in cases:
            with self.subTest(rel=rel, include=include), \
                    self.planted(rel, f'#include "{include}"\n'):
                self.assertEqual(run_check(self.tree), (0, ""))

    def test_generated_code_is_checked_by_its_source_path(self):
        generated = os.path.join(self.temp, "generated")
        with self.planted("framework/event/ev_payloads.cpp", '#include "protocol/struct_json.h"\n',
                          top=generated) as path:
            code, errors = run_check(self.tree, generated)
        self.assertEqual(code, 1)
        self.assertIn(f"{path}:1: framework/event may not include protocol/struct_json.h", errors)

    def test_folder_missing_from_the_table_fails(self):
        with self.planted("framework/newpart/planted.cpp",
                          '#include "framework/base/rz_lock.h"\n') as path:
            code, errors = run_check(self.tree)
        self.assertEqual(code, 1)
        self.assertIn(f"{path}: folder framework/newpart is not in", errors)
        with self.planted("api/planted.cpp", '#include "framework/newpart/x.h"\n'):
            code, errors = run_check(self.tree)
        self.assertEqual(code, 1)
        self.assertIn("of folder framework/newpart, which is not in", errors)
        # A layer split into inner units takes no loose files and no unlisted folders.
        for rel in ("data/planted.h", "data/newpart/planted.h"):
            with self.planted(rel, '#include "common/global_option.h"\n') as path:
                code, errors = run_check(self.tree)
            self.assertEqual(code, 1)
            self.assertIn(f"{path}: folder {os.path.dirname(rel)} is not in", errors)
        with self.planted("engine/newpart/planted.cpp", '#include "data/refdata/ref_data_tool.h"\n') as path:
            code, errors = run_check(self.tree)
        self.assertEqual(code, 1)
        self.assertIn(f"{path}: folder engine/newpart is not in", errors)

    def test_planted_links_are_checked_like_includes(self):
        cases = [
            # (CMake file, its text, the message; None: the link is allowed)
            ("data/planted.cmake", "target_link_libraries(tavrin_data PUBLIC tavrin_engine)\n",
             "data may not link tavrin_engine (engine)"),
            ("framework/planted.cmake", "target_link_libraries(tavrin_framework\n  PRIVATE tavrin_protocol)\n",
             "framework may not link tavrin_protocol (protocol)"),
            # The Python module links the shared library, and no layer.
            ("python/planted.cmake", "target_link_libraries(_tavrin_analyser PRIVATE tavrin_strategy)\n",
             "python may not link tavrin_strategy (strategy)"),
            ("engine/planted.cmake", "target_link_libraries(tavrin_engine PUBLIC tavrin_api)\n", None),
            ("tests/planted.cmake", "target_link_libraries(tavrin_test_support PUBLIC tavrin_strategy)\n", None),
        ]
        for rel, text, message in cases:
            with self.subTest(rel=rel), self.planted(rel, text) as path:
                code, errors = run_check(self.tree)
                if message is None:
                    self.assertEqual((code, errors), (0, ""))
                else:
                    self.assertEqual(code, 1)
                    self.assertIn(f"{path}:1: {message}", errors)


if __name__ == "__main__":
    unittest.main()
