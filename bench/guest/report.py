#!/usr/bin/env python3
"""report.py: turns the guest's benchmark results (fio JSON, timing lines, memory snapshots)
into bench/RESULTS.md and bench/results.json: per job and configuration the median over the
rounds, the spread of the rounds, the ratios to "no snapshot" and to dm-snapshot, and the
targets the project holds itself to, each marked met or missed.

usage: report.py RESULTS_DIR RESULTS.md results.json --accel A --qemu Q --cpu C
                 --host-cpus N --minutes M --reps R
"""
import argparse
import datetime
import glob
import json
import os
import re
import statistics

CONFIGS = ["none", "zsv", "snap16", "snap4", "thin"]
LABELS = {
    "none": "no snapshot",
    "zsv": "zsvdriver",
    "snap16": "dm-snapshot 16 KiB (default)",
    "snap4": "dm-snapshot 4 KiB",
    "thin": "dm-thin 64 KiB",
}
SNAPSHOTS = [c for c in CONFIGS if c != "none"]
DM_SNAPSHOTS = ["snap16", "snap4"]

# (row number, job name, what it is, unit: "iops" or "MB/s")
JOBS = [
    (1, "first-write-qd1", "first writes, random 4 KiB, qd1", "iops"),
    (1, "first-write-qd32", "first writes, random 4 KiB, qd32", "iops"),
    (2, "rewrite-qd1", "rewrites of copied blocks, random 4 KiB, qd1", "iops"),
    (2, "rewrite-qd32", "rewrites of copied blocks, random 4 KiB, qd32", "iops"),
    (3, "origin-read-qd1", "origin reads during a snapshot, random 4 KiB, qd1", "iops"),
    (3, "origin-read-qd32", "origin reads during a snapshot, random 4 KiB, qd32", "iops"),
    (4, "seq-read-origin", "sequential 1 MiB reads of the origin device, qd4", "MB/s"),
    (4, "seq-read-snapshot", "sequential 1 MiB reads of the snapshot device, qd4", "MB/s"),
    (4, "seq-read-origin-untouched", "the same past the file system, where nothing was copied (whole disks only)", "MB/s"),
    (4, "seq-read-snapshot-untouched", "the same past the file system, where nothing was copied (whole disks only)", "MB/s"),
    (5, "seq-write", "sequential 1 MiB first writes to the origin, qd4", "MB/s"),
]

# the snapshots' own slab caches, by configuration: (what they hold, the caches); the first
# group is what the copies cost
DM_EXCEPTIONS = [("exceptions", ["dm_exception", "dm_snap_pending_exception"])]
CACHES = {
    "zsv": [("extent nodes", ["q9_extent_node"]), ("change records until fetched", ["yfo_record_cache"])],
    "snap16": DM_EXCEPTIONS,
    "snap4": DM_EXCEPTIONS,
    "thin": [("buffer heads, new mappings", ["dm_bufio_buffer-16-1", "dm_thin_new_mapping"])],
}


def fio_result(path):
    """IOPS, MB/s and completion latency p50/p99 (microseconds) of one fio job."""
    job = json.load(open(path))["jobs"][0]
    side = job["write"] if job["write"]["io_bytes"] else job["read"]
    percentiles = side["clat_ns"].get("percentile", {})
    return {
        "iops": side["iops"],
        "MB/s": side["bw_bytes"] / 1e6,
        "p50_us": percentiles.get("50.000000", 0) / 1e3,
        "p99_us": percentiles.get("99.000000", 0) / 1e3,
    }


def median_of(results):
    return {key: statistics.median(r[key] for r in results) for key in ("iops", "MB/s", "p50_us", "p99_us")}


def spread(values):
    """(max - min) / median of the rounds, in percent."""
    m = statistics.median(values)
    return 100.0 * (max(values) - min(values)) / m if m else 0.0


def load_jobs(results_dir):
    """The rounds of every job by name and configuration, and the jobs that failed."""
    jobs, failed = {}, []
    for path in sorted(glob.glob(os.path.join(results_dir, "fio", "*.json"))):
        parts = os.path.basename(path)[: -len(".json")].rsplit(".", 2)
        if len(parts) != 3:
            continue  # the memory phase's writes, which are not timed
        name, config, _ = parts
        try:
            job = json.load(open(path))["jobs"][0]
            if job["error"]:
                raise ValueError("fio reported an error")
            if not job["read"]["io_bytes"] and not job["write"]["io_bytes"]:
                raise ValueError("fio moved no data")
            result = fio_result(path)
        except (ValueError, KeyError, IndexError):
            failed.append(os.path.basename(path))
            continue
        jobs.setdefault(name, {}).setdefault(config, []).append(result)
    return jobs, failed


def key_values(path):
    """The key=value pairs of every "zsv_bench:" line of a timing file, merged."""
    values = {}
    if not os.path.exists(path):
        return values
    for line in open(path):
        if line.startswith("zsv_bench:"):
            for key, value in re.findall(r"(\w+)=(\S+)", line):
                values[key] = value
    return values


def load_times(results_dir, reps):
    """Per configuration: start, frozen window and stop in milliseconds, one value a round."""
    times = {c: {"start_ms": [], "frozen_ms": [], "stop_ms": []} for c in CONFIGS}
    t = os.path.join(results_dir, "times")
    for rep in range(1, reps + 1):
        freeze = key_values(os.path.join(t, f"none-frozen-{rep}.txt"))
        if freeze.get("status") == "0":
            times["none"]["frozen_ms"].append(float(freeze["elapsed_ms"]))
        zsv = key_values(os.path.join(t, f"zsv-session-{rep}.txt"))
        if "start_ms" in zsv:
            # the start command returns with the session serving: the start and lending the thread
            times["zsv"]["start_ms"].append(float(zsv["start_ms"]) + float(zsv["lend_ms"]))
            times["zsv"]["frozen_ms"].append(float(zsv["frozen_ms"]))
            times["zsv"]["stop_ms"].append(float(zsv["stop_ms"]))
        for c in ["snap16", "snap4", "thin"]:
            for what in ("start", "frozen", "stop"):
                v = key_values(os.path.join(t, f"{c}-{what}-{rep}.txt"))
                if "elapsed_ms" in v and v.get("status") == "0":
                    times[c][f"{what}_ms"].append(float(v["elapsed_ms"]))
    return times


def slab_kib(path, names):
    """KiB of the slabs of the named caches (slab_nomerge keeps them apart)."""
    total = 0
    for line in open(path):
        fields = line.split()
        if fields and fields[0] in names:
            pages_per_slab = int(fields[5])
            num_slabs = int(fields[line.split().index("slabdata") + 2])
            total += num_slabs * pages_per_slab * 4
    return total


def copied_bytes(results_dir, config):
    """Bytes the snapshot holds after the memory phase's writes, as its own tool reports it."""
    d = os.path.join(results_dir, "memory")
    after = open(os.path.join(d, f"{config}.after.copied")).read().split()
    if config == "zsv":
        return int(after[0]) * int(after[1])  # the backing file's allocated blocks
    if config in DM_SNAPSHOTS:
        used, _ = after[3].split("/")  # "<used>/<total> <metadata>" sectors
        return (int(used) - int(after[4])) * 512
    before = open(os.path.join(d, f"{config}.before.copied")).read().split()
    used_after = int(after[5].split("/")[0])  # data blocks used of the pool, 64 KiB each
    used_before = int(before[5].split("/")[0])
    return (used_after - used_before) * 64 * 1024


def load_memory(results_dir):
    memory = {}
    d = os.path.join(results_dir, "memory")
    for c in SNAPSHOTS:
        try:
            copied = copied_bytes(results_dir, c)
            groups = []
            for what, names in CACHES[c]:
                kib = slab_kib(os.path.join(d, f"{c}.after.slabinfo"), names) - slab_kib(
                    os.path.join(d, f"{c}.before.slabinfo"), names)
                groups.append({"holds": what, "caches": names, "KiB": kib,
                               "MiB_per_GiB": kib / 1024 / (copied / 2**30) if copied else None})
        except (OSError, IndexError, ValueError, KeyError):
            continue
        memory[c] = {"copied_MiB": copied / 2**20, "groups": groups}
    return memory


def load_backup(results_dir):
    """Row 8: MB/s of each round of `zsvctl backup` and of dd, and what a failed round said."""
    d = os.path.join(results_dir, "backup")
    if not os.path.exists(os.path.join(d, "device-bytes")):
        return None
    size = int(open(os.path.join(d, "device-bytes")).read())
    rounds = {"backup": [], "dd": []}
    failures = []
    for path in sorted(glob.glob(os.path.join(d, "*-*.txt"))):
        kind = os.path.basename(path).split("-")[0]
        v = key_values(path)
        if v.get("status") == "0":
            rounds[kind].append(size / 1e6 / (float(v["elapsed_ms"]) / 1e3))
        else:
            said = [l.rstrip() for l in open(path) if not l.startswith("zsv_bench:")]
            failures.append({"round": os.path.basename(path), "output": said[:5]})
    return {"device_MiB": size / 2**20, "MB/s": rounds,
            "median_MB/s": {k: statistics.median(v) if v else None for k, v in rounds.items()},
            "failures": failures}


def ratio(a, b):
    return a / b if b else None


def fmt(x, digits=2):
    if x is None:
        return "–"
    if abs(x) >= 100:
        return f"{x:.0f}"
    return f"{x:.{digits}f}"


def build(jobs):
    table = []
    for row, name, what, unit in JOBS:
        per_config = jobs.get(name, {})
        medians = {c: median_of(r) for c, r in per_config.items()}
        for c in CONFIGS:
            if c not in medians:
                continue
            value = medians[c][unit]
            entry = {
                "row": row,
                "job": name,
                "what": what,
                "config": c,
                "unit": unit,
                "rounds": len(per_config[c]),
                "value": value,
                "p50_us": medians[c]["p50_us"],
                "p99_us": medians[c]["p99_us"],
                "spread_pct": spread([r[unit] for r in per_config[c]]),
                "to_none": ratio(value, medians.get("none", {}).get(unit)),
                "to_snap16": ratio(value, medians.get("snap16", {}).get(unit)),
                "to_snap4": ratio(value, medians.get("snap4", {}).get(unit)),
            }
            if name.startswith("seq-read-snapshot"):
                origin = jobs.get(name.replace("snapshot", "origin"), {}).get(c)
                entry["to_origin"] = ratio(value, median_of(origin)[unit]) if origin else None
            table.append(entry)
    return table


def find(table, job, config):
    for e in table:
        if e["job"] == job and e["config"] == config:
            return e
    return None


def targets(table, times, memory):
    """Each target for zsvdriver: its measure, the goal, met or not."""
    out = []

    def add(what, value, goal, met):
        out.append({"target": what, "value": value, "goal": goal, "met": met})

    for job in ("first-write-qd1", "first-write-qd32"):
        e = find(table, job, "zsv")
        if e:
            for dm in DM_SNAPSHOTS:
                r = e[f"to_{dm}"]
                add(f"{job}: IOPS against {LABELS[dm]}", r, ">= 2x", r is not None and r >= 2)
            add(f"{job}: IOPS against no snapshot", e["to_none"], ">= 0.5x", e["to_none"] is not None and e["to_none"] >= 0.5)
    for job, goal in (("rewrite-qd1", 0.9), ("rewrite-qd32", 0.9), ("origin-read-qd1", 0.95), ("origin-read-qd32", 0.95)):
        e = find(table, job, "zsv")
        if e:
            add(f"{job}: IOPS against no snapshot", e["to_none"], f">= {goal}x", e["to_none"] is not None and e["to_none"] >= goal)
    for job, where in (("seq-read-snapshot", "the file system, partly copied"),
                       ("seq-read-snapshot-untouched", "nothing copied")):
        e = find(table, job, "zsv")
        if e:
            add(f"sequential reads of the snapshot against the origin ({where})", e["to_origin"], ">= 0.8x",
                e["to_origin"] is not None and e["to_origin"] >= 0.8)
    m = memory.get("zsv")
    if m:
        for g in m["groups"]:
            v = g["MiB_per_GiB"]
            add(f"driver metadata per GiB copied, {g['holds']} (MiB)", v, "<= 0.5", v is not None and v <= 0.5)
    frozen = times.get("zsv", {}).get("frozen_ms")
    if frozen:
        v = statistics.median(frozen)
        add("frozen window (ms)", v, "<= 20", v <= 20)
    return out


def markdown(meta, table, failed, times, memory, backup, goals):
    lines = []
    w = lines.append
    w("# Guest benchmarks: zsvdriver against device-mapper snapshots")
    w("")
    w("Made by `bench/run.sh` (one command, as root; not part of the tests). Every number is the")
    w(f"median of {meta['reps']} rounds; the rounds go round all configurations job by job, in a")
    w("rotated order, so that the host's slow spells fall on every configuration alike.")
    w("")
    w(f"- date: {meta['date']}")
    w(f"- guest kernel: {meta['kernel']}")
    w(f"- machine: {meta['cpu']}, {meta['host_cpus']} host CPUs, shared with other work")
    w(f"- guest: {meta['qemu']}, {meta['accel']}, 2 vCPUs, 2 GiB, every disk a raw 1 GiB image on "
      "virtio-blk, cache=none, aio=threads (origins filled with data, stores preallocated); "
      f"the run took {meta['minutes']} minutes")
    w("- configurations: each has its own origin disk holding the same ext4 (512 MiB, one 448 MiB")
    w("  file, the workloads' target, direct IO through libaio), and its own store disk:")
    w("  - no snapshot: the plain disk;")
    w("  - zsvdriver: a session with change tracking on the mounted disk, the backing file on an")
    w("    ext4 of its own disk, written by the thread the client lends (1 MiB buffer);")
    w("  - dm-snapshot: the origin a linear device-mapper device turned snapshot-origin as LVM")
    w("    does it, the persistent COW store on its own disk, chunk 16 KiB (its default) and 4 KiB;")
    w("  - dm-thin: a thin volume in a pool (64 KiB blocks, LVM's default; metadata on its own")
    w("    disk) and a thin snapshot of it.")
    w("- latency: fio's completion latency, p50 and p99 in microseconds (median of the rounds).")
    w("- ratios: to no snapshot and to each dm-snapshot, for the same job; higher is better.")
    w("")
    w("## Throughput and latency")
    w("")
    w("| row | job | configuration | IOPS or MB/s | p50 µs | p99 µs | × no snapshot | × dm-snap 16K | × dm-snap 4K | spread % |")
    w("|---|---|---|---|---|---|---|---|---|---|")
    for e in table:
        unit = "IOPS" if e["unit"] == "iops" else "MB/s"
        extra = f" (× origin {fmt(e['to_origin'])})" if e.get("to_origin") is not None else ""
        w(f"| {e['row']} | {e['job']} | {LABELS[e['config']]} | {fmt(e['value'], 1)} {unit}{extra} | "
          f"{fmt(e['p50_us'], 0)} | {fmt(e['p99_us'], 0)} | {fmt(e['to_none'])} | {fmt(e['to_snap16'])} | "
          f"{fmt(e['to_snap4'])} | {fmt(e['spread_pct'], 0)} |")
    w("")
    w("Spread is (max − min) / median of the rounds: the run's noise for that job.")
    w(f"Failed fio jobs: {', '.join(failed) if failed else 'none'}.")
    w("")
    w("## Row 6: start, frozen window, stop (ms, median of the rounds on an idle origin)")
    w("")
    w("| configuration | start | frozen window | stop |")
    w("|---|---|---|---|")
    for c in CONFIGS:
        t = times.get(c, {})
        cells = [fmt(statistics.median(t[k]), 1) if t.get(k) else "–" for k in ("start_ms", "frozen_ms", "stop_ms")]
        w(f"| {LABELS[c]} | {' | '.join(cells)} |")
    w("")
    w("zsvdriver: start is the start command and lending the thread, the frozen window the one the")
    w("driver reports (freeze to thaw, on the kernel's coarse clock). device-mapper: start is the")
    w("whole LVM-like sequence (new tables loaded, origin suspended, snapshot resumed, origin")
    w("resumed), the frozen window the suspend-to-resume part, each timed around the dmsetup")
    w("processes (so it includes their start-up in the guest). No snapshot: `fsfreeze --freeze` and `--unfreeze`")
    w("of its idle ext4, the floor of every frozen window here (two processes' start-up included).")
    w("")
    w("## Row 7: memory per GiB copied")
    w("")
    w("After 128 MiB of random 4 KiB first writes under a fresh snapshot (page cache dropped):")
    w("")
    w("| configuration | copied MiB | holds | slab caches | KiB | MiB per GiB copied |")
    w("|---|---|---|---|---|---|")
    for c in SNAPSHOTS:
        m = memory.get(c)
        if not m:
            w(f"| {LABELS[c]} | – | – | – | – | – |")
            continue
        for g in m["groups"]:
            w(f"| {LABELS[c]} | {fmt(m['copied_MiB'], 1)} | {g['holds']} | {', '.join(g['caches'])} | "
              f"{g['KiB']} | {fmt(g['MiB_per_GiB'])} |")
    w("")
    w("KiB are the caches' slabs after the writes minus before the snapshot, in whole 4 KiB slabs;")
    w("the guest boots with slab_nomerge, so every cache is its own, and zsvdriver's and")
    w("dm-snapshot's modules are loaded afresh before their turn, so their caches start empty.")
    w("Not in slabs: zsvdriver's")
    w("bitmap pages (one bit a block, a page per 128 MiB of origin touched), dm-snapshot's")
    w("exception hash table (allocated when the snapshot is made) and dm-thin's metadata blocks in")
    w("dm-bufio's bounded cache (dm-thin keeps its mappings on the metadata disk).")
    w("")
    w("## Row 8: `zsvctl backup` against `dd` of the quiesced device")
    w("")
    if not backup:
        w("Not measured: the guest ran no backups.")
    else:
        m = backup["median_MB/s"]
        w(f"zsvdriver's whole origin disk ({fmt(backup['device_MiB'], 0)} MiB) onto an ext4 of its own disk, median of")
        w("the rounds that succeeded: `zsvctl backup` of the mounted volume while a writer makes 100")
        w("random 4 KiB writes a second on it, against `dd bs=1M conv=fsync` of the device with its")
        w("file system frozen (`fsfreeze`) for the whole copy.")
        w("")
        w("| copy | MB/s | rounds | × dd |")
        w("|---|---|---|---|")
        w(f"| zsvctl backup, live | {fmt(m['backup'], 1)} | {len(backup['MB/s']['backup'])} | "
          f"{fmt(ratio(m['backup'], m['dd']) if m['backup'] and m['dd'] else None)} |")
        w(f"| dd, frozen | {fmt(m['dd'], 1)} | {len(backup['MB/s']['dd'])} | 1.00 |")
        for f in backup["failures"]:
            w("")
            w(f"Round `{f['round']}` failed: " + " / ".join(f"`{l}`" for l in f["output"] if l))
    w("")
    w("## Targets (zsvdriver)")
    w("")
    w("| target | measured | goal | met |")
    w("|---|---|---|---|")
    for g in goals:
        w(f"| {g['target']} | {fmt(g['value'])} | {g['goal']} | {'yes' if g['met'] else 'no'} |")
    w("")
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("results")
    p.add_argument("markdown")
    p.add_argument("json")
    p.add_argument("--accel", required=True)
    p.add_argument("--qemu", required=True)
    p.add_argument("--cpu", required=True)
    p.add_argument("--host-cpus", required=True)
    p.add_argument("--minutes", required=True)
    p.add_argument("--reps", type=int, required=True)
    p.add_argument("--notes", help="a Markdown file appended to the report (the analysis)")
    args = p.parse_args()
    meta = {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "kernel": open(os.path.join(args.results, "kernel")).read().strip(),
        "cpu": args.cpu,
        "host_cpus": args.host_cpus,
        "accel": args.accel,
        "qemu": args.qemu,
        "minutes": args.minutes,
        "reps": args.reps,
    }
    jobs, failed = load_jobs(args.results)
    table = build(jobs)
    times = load_times(args.results, args.reps)
    memory = load_memory(args.results)
    backup = load_backup(args.results)
    goals = targets(table, times, memory)
    text = markdown(meta, table, failed, times, memory, backup, goals)
    if args.notes and os.path.exists(args.notes):
        text += "\n" + open(args.notes).read()
    open(args.markdown, "w").write(text)
    json.dump({"meta": meta, "jobs": table, "failed_jobs": failed, "times": times, "memory": memory, "backup": backup, "targets": goals},
              open(args.json, "w"), indent=1)


if __name__ == "__main__":
    main()
