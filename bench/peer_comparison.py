#!/usr/bin/python3
"""Side-by-side comparison of `ervm estimate` with the regression peer (MNE-Python's
linear_regression_raw) on simulated recordings with known responses.

usage: peer_comparison.py BUILD_DIR

For every recording: simulate it (once; kept in ERVM_BENCH_DATA), wrap it as BrainVision,
then run ERVM_BENCH_RUNS interleaved rounds of
  ervm at the default criterion, ervm at the tight criterion, the peer (when MNE is installed),
  ervm with one plain averaging pass and ervm with one overlap-corrected iteration,
and once per recording ervm with the randomization test (ERVM_BENCH_REPL replications) and the
peer's plain average (its error is the "no overlap correction" reference).

ervm's figures are whole-process figures (reading the recording included): wall time from this
script's clock around the process (to the microsecond; starting it costs well under a
millisecond) and peak resident memory as wait4 reports it (what /usr/bin/time -v prints). The
peer's are its own: the estimation call only, data already in memory, peak memory during the
call. Errors are ||estimate - truth|| / ||truth|| per event type over all channels and latencies
(the peer's definition; score_kernels for ervm). Ratios are of medians.

Environment:
  ERVM_BENCH_DATA   where the recordings go (default BUILD_DIR/recordings)
  ERVM_BENCH_RUNS   rounds (default 5)
  ERVM_BENCH_LARGE  1: also the 128-channel, 60-minute recordings at 500 and 1000 Hz (slow)
  ERVM_BENCH_ONLY   comma-separated recording ids to run instead (c64_r500_m20, c128_r500_m60,
                    c128_r1000_m60)
  ERVM_BENCH_CORES  run both programs on this many cores only (taskset), e.g. 2
  ERVM_BENCH_TIGHT  the tight criterion (default 0.001)
  ERVM_BENCH_REPL   replications of the randomization test run (default 1000; 0 skips it)
  ERVM_BENCH_PEERS  folder of simulate.py, to_brainvision.py, mne_peer.py (default ../shared/peers)
  ERVM_BENCH_BUFFER_MB  buffer_mb of every ervm run (default: the configuration's default, 650);
                    "fit": just large enough to hold the whole recording
  ERVM_BENCH_THREADS    --threads of every ervm run (default: one per core)
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

PY = "/usr/bin/python3"  # the peers need Debian's numpy, scipy and mne
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

RECORDINGS = [  # (id, label, simulate.py options, large)
    ("c64_r500_m20", "64 ch, 500 Hz, 20 min", ["--channels", "64", "--rate", "500", "--minutes", "20"], False),
    ("c128_r500_m60", "128 ch, 500 Hz, 60 min", ["--channels", "128", "--rate", "500", "--minutes", "60"], True),
    ("c128_r1000_m60", "128 ch, 1000 Hz, 60 min", ["--channels", "128", "--rate", "1000", "--minutes", "60"], True),
]

CONFIG = """# Written by bench/peer_comparison.py
[recording]
file = "recording.vhdr"
events = "events.tsv"
{buffer}
[output]
folder = "out_{tag}"
name = "bench"

[estimation]
method = "averaging"
criterion = {criterion}
subtract_model = {subtract}

[test]
replications = {repl}

{inputs}
[[basis]]
name = "latency"
type = "legendre"
start = {start}
stop = {stop}
functions = 12
normalization = "orthonormal"

{kernels}"""


def env_int(name, default):
    v = os.environ.get(name, "")
    return int(v) if v.strip() else default


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def have_mne():
    if not os.access(PY, os.X_OK):
        return False
    return subprocess.run([PY, "-c", "import mne, scipy, numpy"], capture_output=True).returncode == 0


def prefix():
    cores = env_int("ERVM_BENCH_CORES", 0)
    return ["taskset", "-c", f"0-{cores - 1}"] if cores > 0 else []


def simulate(peers, d, opts):
    if os.path.exists(os.path.join(d, "recording.vhdr")):
        return
    log(f"simulating {d} ...")
    subprocess.run([PY, os.path.join(peers, "simulate.py"), "--out", d] + opts, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run([PY, os.path.join(peers, "to_brainvision.py"), d], check=True, stdout=subprocess.DEVNULL)


def write_config(d, tag, criterion, subtract=True, repl=0):
    with open(os.path.join(d, "info.json")) as f:
        info = json.load(f)
    names = info["type_names"]
    inputs = "".join(f'[[input]]\nname = "{n}"\n\n' for n in names)
    kernels = "".join(f'[[kernel]]\nname = "{n}"\ninputs = ["{n}"]\nbases = ["latency"]\n\n' for n in names)
    tmin, tmax = info["window"]
    buffer = ""
    setting = os.environ.get("ERVM_BENCH_BUFFER_MB", "").strip()
    if setting == "fit":
        # Every channel as float, plus the 10 MB the buffer keeps as its baseline block.
        mb = -(-info["n_channels"] * info["n_samples"] * 4 // 1000000) + 11
        buffer = f"buffer_mb = {mb}\n"
    elif setting:
        buffer = f"buffer_mb = {int(setting)}\n"
    path = os.path.join(d, f"bench_{tag}.toml")
    with open(path, "w") as f:
        f.write(CONFIG.format(tag=tag, criterion=criterion, subtract="true" if subtract else "false",
                              repl=repl, inputs=inputs, start=tmin, stop=tmax, kernels=kernels,
                              buffer=buffer))
    return path


def run_timed(cmd):
    """Runs cmd: (wall s, peak RSS MiB). The wall time is taken around the process (/usr/bin/time
    gives it to 10 ms only, a fifth of a short run), the peak from the child's resource usage."""
    with tempfile.TemporaryFile("w+") as err:
        t0 = time.perf_counter()
        p = subprocess.Popen(prefix() + cmd, stdout=subprocess.DEVNULL, stderr=err)
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.returncode != 0:
            err.seek(0)
            raise RuntimeError(f"{' '.join(cmd)} failed:\n{err.read()}")
    return wall, usage.ru_maxrss / 1024  # ru_maxrss is in KiB on Linux


def run_ervm(build, d, config, tag, report=True):
    cmd = [os.path.join(build, "ervm"), "estimate", config, "--quiet"]
    if not report:
        cmd.append("--no-report")
    threads = os.environ.get("ERVM_BENCH_THREADS", "").strip()
    if threads:
        cmd += ["--threads", threads]
    wall, rss = run_timed(cmd)
    out = os.path.join(d, f"out_{tag}")
    score = json.loads(subprocess.run([os.path.join(build, "score_kernels"), out, "bench", d], check=True,
                                      capture_output=True, text=True).stdout)
    with open(os.path.join(out, "summary.json")) as f:
        summary = json.load(f)
    # The longest convergence history: the iterations the estimation ran.
    iters = max(len(k.get("convergence", [])) for k in summary["kernels"])
    return {"wall": wall, "rss": rss, "err": score["rel_err"], "iters": iters}


def run_peer(peers, d, method):
    r = subprocess.run(prefix() + [PY, os.path.join(peers, "mne_peer.py"), d, "--method", method],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"mne_peer.py {d} --method {method} failed:\n{r.stderr}")
    j = json.loads(r.stdout.strip().splitlines()[-1])
    return {"wall": j["wall_s"], "rss": j["peak_rss_mib"], "err": j["rel_err"]}


def med(runs, key):
    return statistics.median(r[key] for r in runs)


def fmt_err(e):
    return " / ".join(f"{v:.4f}" for v in e.values())


def ratio_err(a, b):
    return " / ".join(f"{a[k] / b[k]:.4f}" for k in a)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: peer_comparison.py BUILD_DIR")
    build = os.path.abspath(sys.argv[1])
    peers = os.path.abspath(os.environ.get("ERVM_BENCH_PEERS") or os.path.join(ROOT, "..", "shared", "peers"))
    data = os.path.abspath(os.environ.get("ERVM_BENCH_DATA") or os.path.join(build, "recordings"))
    runs = env_int("ERVM_BENCH_RUNS", 5)
    repl = env_int("ERVM_BENCH_REPL", 1000)
    tight = float(os.environ.get("ERVM_BENCH_TIGHT") or "0.001")
    large = os.environ.get("ERVM_BENCH_LARGE", "") == "1"
    only = [x.strip() for x in os.environ.get("ERVM_BENCH_ONLY", "").split(",") if x.strip()]
    if not os.path.exists(os.path.join(peers, "simulate.py")):
        print(f"peer comparison: no simulator in {peers} (set ERVM_BENCH_PEERS); skipped.")
        return
    if subprocess.run([PY, "-c", "import numpy, scipy"], capture_output=True).returncode != 0:
        print(f"peer comparison: {PY} with numpy and scipy is needed to simulate recordings; skipped.")
        return
    mne = have_mne()
    if not mne:
        log("MNE-Python is not installed: ervm's figures only.")
    os.makedirs(data, exist_ok=True)

    rows = []
    for rid, label, opts, is_large in RECORDINGS:
        if (rid not in only) if only else (is_large and not large):
            continue
        d = os.path.join(data, rid)
        simulate(peers, d, opts)
        with open(os.path.join(d, "info.json")) as f:
            n_events = json.load(f)["n_events"]
        cfg = {"default": write_config(d, "default", 0.05), "tight": write_config(d, "tight", tight),
               "plain1": write_config(d, "plain1", 2, subtract=False),
               "iter1": write_config(d, "iter1", 2)}
        res = {k: [] for k in list(cfg) + ["mne", "noreport"]}
        for i in range(runs):
            log(f"{label}: round {i + 1} of {runs}")
            for tag in ("default", "tight"):
                res[tag].append(run_ervm(build, d, cfg[tag], tag))
            res["noreport"].append(run_ervm(build, d, cfg["default"], "default", report=False))
            if mne:
                res["mne"].append(run_peer(peers, d, "rerp"))
            for tag in ("plain1", "iter1"):
                res[tag].append(run_ervm(build, d, cfg[tag], tag))
        test = None
        if repl > 0:
            log(f"{label}: randomization test, {repl} replications")
            test = run_ervm(build, d, write_config(d, "test", 0.05, repl=repl), "test")
        avg = run_peer(peers, d, "avg") if mne else None
        rows.append((label, n_events, res, test, avg))

    cores = env_int("ERVM_BENCH_CORES", 0)
    print(f"\nervm estimate vs MNE linear_regression_raw: medians of {runs} interleaved rounds"
          + (f", both on {cores} cores" if cores else "")
          + f"; default criterion 0.05, tight {tight}.")
    print("ervm: whole process (reading included, figures and report.html written; 'no report': "
          "--no-report); MNE: estimation call only. Errors: relative RMS vs truth, types A / B.\n")
    head = ["recording", "events", "ervm s (default)", "ervm s (tight)", "ervm s (default, no report)",
            "MNE s", "time ratio (default)", "time ratio (tight)", "time ratio (default, no report)",
            "ervm MiB", "MNE MiB", "memory ratio", "ervm error (default)",
            "ervm error (tight)", "MNE error", "error ratio (tight)", "iterations default / tight"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for label, n_events, res, test, avg in rows:
        e_def, e_tight = res["default"][-1]["err"], res["tight"][-1]["err"]
        t_def, t_tight = med(res["default"], "wall"), med(res["tight"], "wall")
        m_ervm = max(med(res["default"], "rss"), med(res["tight"], "rss"))
        t_nr = med(res["noreport"], "wall")
        cells = [label, str(n_events), f"{t_def:.3f}", f"{t_tight:.3f}", f"{t_nr:.3f}"]
        if res["mne"]:
            t_mne, m_mne, e_mne = med(res["mne"], "wall"), med(res["mne"], "rss"), res["mne"][-1]["err"]
            cells += [f"{t_mne:.3f}", f"{t_def / t_mne:.3f}", f"{t_tight / t_mne:.3f}", f"{t_nr / t_mne:.3f}",
                      f"{m_ervm:.0f}",
                      f"{m_mne:.0f}", f"{m_ervm / m_mne:.3f}", fmt_err(e_def), fmt_err(e_tight), fmt_err(e_mne),
                      ratio_err(e_tight, e_mne)]
        else:
            cells += ["-", "-", "-", "-", f"{m_ervm:.0f}", "-", "-", fmt_err(e_def), fmt_err(e_tight), "-", "-"]
        cells.append(f"{res['default'][-1]['iters']} / {res['tight'][-1]['iters']}")
        print("| " + " | ".join(cells) + " |")

    print("\nOne pass, whole process (medians): plain averaging (no overlap correction) vs one "
          "overlap-corrected iteration; randomization test (one run) vs estimation at the default criterion.\n")
    head = ["recording", "plain pass s", "corrected iteration s", "iteration / plain", "test s",
            "test s beyond estimation", "test / estimation (beyond / default run)", "plain error (ervm)", "plain error (MNE)"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for label, n_events, res, test, avg in rows:
        p, it = med(res["plain1"], "wall"), med(res["iter1"], "wall")
        cells = [label, f"{p:.3f}", f"{it:.3f}", f"{it / p:.2f}"]
        if test:
            t_est = med(res["default"], "wall")
            cells += [f"{test['wall']:.3f}", f"{test['wall'] - t_est:.3f}", f"{(test['wall'] - t_est) / t_est:.2f}"]
        else:
            cells += ["-", "-", "-"]
        cells += [fmt_err(res["plain1"][-1]["err"]), fmt_err(avg["err"]) if avg else "-"]
        print("| " + " | ".join(cells) + " |")
    print(f"\nRecordings and results: {data}")


if __name__ == "__main__":
    main()
