"""The README's own commands for a user's strategy, run as they stand from a folder of the user's
own outside the clone: the stand-ins started by hand with the configuration written for them, the
kit installed from this build with a C++ strategy library built against the installed kit and run
by the installed console program, and a Python script on the installed module. The blocks are read
from README.md (each follows a "<!-- readme-test: NAME -->" line), so the test fails when the
README drifts."""

import os
import re
import stat
import subprocess

SOURCE = os.environ["TAVRIN_SOURCE_DIR"]
BUILD = os.environ["TAVRIN_BUILD_DIR"]


def readme_blocks():
    """Each marked block's commands: the indented lines after its marker, without the indent."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        lines = f.read().splitlines()
    blocks = {}
    for index, line in enumerate(lines):
        marker = re.fullmatch(r"<!-- readme-test: (\w+) -->", line.strip())
        if not marker:
            continue
        body = []
        for following in lines[index + 1:]:
            if not following.startswith("    "):
                break
            body.append(following[4:])
        blocks[marker.group(1)] = "\n".join(body)
    return blocks


def clone_at(home):
    """The README's clone, ~/src/tavrin: this source tree when its build is the clone's build/,
    else a folder of the clone's parts the README uses (its build/ and examples/)."""
    clone = home / "src" / "tavrin"
    clone.parent.mkdir(parents=True)
    if os.path.realpath(BUILD) == os.path.realpath(os.path.join(SOURCE, "build")):
        os.symlink(SOURCE, clone)
    else:
        clone.mkdir()
        os.symlink(BUILD, clone / "build")
        os.symlink(os.path.join(SOURCE, "examples"), clone / "examples")
    return clone


def summary_figures(line):
    """The figures of a strategy's "summary name=value ..." line."""
    return {name: float(value) for name, value in (field.split("=") for field in line.split()[1:])}


def console_result(text):
    """The figures of the console's 【回测结果】 table, by label."""
    figures = {}
    inside = False
    for line in text.splitlines():
        if line.startswith("【回测结果】"):
            inside = not inside
            continue
        if inside and line.split():
            label, _, value = line.partition(" ")
            figures[label.strip("\u3000")] = value.strip().rstrip("%").replace("毫秒", "")
    return figures


def test_the_readme_commands_run_a_users_cpp_and_python_strategy(tmp_path):
    blocks = readme_blocks()
    assert sorted(blocks) == ["cpp", "folder", "python", "standin"]
    home = tmp_path / "home"
    home.mkdir()
    clone_at(home)
    script = "\n".join([
        "set -euo pipefail",
        "trap 'kill $(jobs -p) 2>/dev/null || true' EXIT",
        blocks["folder"],
        blocks["standin"],
        blocks["cpp"] + " >cpp.out",
        "mv result cpp_result",
        blocks["python"] + " >python.out",
    ])
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    environment["HOME"] = str(home)
    done = subprocess.run(["bash", "-c", script], cwd=tmp_path, env=environment, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    # The user's folder: outside the clone, of the user's own files only, the token's file theirs alone.
    work = home / "my-strategy"
    assert not os.path.realpath(work).startswith(os.path.realpath(SOURCE) + os.sep)
    assert [entry.name for entry in work.iterdir() if entry.is_symlink()] == []
    assert stat.S_IMODE(os.stat(work / "backtest.json").st_mode) == 0o600
    outputs = {}
    for run in ("cpp", "python"):
        with open(work / (run + ".out"), encoding="utf-8") as f:
            outputs[run] = f.read()
    summaries = [[line for line in outputs[run].splitlines() if line.startswith("summary ")]
                 for run in ("cpp", "python")]
    assert len(summaries[0]) == 1 and summaries[0] == summaries[1], summaries
    # The runs traded: a strategy that filled nothing ends with no profit and no return.
    figures = summary_figures(summaries[0][0])
    assert figures["ur_asset"] != 0 and figures["strategy_return"] != 0, summaries[0]
    for run in ("cpp", "python"):
        table = console_result(outputs[run])
        assert table["交易日数"] == "%d" % figures["day_count"], table
        assert float(table["总盈亏"]) != 0 and float(table["总收益率"]) != 0, table
    for folder in ("cpp_result", "result"):
        assert sorted(os.listdir(work / folder)) == ["backtest_record.zdat", "close_position.zdat",
                                                     "daily_order.zdat", "daily_position.zdat"]
