"""Every example of docs/strategy-api.md, run as the page says against the stand-in it names (the
README's: 20 trade days of 4 stocks, the local back-test over 20240115 to 20240202): each prints
the page's lines in order (and the defaults one line per bar and per quote group)."""

import os
import re
import subprocess
import sys

import pytest

from data_side import StandIns

PAGE = os.path.join(os.environ["TAVRIN_SOURCE_DIR"], "docs", "strategy-api.md")
SYMBOLS = ["600100.CS", "600101.CS"]
# The stand-in of the README's "Your own strategy".
README_STANDIN = ["--days", "20", "--symbols", "4", "--start", "20240115", "--end", "20240202"]
BLOCK = re.compile(r"<!-- strategy-api-(example|prints): (\w+) -->\n```\w*\n(.*?)```", re.S)


def page_blocks():
    with open(PAGE, encoding="utf-8") as page:
        text = page.read()
    blocks = {"example": {}, "prints": {}}
    for kind, name, body in BLOCK.findall(text):
        blocks[kind][name] = body
    return blocks


BLOCKS = page_blocks()


@pytest.fixture(scope="module")
def standins(tmp_path_factory):
    started = StandIns(str(tmp_path_factory.mktemp("standins")), README_STANDIN)
    yield started
    started.stop()


def run_example(standins, workdir, name):
    script = os.path.join(workdir, "example.py")
    with open(script, "w", encoding="utf-8") as out:
        out.write(BLOCKS["example"][name])
    config = os.path.join(workdir, "backtest.json")
    with open(os.open(config, os.O_WRONLY | os.O_CREAT, 0o600), "w") as out:
        out.write(standins.backtest_config(workdir, SYMBOLS, all_days=True, commission=3))
    done = subprocess.run([sys.executable, "-B", script, config], cwd=workdir, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    return done.stdout.splitlines()


def assert_in_order(lines, wanted):
    at = 0
    for line in wanted:
        while at < len(lines) and lines[at] != line:
            at += 1
        assert at < len(lines), "not printed (in this order): %r" % line
        at += 1


def test_the_page_has_its_examples_each_with_what_it_prints():
    assert sorted(BLOCKS["example"]) == sorted(BLOCKS["prints"]) == ["defaults", "targets", "time"]


@pytest.mark.parametrize("name", ["time", "targets", "defaults"])
def test_an_example_prints_what_the_page_shows(standins, tmp_path, name):
    lines = run_example(standins, str(tmp_path), name)
    assert_in_order(lines, BLOCKS["prints"][name].splitlines())
    if name == "defaults":
        days = 15  # the instance's window, as the time example prints
        assert [lines.count(text) for text in ("multi do nothing", "multi on bar do nothing",
                                               "on handle bar do nothing", "multi on onTerminate do nothing")] \
            == [1, 240 * days, 240 * days, 1]
