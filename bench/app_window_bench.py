#!/usr/bin/env python3
"""The window application's start-up time, page round trip and memory, on a private Xvfb with
the sim devices, measured through the test-only page hook (TAVLIN_TEST_HOOK_SOCKET).

usage: bench/app_window_bench.py BUILD_DIR [--messages N] [--cycles N]

Prints one JSON object:
  main_page_interactive_s      spawn → main page loaded and filled by the engine
  settings_interactive_s       "Settings…" clicked → settings page loaded and filled
  both_pages_interactive_s     spawn → both (the settings window opened as soon as the main page was ready)
  round_trip_ms                page → engine → page (js2cpp_input_gain answered by cpp2js_gain_db_changed):
                               median, p99, max over N messages, timed in the page
  pss_kib_idle_both_pages      the memory the system counts (PSS, shared pages split among their users) of
                               the application and of each WebKit process, idle with both pages loaded,
                               with the largest mappings of each (what could be done without)
  rss_kib                      VmRSS of the application and of its WebKit helper processes, after start
                               and after opening and closing the settings window N times
  cpu_percent                  CPU of the application and of its WebKit processes (% of one core) over
                               --cpu-seconds with the main window shown and its meters running (the sim
                               input plays a signal, so they move); app_threads splits the application's
                               share by thread name (main: the UI and the meters; llvmpipe-N: software GL)
"""
import argparse
import fcntl
import json
import os
import shutil
import signal
import subprocess
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "app_window"))
from hook_client import ask  # noqa: E402

READY = "return document.readyState === 'complete' && typeof window.kv === 'object';"
SETTINGS_FILLED = "return document.body.innerText.includes('Sim Output');"

ROUND_TRIPS = """
const n = %d;
const times = [];
const original = window.cpp2js_gain_db_changed;
let answered = null;
window.cpp2js_gain_db_changed = function (a) {
  original(a);
  if (answered) { const r = answered; answered = null; r(a); }
};
try {
  for (let i = 0; i < n; i++) {
    const db = -1 - (i %% 100) / 10;
    const reply = new Promise(function (r) { answered = r; });
    const t0 = performance.now();
    kv.post('js2cpp_input_gain', {control_id: 'main_input_gain', val_db: db});
    const a = await reply;
    times.push(performance.now() - t0);
    if (Math.abs(a.input_gain_db - db) > 1e-6) throw new Error('answer ' + a.input_gain_db + ' for ' + db);
  }
} finally {
  window.cpp2js_gain_db_changed = original;
}
return times;
"""


def wait(hook, page, body, expected=True, timeout_s=60.0):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        try:
            reply = ask(hook, page, body)
            if reply.get("ok") and reply.get("value") == expected:
                return True
        except OSError:
            pass
        time.sleep(0.01)
    raise SystemExit("timed out waiting for %s in %s" % (body, page))


def pages(hook):
    return [os.path.basename(p) for p in ask(hook, "").get("pages", [])]


def children_of(pid):
    children = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = open("/proc/%s/stat" % entry).read()
                if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                    children.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return children


def cpu_seconds(pid, task=None):
    path = "/proc/%d/stat" % pid if task is None else "/proc/%d/task/%d/stat" % (pid, task)
    try:
        fields = open(path).read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def threads_cpu_seconds(pid):
    """CPU seconds of each thread of `pid`, summed by thread name (the main thread as "main")."""
    by_name = {}
    try:
        tasks = [int(t) for t in os.listdir("/proc/%d/task" % pid)]
    except OSError:
        return by_name
    for task in tasks:
        try:
            name = "main" if task == pid else open("/proc/%d/task/%d/comm" % (pid, task)).read().strip()
        except OSError:
            continue
        by_name[name] = by_name.get(name, 0.0) + cpu_seconds(pid, task)
    return by_name


def cpu_percent(pid, seconds):
    """CPU of `pid` and of its children (% of one core) over `seconds` of wall time."""
    children = children_of(pid)
    app0, kids0 = cpu_seconds(pid), sum(cpu_seconds(c) for c in children)
    threads0 = threads_cpu_seconds(pid)
    t0 = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - t0
    app1, kids1 = cpu_seconds(pid), sum(cpu_seconds(c) for c in children)
    threads1 = threads_cpu_seconds(pid)
    # Threads that ended during the span are missing from the second reading and left out.
    by_thread = {name: round(100 * (threads1[name] - threads0.get(name, 0.0)) / wall, 1) for name in threads1}
    busy = {name: share for name, share in sorted(by_thread.items(), key=lambda kv: -kv[1]) if share > 0}
    return {"app": round(100 * (app1 - app0) / wall, 1), "webkit_helpers": round(100 * (kids1 - kids0) / wall, 1),
            "app_threads": busy}


def rss_kib(pid):
    def one(p):
        try:
            for line in open("/proc/%d/status" % p):
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        except OSError:
            pass
        return 0

    children = children_of(pid)
    return {"app": one(pid), "webkit_helpers": sum(one(c) for c in children), "helpers": len(children)}


def pss_kib(pid):
    """PSS of one process in KiB and its largest mappings by name (anonymous memory as "[anon]")."""
    total, by_name, name = 0, {}, None
    try:
        with open("/proc/%d/smaps" % pid) as smaps:
            for line in smaps:
                fields = line.split()
                if not fields[0].endswith(":"):  # a mapping's header line: range perms offset dev inode [name]
                    name = os.path.basename(fields[5]) if len(fields) > 5 else "[anon]"
                elif fields[0] == "Pss:":
                    kib = int(fields[1])
                    total += kib
                    by_name[name] = by_name.get(name, 0) + kib
        comm = open("/proc/%d/comm" % pid).read().strip()
    except OSError:
        return None
    largest = dict(sorted(by_name.items(), key=lambda kv: -kv[1])[:8])
    return {"process": comm, "pss_kib": total, "largest": largest}


def pss_of_tree(pid):
    processes = [p for p in (pss_kib(q) for q in [pid] + children_of(pid)) if p is not None]
    return {"total": sum(p["pss_kib"] for p in processes), "processes": processes}


def open_and_close_settings(hook):
    ask(hook, "standalone.html", "kv.post('js2cpp_on_click', {control_id: 'settings_button'}); return 1;")
    wait(hook, "settings.html", SETTINGS_FILLED)
    ask(hook, "settings.html", "kv.post('js2cpp_on_click', {control_id: 'cancel_button'}); return 1;")
    deadline = time.monotonic() + 30
    while "settings.html" in pages(hook):
        if time.monotonic() > deadline:
            raise SystemExit("the settings window did not close")
        time.sleep(0.01)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--messages", type=int, default=1000)
    parser.add_argument("--cycles", type=int, default=100)
    parser.add_argument("--cpu-seconds", type=float, default=10.0)
    args = parser.parse_args()
    exe = os.path.abspath(os.path.join(args.build_dir, "apps", "tavlin-standalone"))

    folder = tempfile.mkdtemp(prefix="tavlin-bench-")
    env = dict(os.environ)
    for name in ("HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"):
        env[name] = os.path.join(folder, name.lower())
    env.update(XDG_RUNTIME_DIR=folder, TAVLIN_AUDIO_BACKEND="sim", GDK_BACKEND="x11",
               TAVLIN_TEST_HOOK_SOCKET=os.path.join(folder, "hook"))
    env.pop("WAYLAND_DISPLAY", None)
    hook = env["TAVLIN_TEST_HOOK_SOCKET"]

    # A display number held by a lock file of ours (Xvfb's -displayfd gave several servers
    # started at once the same display), as the window tests do.
    lock = None
    for offset in range(800):
        n = 100 + (os.getpid() + offset) % 800
        candidate = open("/tmp/tavlin-test-x%d.lock" % n, "w")
        try:
            fcntl.flock(candidate, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            candidate.close()
            continue
        if os.path.exists("/tmp/.X11-unix/X%d" % n) or os.path.exists("/tmp/.X%d-lock" % n):
            candidate.close()
            continue
        lock = candidate
        break
    if lock is None:
        raise SystemExit("no free display number")
    xvfb = subprocess.Popen(["Xvfb", ":%d" % n, "-nolisten", "tcp", "-screen", "0", "1280x1024x24", "-noreset"],
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not os.path.exists("/tmp/.X11-unix/X%d" % n):
        if time.monotonic() > deadline or xvfb.poll() is not None:
            raise SystemExit("Xvfb did not start on :%d" % n)
        time.sleep(0.01)
    env["DISPLAY"] = ":%d" % n
    app = None
    try:
        t0 = time.monotonic()
        app = subprocess.Popen([exe, "--input", "Sim Input", "--render", "sim-output-2", "--settings",
                                os.path.join(folder, "settings.json")], env=env, cwd=folder,
                               stdout=subprocess.DEVNULL, stderr=open(os.path.join(folder, "app.log"), "w"))
        wait(hook, "standalone.html", READY)
        t_main = time.monotonic()
        ask(hook, "standalone.html", "kv.post('js2cpp_on_click', {control_id: 'settings_button'}); return 1;")
        wait(hook, "settings.html", SETTINGS_FILLED)
        t_both = time.monotonic()
        time.sleep(5)  # idle: the pages have settled, the engine plays the sim input
        pss_both = pss_of_tree(app.pid)
        ask(hook, "settings.html", "kv.post('js2cpp_on_click', {control_id: 'cancel_button'}); return 1;")
        while "settings.html" in pages(hook):
            time.sleep(0.01)

        reply = ask(hook, "standalone.html", ROUND_TRIPS % args.messages, timeout_s=600)
        if not reply.get("ok"):
            raise SystemExit("round trips failed: %s" % reply)
        times = sorted(reply["value"])

        time.sleep(2)
        cpu = cpu_percent(app.pid, args.cpu_seconds)
        rss_start = rss_kib(app.pid)
        rss_steps = []
        for cycle in range(1, args.cycles + 1):
            open_and_close_settings(hook)
            if cycle % max(1, args.cycles // 4) == 0:
                rss_steps.append({"cycles": cycle, **rss_kib(app.pid)})
        time.sleep(2)
        rss_end = rss_kib(app.pid)

        result = {
            "main_page_interactive_s": round(t_main - t0, 3),
            "settings_interactive_s": round(t_both - t_main, 3),
            "both_pages_interactive_s": round(t_both - t0, 3),
            "round_trip_ms": {
                "messages": len(times),
                "median": round(statistics.median(times), 3),
                "p99": round(times[int(0.99 * (len(times) - 1))], 3),
                "max": round(times[-1], 3),
            },
            "cpu_percent": cpu,
            "pss_kib_idle_both_pages": pss_both,
            "rss_kib": {"after_start": rss_start, "during_cycles": rss_steps,
                        "after_%d_settings_cycles" % args.cycles: rss_end},
        }
        print(json.dumps(result, indent=2))
        app.send_signal(signal.SIGTERM)
        app.wait(timeout=30)
    finally:
        if app is not None and app.poll() is None:
            app.kill()
            app.wait()
        xvfb.terminate()
        xvfb.wait()
        lock.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
