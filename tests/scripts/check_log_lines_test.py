"""scripts/check_log_lines: the tree passes; a planted log statement that ends no line fails."""

import os
import subprocess
import sys
import unittest

from planted_tree import PlantedTreeTest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check_log_lines")


def run_check(root):
    result = subprocess.run([sys.executable, CHECK, "--root", root],
                            capture_output=True, text=True)
    return result.returncode, result.stderr


class CheckLogLinesTest(PlantedTreeTest):
    prefix = "tavrin_log_lines_"

    def test_tree_passes(self):
        self.assertEqual(run_check(ROOT), (0, ""))

    def test_statements_that_end_no_line_fail(self):
        cases = [
            # (file text, line of the statement, macro named in the message)
            ('void f(int n) {\n    KIV_CLOG("logic", info) << "n=" << n;\n}\n', 2, "KIV_CLOG"),
            ('void f() {\n    KIV_FLOG(kiv::kLogError)\n        << "[f] failed"\n'
             '        << std::endl << "tail";\n}\n', 2, "KIV_FLOG"),
            # std::endl inside a string or a comment ends nothing.
            ('void f() {\n    KIV_CLOG("logic", info) << "std::endl"; // << std::endl\n}\n',
             2, "KIV_CLOG"),
            # A file's own macro over a log macro, used under an if.
            ('#define PART_LOG(level, fn) \\\n    KIV_CLOG("logic", level) << "Part::" fn "|"\n'
             'void f(bool bad) {\n    if (bad)\n        PART_LOG(error, "f") << "bad";\n}\n',
             5, "PART_LOG"),
        ]
        for text, line, macro in cases:
            with self.subTest(text=text):
                path = self.plant("data/planted.cpp", text)
                code, errors = run_check(self.tree)
                self.assertEqual(code, 1)
                self.assertIn(f"{path}:{line}: {macro} statement does not end with std::endl",
                              errors)

    def test_macro_defined_in_a_header_is_followed_to_its_uses(self):
        self.plant("data/log_site.h", '#define SITE_LOG(level) KIV_CLOG("logic", level) << "x|"\n'
                                      '#define SITE_ERROR SITE_LOG(error)\n')
        path = self.plant("data/user.cpp", 'void f() { SITE_ERROR() << 1; }\n')
        code, errors = run_check(self.tree)
        self.assertEqual(code, 1)
        self.assertIn(f"{path}:1: SITE_ERROR statement does not end with std::endl", errors)

    def test_statements_that_end_their_line_pass(self):
        self.plant("data/fine.cpp", "\n".join([
            '#define WHOLE_LINE(text) KIV_CLOG("logic", info) << text << std::endl',
            '#define TWO_LINES(text) do { KIV_CLOG("logic", error) << text << std::endl; \\',
            '    KIV_CLOG("error", any) << text << std::endl; } while (0)',
            "void f(int n) {",
            '    KIV_CLOG("logic", info) << "a; b" << \';\' << n << std::endl;',
            '    KIV_CLOG("logic", debug) << [&] { int k = n; return k; }()',
            "                             << std::endl;",
            '    WHOLE_LINE("done");',
            '    TWO_LINES("failed " << n);',
            '    const char* raw = R"(KIV_CLOG("x", info) << 1;)";',
            "    // KIV_CLOG(\"logic\", info) << \"commented out\";",
            "    int million = 1'000'000;",
            '    KIV_FLOG(kiv::kLogKiv) << million << raw << std::endl;',
            "}",
            ""]))
        self.assertEqual(run_check(self.tree), (0, ""))


if __name__ == "__main__":
    unittest.main()
