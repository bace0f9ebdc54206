"""Shared by the tests that start the data side: the stand-ins of tools/standin/tavrin_standin on
127.0.0.1 and a fresh interpreter per start-up, since start-up and release happen once per
process."""

import json
import os
import secrets
import signal
import subprocess
import sys
import textwrap
import time

USER = "demo"


class StandIns:
    def __init__(self, workdir, arguments=()):
        """`arguments`: more options of the stand-in, such as ["--days", "600"]."""
        self.workdir = workdir
        self.token = "test-" + secrets.token_hex(8)
        ready = os.path.join(workdir, "ready")
        env = dict(os.environ, TAVRIN_STANDIN_TOKEN=self.token)
        self.output = open(os.path.join(workdir, "standin.out"), "w")
        self.process = subprocess.Popen([os.environ["TAVRIN_STANDIN"], "--user", USER, "--ready-file", ready,
                                         *arguments],
                                        stdout=self.output, stderr=subprocess.STDOUT, env=env)
        # The ready file appears, renamed into place, once every service accepts.
        deadline = time.monotonic() + 60
        while not os.path.exists(ready):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("the stand-ins did not start")
            time.sleep(0.05)
        with open(ready) as f:
            self.login = f.read().strip()

    def config(self, directory, cache="none"):
        """A configuration text for a client working in `directory`."""
        return json.dumps({"user": USER, "token": self.token, "broker": self.login, "cache": cache,
                           "force_intranet": True, "logpath": os.path.join(directory, "log"),
                           "loglevel": "INFO"})

    def backtest_config(self, workdir, symbols, all_days=False, commission=None):
        """A local back-test of the generated market's local instance: its first day, or all."""
        with open(os.path.join(self.workdir, "standin.out")) as f:
            line = next(line for line in f if line.startswith("local-backtest "))
        _, instance, start, end = line.split()
        initialize = {"symbols": symbols, "mode": "both", "bars": [{"interval": "1min", "count": 20}],
                      "backtest": {"start_date": int(start), "end_date": int(end if all_days else start),
                                   "cash": {"CS": 1000000}}}
        if commission is not None:
            initialize["commission"] = commission
        return json.dumps({
            "user": USER, "token": self.token, "broker": self.login,
            "cache": "file://" + os.path.join(workdir, "cache"), "force_intranet": True,
            "logpath": os.path.join(workdir, "log"), "loglevel": "INFO", "instance_id": instance,
            "local_replay": True, "initialize": initialize,
        })

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=60)
        self.output.close()


def run_script(body, helpers="", **values):
    """Runs `helpers` then `body` (each indented as it likes) in a fresh interpreter with `values` bound as globals; the script hands its
    answers back with `answer(obj)` (JSON on the last line of its output). Returns (answer, the
    whole output)."""
    prelude = textwrap.dedent("""
        import json, sys
        import _tavrin_analyser as ta
        def answer(obj):
            sys.stdout.flush()
            print("ANSWER " + json.dumps(obj), flush=True)
    """)
    bindings = "".join("%s = %r\n" % item for item in values.items())
    script = prelude + bindings + textwrap.dedent(helpers) + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-B", "-c", script], capture_output=True, text=True, timeout=300)
    answers = [line[len("ANSWER "):] for line in done.stdout.splitlines() if line.startswith("ANSWER ")]
    if done.returncode != 0 or not answers:
        raise AssertionError("script failed (%d):\n%s\n%s" % (done.returncode, done.stdout[-4000:],
                                                              done.stderr[-4000:]))
    return json.loads(answers[-1]), done.stdout
