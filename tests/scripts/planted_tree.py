"""A test case over a scratch tree of planted files, made for each test and removed after it."""

import os
import shutil
import tempfile
import unittest


class PlantedTreeTest(unittest.TestCase):
    prefix = "tavrin_tree_"

    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix=self.prefix)

    def tearDown(self):
        shutil.rmtree(self.tree, ignore_errors=True)

    def plant(self, rel, text):
        """Writes `text` to `rel` under the tree, making its folders; returns the file's path."""
        path = os.path.join(self.tree, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)
        return path
