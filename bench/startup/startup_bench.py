#!/usr/bin/env python3
"""Start-up of the client beside a bare browser window loading the same page.

Starts the bundled demo service and a private X display, then, in alternating order,
starts each program and measures the time from the process start to the page's first
request back to the service (the demo page reports "loaded" as soon as its script has
run, with "bridge" when the client's bridge answered):

  bare     bench/startup/BareBrowser.cpp: one Qt WebEngine view with a persistent profile,
           the page's address loaded at once (the anchor)
  client   OrvelTeacher: settings, signed version check, then the page

One warm-up start of each comes first (font, shader and browser caches); both keep their
data folders between runs, as on a desk. Prints each run, the median and minimum of each
and the ratio client / bare; with each run the CPU time its process and helper processes
had used when the page reported (sampled a few ms late). With --trace the client's own start-up marks (ORVEL_TRACE_START)
and the bare window's matching marks are printed for the last run. Nothing here is a test: it prints figures.

  python3 bench/startup/startup_bench.py --bin build/bin [--runs 5]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
from orvel_e2e import DemoService, Xvfb, stop_process, wait_for  # noqa: E402


def loaded_events(service):
    return [e for e in service.events()
            if e.get("path") == "/demo/event" and e["event"].get("name") == ["loaded"]]


last_start = [0.0]
TICK = os.sysconf("SC_CLK_TCK")


def tree_cpu(root):
    """CPU seconds used so far by a process and its descendants (the browser's helpers)."""
    stats = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            stats[int(name)] = (int(fields[1]), (int(fields[11]) + int(fields[12])) / TICK)
    total, todo = 0.0, [root]
    while todo:
        pid = todo.pop()
        total += stats.get(pid, (0, 0.0))[1]
        todo += [p for p, (ppid, _) in stats.items() if ppid == pid]
    return total


def one_start(service, argv, env, log_path):
    seen = len(loaded_events(service))
    with open(log_path, "ab") as log:
        t0 = time.time()
        last_start[0] = t0
        proc = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT)
        try:
            got = wait_for(lambda: loaded_events(service)[seen:], 60, step=0.02)
            cpu = tree_cpu(proc.pid)
        finally:
            stop_process(proc)
    if not got:
        raise RuntimeError("%s: the page never reported loaded (see %s)" % (argv[0], log_path))
    return got[0]["at"] - t0, got[0]["event"].get("value", [""])[0], cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(SOURCE, "build", "bin"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--trace", action="store_true")
    args = ap.parse_args()
    bin_dir = os.path.abspath(args.bin)
    for exe in ("OrvelTeacher", "bare_browser"):
        if not os.path.exists(os.path.join(bin_dir, exe)):
            sys.exit("missing %s in %s (build with Qt)" % (exe, bin_dir))

    work = tempfile.mkdtemp(prefix="orvel_startup_bench_")
    x = service = None
    try:
        app = os.path.join(work, "app")
        os.makedirs(app)
        shutil.copy2(os.path.join(bin_dir, "OrvelTeacher"), app)
        runtime = os.path.join(work, "run")
        os.makedirs(runtime, mode=0o700)
        x = Xvfb()
        service = DemoService(os.path.join(work, "state"), os.path.join(app, "ver.ini"))
        env = dict(os.environ, DISPLAY=x.display, HOME=os.path.join(work, "home"),
                   XDG_DATA_HOME=os.path.join(work, "home", "data"), XDG_RUNTIME_DIR=runtime,
                   DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(runtime, "bus"))
        programs = {
            "bare": [os.path.join(bin_dir, "bare_browser"), service.ready["mainurl"],
                     os.path.join(work, "bare-data"), "--ca-pem", service.ready["ca"]],
            "client": [os.path.join(app, "OrvelTeacher")],
        }
        logs = {name: os.path.join(work, name + ".log") for name in programs}
        for name in programs:  # warm-up
            one_start(service, programs[name], env, logs[name])
        times = {name: [] for name in programs}
        cpus = {name: [] for name in programs}
        traced_t0 = {}
        for i in range(args.runs):
            order = list(programs) if i % 2 == 0 else list(reversed(programs))
            for name in order:
                trace = args.trace and i == args.runs - 1
                run_env = dict(env, ORVEL_TRACE_START="1") if trace else env
                if trace:
                    open(logs[name], "w").close()
                t, value, cpu = one_start(service, programs[name], run_env, logs[name])
                if trace:
                    traced_t0[name] = last_start[0]
                times[name].append(t)
                cpus[name].append(cpu)
                print("run %d %-6s %.3f s, CPU %.2f s (%s)" % (i + 1, name, t, cpu, value), flush=True)
        for name in programs:
            print("%-6s median %.3f s  min %.3f s  CPU median %.2f s" % (
                name, statistics.median(times[name]), min(times[name]), statistics.median(cpus[name])))
        print("ratio client/bare: median %.2f  min %.2f" % (
            statistics.median(times["client"]) / statistics.median(times["bare"]),
            min(times["client"]) / min(times["bare"])))
        if args.trace:
            for name in programs:
                print("%s start-up marks of the last run, seconds after the process start:" % name)
                with open(logs[name], errors="replace") as f:
                    for line in f:
                        if line.startswith("start: "):
                            at, what = line[7:].rstrip("\n").split(" ", 1)
                            print("  %6.3f  %s" % (float(at) - traced_t0[name], what))
    finally:
        if service:
            service.stop()
        if x:
            x.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
