"""The README's own commands for a user's strategy, run as they stand: the stand-ins started by
hand with the configuration written for them, the kit installed from this build with a C++
strategy library built against the installed kit and run by the installed console program, and
a Python script on the installed module. The blocks are read from README.md (each follows a
"<!-- readme-test: NAME -->" line), so the test fails when the README drifts."""

import os
import re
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


def test_the_readme_commands_run_a_users_cpp_and_python_strategy(tmp_path):
    blocks = readme_blocks()
    assert sorted(blocks) == ["cpp", "python", "standin"]
    work = tmp_path / "work"
    home = tmp_path / "home"
    work.mkdir()
    home.mkdir()
    # The README's paths are those of the source tree with its build in build/.
    os.symlink(BUILD, work / "build")
    os.symlink(os.path.join(SOURCE, "examples"), work / "examples")
    script = "\n".join([
        "set -euo pipefail",
        "trap 'kill $(jobs -p) 2>/dev/null || true' EXIT",
        blocks["standin"],
        blocks["cpp"] + " >cpp.out",
        "mv result cpp_result",
        blocks["python"] + " >python.out",
    ])
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    environment["HOME"] = str(home)
    done = subprocess.run(["bash", "-c", script], cwd=work, env=environment, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    summaries = []
    for run in ("cpp", "python"):
        with open(work / (run + ".out"), encoding="utf-8") as f:
            summaries.append([line for line in f.read().splitlines() if line.startswith("summary ")])
    assert len(summaries[0]) == 1 and summaries[0] == summaries[1], summaries
    for folder in ("cpp_result", "result"):
        assert sorted(os.listdir(work / folder)) == ["backtest_record.zdat", "close_position.zdat",
                                                     "daily_order.zdat", "daily_position.zdat"]
