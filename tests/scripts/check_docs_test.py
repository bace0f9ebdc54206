"""scripts/check_docs: planted documents that name missing paths or hold long lines fail; paths
that exist, outputs of a build or a run, placeholders and code blocks pass."""

import os
import subprocess
import sys
import unittest

from planted_tree import PlantedTreeTest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check_docs")


def run_check(root):
    result = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)
    return result.returncode, result.stderr


class CheckDocsTest(PlantedTreeTest):
    prefix = "tavrin_docs_"

    def setUp(self):
        super().setUp()
        self.plant("engine/backtest/bt_utils.h", "")
        self.plant("include/tavrin/strategy_api.h", "")
        self.plant("tools/standin/CMakeLists.txt", "add_executable(tavrin_standin standin.cpp)\n")

    def test_paths_that_exist_or_are_made_pass(self):
        self.plant("docs/page.md", "\n".join([
            "`engine/backtest/bt_utils.h`, `engine/backtest/`, `bt_utils.h`, `backtest/` and",
            "`tavrin/strategy_api.h` exist; `tools/standin/tavrin_standin` is built from its folder.",
            "Not paths: `build/lib/libtavrin.so`, `lib/cmake/Tavrin/`, `result/daily_order.zdat`,",
            "`fuzz/corpus/<name>/`, `framework/*.h`, `~/tavrin`, `/proc/self/exe`, `TZ=America/New_York`,",
            "`\"tavrin/...\"`, `tcp://127.0.0.1:1`, `Tavrin::StrategyApi`, `a b/c`.",
            "",
            "    cp missing/file.py here.py",
            "",
            "```",
            "`also/missing.h`",
            "```",
            ""]))
        self.assertEqual(run_check(self.tree), (0, ""))

    def test_missing_paths_and_long_lines_fail(self):
        cases = [
            # (document text, the fault named)
            ("See `engine/backtest/bt_gone.h`.\n", "docs/page.md:1: no such path: engine/backtest/bt_gone.h"),
            ("A\nsee `engine/replay/`\n", "docs/page.md:2: no such path: engine/replay/"),
            ("`gone_file.cpp` by its name alone\n", "docs/page.md:1: no such path: gone_file.cpp"),
            ("`tavrin/gone_api.h`\n", "docs/page.md:1: no such path: tavrin/gone_api.h"),
            ("`tools/standin/tavrin_gone`\n", "docs/page.md:1: no such path: tools/standin/tavrin_gone"),
            ("x" * 121 + "\n", "docs/page.md:1: line of 121 characters (at most 120)"),
            # A line of a code block counts for the length too.
            ("    " + "y" * 117 + "\n", "docs/page.md:1: line of 121 characters (at most 120)"),
        ]
        for text, fault in cases:
            with self.subTest(text=text[:40]):
                self.plant("docs/page.md", text)
                code, errors = run_check(self.tree)
                self.assertEqual(code, 1)
                self.assertIn(fault, errors)

    def test_the_readme_is_checked_too(self):
        self.plant("README.md", "Run `scripts/gone`.\n")
        code, errors = run_check(self.tree)
        self.assertEqual((code, "README.md:1: no such path: scripts/gone" in errors), (1, True))

    def test_a_line_of_120_characters_passes(self):
        self.plant("docs/page.md", "z" * 120 + "\n")
        self.assertEqual(run_check(self.tree), (0, ""))


if __name__ == "__main__":
    unittest.main()
