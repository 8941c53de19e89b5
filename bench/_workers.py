"""Runs a benchmark's worker in fresh processes at the default thread count
and at one thread, and collects the JSON report each prints last."""

import json
import os
import subprocess
import sys

THREAD_SETTINGS = (("default threads", None), ("OMP_NUM_THREADS=1", "1"))


def run_at_thread_counts(script, args, default_extra=()):
    """{label: report} for both thread settings; `default_extra` goes to the
    default-thread run only."""
    results = {}
    for label, threads in THREAD_SETTINGS:
        env = dict(os.environ)
        if threads is None:
            env.pop("OMP_NUM_THREADS", None)
        else:
            env["OMP_NUM_THREADS"] = threads
        cmd = [sys.executable, script, "--worker", *args, *(default_extra if threads is None else ())]
        out = subprocess.run(cmd, env=env, capture_output=True, text=True)
        if out.returncode != 0:
            sys.stderr.write(out.stderr)
            sys.exit(f"worker with {label} failed")
        results[label] = json.loads(out.stdout.strip().splitlines()[-1])
    return results
