"""Checks of tools/idlgen.py: what it refuses, with file and line, and what it writes."""

import contextlib
import io
import json
import os
import sys
import tempfile
import textwrap
import unittest

sys.dont_write_bytecode = True  # keep the source tree free of caches
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import idlgen  # noqa: E402

ORDER_IDL = """\
module algo
enum Side text {
    0   S_NONE
    1   S_BUY
}
struct Leg {
    1   symbol      string      ""      required
    2   side        Side        0       always
}
"""


class GeneratorTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        self.write("lib/order.idl", ORDER_IDL)

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(textwrap.dedent(text))

    def generated(self, idl):
        """The header and source texts the generator writes for one definition file."""
        out_dir = os.path.join(self.root, "gen")
        status, _, err = self.run_tool("--out-dir", out_dir, idl)
        self.assertEqual(status, 0, err)
        stem = os.path.join(out_dir, os.path.splitext(idl)[0])
        with open(stem + ".h", encoding="utf-8") as header, open(stem + ".cpp", encoding="utf-8") as source:
            return header.read(), source.read()

    def run_tool(self, *args):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = idlgen.main(["--root", self.root, *args])
        return status, out.getvalue(), err.getvalue()

    def test_refusals_name_file_and_line(self):
        header = 'module algo\nimport "lib/order.idl"\n'
        cases = [
            # (body after the two header lines, line of the error, words of the message)
            ("struct A {\n 1 a int 0\n 1 b int 0\n}\n", 5, "does not ascend"),
            ("struct A {\n 2 a int 0\n 1 b int 0\n}\n", 5, "does not ascend"),
            ("struct A {\n 256 a int 0\n}\n", 4, "not in 0-255"),
            ("struct A {\n 1 a int 2147483648\n}\n", 4, "does not fit int"),
            ("struct A {\n 1 a unsigned int -1\n}\n", 4, "does not fit unsigned int"),
            ("struct A {\n 1 a long 9223372036854775808\n}\n", 4, "does not fit long"),
            ("struct A {\n 1 a float 1e39\n}\n", 4, "does not fit float"),
            ("struct A {\n 1 a double 1e309\n}\n", 4, "does not fit double"),
            ("struct A {\n 1 a bool 1\n}\n", 4, "true or false"),
            ("struct A {\n 1 a string \"x\"\n}\n", 4, 'must be ""'),
            ("struct A {\n 1 a vector<int> 0\n}\n", 4, "must be 'empty'"),
            ("struct A {\n 1 a Leg 0\n}\n", 4, "'defaults'"),
            ("struct A {\n 1 a double 0.0 always\n}\n", 4, "'always' is for integer and enum"),
            ("struct A {\n 1 a string \"\" always\n}\n", 4, "'always' is for integer and enum"),
            ("struct A {\n 1 a int 0 required always\n}\n", 4, "either required or always"),
            ("struct A {\n 1 a int 0 kept\n}\n", 4, "'kept' is for required fields"),
            ("struct A {\n 1 a int 0 always kept\n}\n", 4, "'kept' is for required fields"),
            ("struct A {\n 1 a Missing defaults\n}\n", 4, "unknown type 'Missing'"),
            ("struct A {\n 1 a vector<Nope> empty\n}\n", 4, "unknown type 'Nope'"),
            ("struct A {\n 1 a map<double, int> empty\n}\n", 4, "map keys are int or string"),
            ("struct A {\n 1 a int 0\n 2 a long 0\n}\n", 5, "repeats"),
            ("struct A {\n 1 class int 0\n}\n", 4, "C++ keyword"),
            ("struct A {\n 1 precision int 0\n}\n", 4, "taken by a generated member"),
            ("struct A {\n 1 out string \"\"\n}\n", 4, "taken by a generated member"),
            ("struct A {\n 1 password string \"\"\n}\n", 4, "must be marked 'secret'"),
            ("struct A {\n 1 token int 0 secret\n}\n", 4, "'secret' is for string"),
            ("struct A json {\n 1 leg Leg defaults\n}\n", 4, "has a JSON form but algo::Leg"),
            ("struct A log {\n}\n", 3, "'log' needs 'text'"),
            ("struct A fields {\n 1 leg Leg defaults\n}\n", 4, "lists its fields but algo::Leg"),
            ("struct A fields {\n 1 legs map<int, Leg> empty\n}\n", 4, "lists its fields but algo::Leg"),
            ("struct A {\n 1 visit int 0\n}\n", 4, "taken by a generated member"),
            ("struct A {\n 1 forEachField int 0\n}\n", 4, "taken by a generated member"),
            ("struct A {\n 1 b B defaults\n}\nstruct B {\n 1 a A defaults\n}\n", 3, "by value"),
            ("struct A {\n 1 a A defaults\n}\n", 3, "by value"),
            ("struct A {\n 1 a int\n}\n", 4, "needs tag, name, type and default"),
            ("struct A {\n 1 a int 0 optional\n}\n", 4, "unexpected 'optional'"),
            ("struct A {\n local id string \"\"\n}\n", 4, "a local member is an integer or bool"),
            ("struct A {\n local id int\n}\n", 4, "needs name, type and default"),
            ("struct A {\n local id int 0 always\n}\n", 4, "takes a default and nothing after it"),
            ("struct A {\n 1 id int 0\n local id int 0\n}\n", 5, "repeats"),
            ("struct A {\n 1 a int 0\n", 3, "not closed"),
            ("enum E {\n 0 X\n 0 Y\n}\n", 5, "repeats a value"),
            ("struct Leg {\n}\n", 3, "defined twice"),
            ('import "lib/none.idl"\n', 3, "not found"),
            ("bogus line\n", 3, "unexpected 'bogus'"),
        ]
        for body, line, words in cases:
            with self.subTest(words=words, body=body):
                self.write("bad.idl", header + body)
                status, _, err = self.run_tool("--manifest", "bad.idl")
                self.assertEqual(status, 1)
                self.assertIn(f"bad.idl:{line}: error:", err)
                self.assertIn(words, err)

    def test_import_cycle_is_refused(self):
        self.write("a.idl", 'module m\nimport "b.idl"\n')
        self.write("b.idl", 'module m\nimport "a.idl"\n')
        status, _, err = self.run_tool("--manifest", "a.idl")
        self.assertEqual(status, 1)
        self.assertIn("import cycle", err)

    def test_manifest_spells_types_as_the_catalogues(self):
        self.write("pos.idl", """\
            module algo
            import "lib/order.idl"
            struct Book {
                0   legs        map<int, vector<Leg>>   empty
                1   count       unsigned int            4294967295
                2   side        Side                    1       always
                3   ratio       double                  1.5
                4   names       map<string, string>     empty
            }
            """)
        status, out, err = self.run_tool("--manifest", "pos.idl")
        self.assertEqual(status, 0, err)
        (book,) = json.loads(out)["structs"]
        self.assertEqual(book["name"], "algo::Book")
        fields = {f["name"]: f for f in book["fields"]}
        self.assertEqual(fields["legs"]["type"], "map<int,vector<algo::Leg>>")
        self.assertEqual(fields["count"]["type"], "unsignedint")
        self.assertEqual(fields["count"]["default"], 4294967295)
        self.assertEqual(fields["side"]["type"], "algo::Side")
        self.assertTrue(fields["side"]["always"])
        self.assertEqual(fields["ratio"]["default"], 1.5)
        self.assertEqual(fields["names"]["type"], "map<string,string>")

    def test_outputs_and_depfile(self):
        self.write("pos.idl", 'module algo\nimport "lib/order.idl"\nstruct Pos {\n 0 leg Leg defaults\n}\n')
        out_dir = os.path.join(self.root, "gen")
        depfile = os.path.join(out_dir, "pos.d")
        status, _, err = self.run_tool("--out-dir", out_dir, "--depfile", depfile, "pos.idl")
        self.assertEqual(status, 0, err)
        with open(os.path.join(out_dir, "pos.h"), encoding="utf-8") as handle:
            header = handle.read()
        self.assertIn('#include "lib/order.h"', header)
        self.assertIn("struct Pos : public ::kiv::ZelStructBase", header)
        with open(depfile, encoding="utf-8") as handle:
            deps = handle.read()
        self.assertIn(os.path.join(self.root, "pos.idl"), deps)
        self.assertIn(os.path.join(self.root, "lib/order.idl"), deps)
        self.assertIn("idlgen.py", deps)

        # An unchanged output keeps its time stamp, so nothing that includes it is rebuilt.
        stamp = os.stat(os.path.join(out_dir, "pos.h")).st_mtime_ns
        os.utime(os.path.join(out_dir, "pos.h"), ns=(stamp - 10**9, stamp - 10**9))
        self.run_tool("--out-dir", out_dir, "pos.idl")
        self.assertEqual(os.stat(os.path.join(out_dir, "pos.h")).st_mtime_ns, stamp - 10**9)

    def test_kept_fields_survive_reset_and_stay_plain_ints(self):
        self.write("log.idl", """\
            module algo
            struct Log {
                1   level       int         1       required kept
                2   count       int         0       required
                3   text        string      ""      required kept
            }
            """)
        status, out, err = self.run_tool("--manifest", "log.idl")
        self.assertEqual(status, 0, err)
        fields = {f["name"]: f for f in json.loads(out)["structs"][0]["fields"]}
        self.assertEqual(fields["level"]["type"], "int")
        self.assertTrue(fields["level"]["kept"])
        self.assertFalse(fields["count"]["kept"])
        header, source = self.generated("log.idl")
        reset = source[source.index("void Log::resetDefault()"):source.index("void Log::readFrom")]
        self.assertIn("count = 0;", reset)
        self.assertNotIn("level", reset)
        self.assertNotIn("text", reset)
        self.assertIn("int32_t level = 1;", header)
        self.assertIn("Log() {}", header)

    def test_local_members_are_declared_and_reset_but_never_coded(self):
        self.write("tick.idl", """\
            module algo
            struct Tick json text {
                1   symbol      string      ""
                2   price       double      0.0
                local   symbolId    unsigned int    0
            }
            """)
        status, out, err = self.run_tool("--manifest", "tick.idl")
        self.assertEqual(status, 0, err)
        self.assertEqual([f["name"] for f in json.loads(out)["structs"][0]["fields"]], ["symbol", "price"])
        header, source = self.generated("tick.idl")
        self.assertIn("uint32_t symbolId = 0u;", header)
        # Every read goes through a run here: readFields (in the header) resets the member.
        reset = source[source.index("void Tick::resetDefault()"):source.index("void Tick::readFrom")]
        self.assertIn("symbolId = 0u;", reset)
        self.assertIn("symbolId = 0u;", header[header.index("void readFields"):])
        after_reset = source[source.index("void Tick::readFrom"):]
        self.assertNotIn("symbolId", after_reset)  # not written, not in JSON

    def test_secret_fields_are_masked_in_both_json_forms(self):
        self.write("acc.idl", """\
            module algo
            struct Login json text {
                0   user        string      ""
                1   password    string      ""      secret
            }
            """)
        _, source = self.generated("acc.idl")
        self.assertIn('emplace("password", ::kiv::idl::maskedValue())', source)
        self.assertIn("appendMasked(out)", source)
        self.assertNotIn("toJson(password)", source)
        self.assertNotIn("appendJson(out, password)", source)


if __name__ == "__main__":
    unittest.main()
