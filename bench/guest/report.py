#!/usr/bin/env python3
"""report.py: the guest benchmark's results, in two steps, so that every published figure
comes from results.json:

  report.py collect RESULTS_DIR results.json --accel A --qemu Q --cpu C --host-cpus N
                    --load L --minutes M --reps R --quick 0|1
      reads what the guest left (fio JSON, the time until the page cache was clean after each
      job, timing lines, freeze traces, memory samples) and writes the rounds of every
      measure, unsummarised, to results.json;
  report.py publish results.json RESULTS.md README.md
      writes RESULTS.md (tables, goals, the analysis) and the benchmark table between the
      README's markers from results.json alone.
"""
import argparse
import datetime
import glob
import json
import os
import re
import statistics
import sys

CONFIGS = ["none", "zsv", "snap16", "snap4", "snapN", "thin"]
LABELS = {
    "none": "no snapshot",
    "zsv": "zsvdriver",
    "snap16": "dm-snapshot 16 KiB (default), persistent",
    "snap4": "dm-snapshot 4 KiB (LVM's default), persistent",
    "snapN": "dm-snapshot 16 KiB, transient (N)",
    "thin": "dm-thin 64 KiB",
    "tracking": "zsvdriver's change tracking alone (no session)",
    "tracking-floor": "no snapshot, the change-tracking writes",
}
# the memory phase's turns that take no snapshot: the tracked origin and its floor
TRACKING = ["tracking", "tracking-floor"]
SHORT = {"none": "plain disk", "zsv": "zsvdriver", "snap16": "dm-snap 16K", "snap4": "dm-snap 4K",
         "snapN": "dm-snap 16K N", "thin": "dm-thin 64K",
         "tracking": "change tracking", "tracking-floor": "plain disk"}
SNAPSHOTS = [c for c in CONFIGS if c != "none"]

# (job, what it is, unit: "iops" or "MB/s")
JOBS = [
    ("first-write-qd1", "first writes, dense (every 4 KiB block of a region), random 4 KiB, qd1", "iops"),
    ("first-write-qd32", "first writes, dense, random 4 KiB, qd32", "iops"),
    ("first-write-sparse-qd1", "first writes, sparse (one 4 KiB block in each 64 KiB), random order, qd1", "iops"),
    ("first-write-sparse-qd32", "first writes, sparse, random order, qd32", "iops"),
    ("rewrite-qd1", "rewrites of the dense region, random 4 KiB, qd1", "iops"),
    ("rewrite-qd32", "rewrites of the dense region, random 4 KiB, qd32", "iops"),
    ("origin-read-qd1", "origin reads during a snapshot, random 4 KiB, qd1", "iops"),
    ("origin-read-qd32", "origin reads during a snapshot, random 4 KiB, qd32", "iops"),
    ("seq-read-origin-copied", "sequential 1 MiB reads of the origin over the dense region, cold, qd4", "MB/s"),
    ("seq-read-snapshot-copied", "the same of the snapshot: every block copied, in random order", "MB/s"),
    ("seq-read-origin-untouched", "sequential 1 MiB reads of the origin where nothing was written, cold, qd4", "MB/s"),
    ("seq-read-snapshot-untouched", "the same of the snapshot: nothing copied", "MB/s"),
    ("seq-write", "sequential 1 MiB first writes over never-copied data, qd4", "MB/s"),
]
UNIT = {job: unit for job, _, unit in JOBS}

# slab caches of the snapshots' own metadata, by configuration (the guest boots with
# slab_nomerge, so each is its own); absent caches count nothing
DM_EXCEPTIONS = [("exceptions", ["dm_exception", "dm_snap_pending_exception"])]
CACHES = {
    "zsv": [("extent nodes", ["q9_extent_node"])],
    "snap16": DM_EXCEPTIONS,
    "snap4": DM_EXCEPTIONS,
    "snapN": DM_EXCEPTIONS,
    "thin": [("metadata buffers, new mappings", ["dm_bufio_buffer-16-1", "dm_thin_new_mapping"])],
}


# ---- collect ---------------------------------------------------------------------------

def key_values(path):
    """The key=value pairs of every "zsv_bench:" line of a file, merged."""
    values = {}
    if os.path.exists(path):
        for line in open(path, errors="replace"):
            if line.startswith("zsv_bench:"):
                values.update(re.findall(r"(\w+)=(\S+)", line))
    return values


USER_HZ = 100  # the unit of /proc/stat's times
CPU_BOUND = 0.9  # a thread this busy over a job bounds its rate by the CPU each I/O costs it


def cpu_times(path):
    """The guest's CPU time over a job's I/O, from /proc/stat's cpu lines as it started and ended:
    (busy ms, of it in the kernel, ms of every CPU), or None without both lines.
    Busy is every process's and the kernel's time (fio's own included); steal is no one's."""
    if not os.path.exists(path):
        return None
    lines = [line.split()[1:9] for line in open(path) if line.startswith("cpu ")]
    if len(lines) != 2:
        return None
    user, nice, system, idle, iowait, irq, softirq, steal = (int(b) - int(a) for a, b in zip(*lines))
    kernel = system + irq + softirq
    busy = user + nice + kernel
    tick_ms = 1000 / USER_HZ
    return busy * tick_ms, kernel * tick_ms, (busy + idle + iowait + steal) * tick_ms


# /proc/diskstats' counters after major, minor and name: reads completed, merged, sectors read,
# ms reading, writes completed, merged, sectors written
DISKSTATS = {"reads": 0, "read_sectors": 2, "writes": 4, "write_sectors": 6}


def disk_io(path):
    """What each of the configuration's disks did over a job, from the two readings of its
    /proc/diskstats line (its role first): {role: {counter: change}}, or None without both."""
    if not os.path.exists(path):
        return None
    readings = {}
    for line in open(path):
        role, _, _, _, *counters = line.split()
        readings.setdefault(role, []).append([int(x) for x in counters])
    if not readings or any(len(r) != 2 for r in readings.values()):
        return None
    return {role: {k: after[i] - before[i] for k, i in DISKSTATS.items()} for role, (before, after) in readings.items()}


def fio_round(path):
    """One fio job's rate counted until the page cache was clean and the disks idle again, its latencies, and the
    guest's CPU time per I/O over the same time."""
    job = json.load(open(path))["jobs"][0]
    if job["error"]:
        raise ValueError("fio reported an error")
    side = job["write"] if job["write"]["io_bytes"] else job["read"]
    if not side["io_bytes"]:
        raise ValueError("fio moved no data")
    clean = key_values(path[: -len(".json")] + ".clean")
    clean_ms = float(clean.get("clean_ms", 0))
    seconds = (side["runtime"] + clean_ms) / 1e3
    percentiles = side["clat_ns"].get("percentile", {})
    result = {
        "iops": side["total_ios"] / seconds,
        "MB/s": side["io_bytes"] / 1e6 / seconds,
        "fio_ms": side["runtime"],
        "clean_ms": clean_ms,
        "came_clean": clean.get("clean", "1") == "1",
        "p50_us": percentiles.get("50.000000", 0) / 1e3,
        "p99_us": percentiles.get("99.000000", 0) / 1e3,
        "io_bytes": side["io_bytes"],
    }
    disks = disk_io(path[: -len(".json")] + ".disks")
    if disks:
        result["disks"] = disks
    # fio's own thread submits every I/O, the drivers' submission paths running in it
    submitter = (job["usr_cpu"] + job["sys_cpu"]) / 100
    result["submitter_busy"] = submitter
    result["submitter_us_per_io"] = submitter * side["runtime"] * 1e3 / side["total_ios"]
    cpu = cpu_times(path[: -len(".json")] + ".cpu")
    if cpu and cpu[2]:
        busy, kernel, every_cpu = cpu
        result["cpu_us_per_io"] = busy * 1e3 / side["total_ios"]
        result["kernel_us_per_io"] = kernel * 1e3 / side["total_ios"]
        result["cpu_busy"] = busy / every_cpu
    return result


def collect_jobs(results_dir):
    """{job: {config: {round: result}}}, and the jobs that failed."""
    jobs, failed = {}, []
    for path in sorted(glob.glob(os.path.join(results_dir, "fio", "*.json"))):
        parts = os.path.basename(path)[: -len(".json")].rsplit(".", 2)
        if len(parts) != 3:
            continue  # the memory phase's writes, which are not rows
        name, config, rep = parts
        try:
            result = fio_round(path)
        except (ValueError, KeyError, IndexError, json.JSONDecodeError):
            failed.append(os.path.basename(path))
            continue
        jobs.setdefault(name, {}).setdefault(config, {})[rep] = result
    return jobs, failed


def freeze_window(path):
    """From a trace of the kprobes on the file system's freeze and thaw (freeze_super and
    thaw_super, fs_bdev_freeze and fs_bdev_thaw, which may nest): the whole frozen window (the
    freeze's first entry to the thaw's last return), the file system's own freeze (to the
    freeze's last return) and what was done while frozen (from there to the thaw's first
    entry), in ms; None without a complete window."""
    events = []
    if os.path.exists(path):
        for line in open(path, errors="replace"):
            m = re.search(r"\s(\d+\.\d+): (?:bdev_)?(freeze|thaw)_(in|out):", line)
            if m:
                events.append((float(m.group(1)) * 1e3, m.group(2), m.group(3)))
    thaw_in = next((t for t, what, edge in events if what == "thaw" and edge == "in"), None)
    if thaw_in is None:
        return None
    freeze_in = next((t for t, what, edge in events if what == "freeze" and edge == "in"), None)
    freeze_out = max((t for t, what, edge in events if what == "freeze" and edge == "out" and t <= thaw_in), default=None)
    thaw_out = max((t for t, what, edge in events if what == "thaw" and edge == "out"), default=None)
    if None in (freeze_in, freeze_out, thaw_out):
        return None
    return {"frozen_ms": thaw_out - freeze_in, "fs_freeze_ms": freeze_out - freeze_in, "held_ms": thaw_in - freeze_out}


def collect_times(results_dir, reps):
    """Per configuration and round: start and stop (ms, wall time) and the frozen window."""
    t = os.path.join(results_dir, "times")
    times = {c: {} for c in CONFIGS}
    for rep in range(1, reps + 1):
        r = str(rep)
        window = freeze_window(os.path.join(t, f"none-trace-{rep}.txt"))
        if window:
            times["none"][r] = window
        zsv = key_values(os.path.join(t, f"zsv-session-{rep}.txt"))
        if "start_ms" in zsv:
            # the start command returns with the session serving: the start and lending the thread
            times["zsv"][r] = {"start_ms": float(zsv["start_ms"]) + float(zsv["lend_ms"]),
                               "lend_ms": float(zsv["lend_ms"]),
                               "driver_frozen_ms": float(zsv["frozen_ms"]),
                               "stop_ms": float(zsv["stop_ms"]),
                               **(freeze_window(os.path.join(t, f"zsv-trace-{rep}.txt")) or {})}
        for c in SNAPSHOTS[1:]:
            start = key_values(os.path.join(t, f"{c}-start-{rep}.txt"))
            stop = key_values(os.path.join(t, f"{c}-stop-{rep}.txt"))
            if start.get("status") == "0" and stop.get("status") == "0":
                times[c][r] = {"start_ms": float(start["elapsed_ms"]), "stop_ms": float(stop["elapsed_ms"]),
                               **(freeze_window(os.path.join(t, f"{c}-trace-{rep}.txt")) or {})}
    dmsetup = key_values(os.path.join(t, "dmsetup-process.txt"))
    return times, float(dmsetup["elapsed_ms"]) if "elapsed_ms" in dmsetup else None


def meminfo(path):
    m = {}
    for line in open(path):
        name, value = line.split()[:2]
        m[name.rstrip(":")] = int(value)
    return m


def kernel_kib(path):
    """Kernel memory outside the page cache and user pages, as zsv_bench kernel-memory counts
    it: single pages included, but so is the noise of the per-CPU free lists."""
    m = meminfo(path)
    return m["MemTotal"] - m["MemFree"] - m["Buffers"] - m["Cached"] - m["SwapCached"] - m["AnonPages"]


def per_cpu_free_kib(path):
    """KiB of free pages on the per-CPU lists (the "count:" of every zone's pagesets), which
    MemFree leaves out; 0 where the guest did not read /proc/zoneinfo."""
    zoneinfo = path[: -len(".meminfo")] + ".zoneinfo"
    if not os.path.exists(zoneinfo):
        return 0
    return 4 * sum(int(line.split()[1]) for line in open(zoneinfo) if line.split()[:1] == ["count:"])


def pages_kib(path):
    """kernel_kib without the per-CPU free lists: single pages a driver holds count, and the
    lists, which move by MiBs as CPUs take and return pages, do not."""
    return kernel_kib(path) - per_cpu_free_kib(path)


def unreclaimable_kib(path):
    """The kernel memory that no reclaim can take back, as its counters account for it: the
    slabs that are not reclaimable and vmalloc areas. Steadier still than accounted_kib, which
    the inode and dentry caches of the guest's own processes move by a MiB (single pages are
    not in it either)."""
    m = meminfo(path)
    return m["SUnreclaim"] + m["VmallocUsed"]


def accounted_kib(path):
    """The kernel memory its counters account for: slabs, vmalloc areas, stacks, page tables,
    per-CPU areas. Steadier than kernel_kib; single pages a driver allocates are not in it."""
    m = meminfo(path)
    return m["Slab"] + m["VmallocUsed"] + m["KernelStack"] + m["PageTables"] + m["Percpu"]


def slab_kib(path, names):
    """KiB of the slabs of the named caches."""
    total = 0
    for line in open(path):
        fields = line.split()
        if fields and fields[0] in names:
            total += int(fields[fields.index("slabdata") + 2]) * int(fields[5]) * 4
    return total


def copied_bytes(d, config):
    """Bytes the snapshot holds after the memory phase's writes, as its own tool reports it."""
    after = open(os.path.join(d, f"{config}.after.copied")).read().split()
    if config == "zsv":
        return int(after[0]) * int(after[1])  # the backing file's allocated blocks
    if config.startswith("snap"):
        used, _ = after[3].split("/")  # "<used>/<total> <metadata>" sectors
        return (int(used) - int(after[4])) * 512
    before = open(os.path.join(d, f"{config}.before.copied")).read().split()
    return (int(after[5].split("/")[0]) - int(before[5].split("/")[0])) * 64 * 1024  # pool blocks


def collect_memory(results_dir, written_mib, tracking_mib):
    memory = {}
    d = os.path.join(results_dir, "memory")
    # tracking: zsvdriver's change tracking alone, its "before" once a session started it
    for c in CONFIGS + TRACKING:
        try:
            sample = key_values(os.path.join(d, f"{c}.kernel"))
            before = os.path.join(d, f"{c}.before.meminfo")
            # what the snapshot held is what its release gave back, measured close together;
            # dm-thin's metadata cache belongs to the pool, which outlives the snapshot
            released = os.path.join(d, f"{c}.released.meminfo")
            if not os.path.exists(released) or c == "thin":
                released = before
            # the writes' share: after them less the snapshot just made (the plain disk: before)
            started = os.path.join(d, f"{c}.started.meminfo")
            if not os.path.exists(started):
                started = before
            after = accounted_kib(os.path.join(d, f"{c}.after.meminfo"))
            held, fixed = after - accounted_kib(released), accounted_kib(started) - accounted_kib(released)
            entry = {
                "written_MiB": tracking_mib if c in TRACKING else written_mib,
                # what the writes changed, slabs of the guest's own inodes and dentries aside
                "unreclaimable_KiB": unreclaimable_kib(os.path.join(d, f"{c}.after.meminfo")) - unreclaimable_kib(started),
                "pages_KiB": pages_kib(os.path.join(d, f"{c}.after.meminfo")) - pages_kib(started),
                "copied_MiB": copied_bytes(d, c) / 2**20 if c in SNAPSHOTS else 0,
                "peak_KiB": int(sample["kernel_peak_kib"]) - kernel_kib(before),
                **({"peak_less_per_cpu_free_KiB": int(sample["kernel_less_per_cpu_free_peak_kib"]) - pages_kib(before)}
                   if "kernel_less_per_cpu_free_peak_kib" in sample else {}),
                "held_KiB": held,
                "fixed_KiB": fixed,
                "grown_KiB": held - fixed,
                "dirty_peak_KiB": int(sample["dirty_peak_kib"]),
                "slabs": [{"holds": what, "caches": names,
                           "KiB": slab_kib(os.path.join(d, f"{c}.after.slabinfo"), names)
                           - slab_kib(os.path.join(d, f"{c}.before.slabinfo"), names)}
                          for what, names in CACHES.get(c, [])],
            }
        except (OSError, IndexError, ValueError, KeyError):
            continue
        memory[c] = entry
    return memory


def collect_backup(results_dir):
    """MB/s of each round of `zsvctl backup` and of dd, and what a failed round said."""
    d = os.path.join(results_dir, "backup")
    if not os.path.exists(os.path.join(d, "device-bytes")):
        return None
    size = int(open(os.path.join(d, "device-bytes")).read())
    rounds, failures = {"backup": [], "dd": []}, []
    for path in sorted(glob.glob(os.path.join(d, "*-*.txt"))):
        v = key_values(path)
        if v.get("status") == "0":
            rounds[os.path.basename(path).split("-")[0]].append(size / 1e6 / (float(v["elapsed_ms"]) / 1e3))
        else:
            said = [l.rstrip() for l in open(path, errors="replace") if not l.startswith("zsv_bench:")]
            failures.append({"round": os.path.basename(path), "output": said[:5]})
    return {"device_MiB": size / 2**20, "MB/s": rounds, "failures": failures}


def collect(args):
    meta = {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "kernel": open(os.path.join(args.results, "kernel")).read().strip(),
        "cpu": args.cpu, "host_cpus": args.host_cpus, "load": args.load, "accel": args.accel,
        "qemu": args.qemu, "minutes": args.minutes, "reps": args.reps, "quick": bool(args.quick),
        "scale": args.scale, "memory_MiB": 32 * args.scale, "tracking_MiB": 256 * args.scale,
        "console_complaints": [l.rstrip() for l in open(args.complaints, errors="replace")][:20]
        if args.complaints and os.path.exists(args.complaints) else [],
    }
    jobs, failed = collect_jobs(args.results)
    times, dmsetup_ms = collect_times(args.results, args.reps)
    out = {"meta": meta, "jobs": jobs, "failed_jobs": failed, "times": times, "dmsetup_process_ms": dmsetup_ms,
           "memory": collect_memory(args.results, meta["memory_MiB"], meta["tracking_MiB"]), "backup": collect_backup(args.results)}
    json.dump(out, open(args.json, "w"), indent=1, sort_keys=True)


# ---- publish ---------------------------------------------------------------------------

def fmt(x, digits=2):
    if x is None:
        return "–"
    if abs(x) >= 100:
        return f"{x:.0f}"
    return f"{x:.{digits}f}"


class Ratio:
    """A ratio of two configurations' rates, round by round (the rounds of one run pair up):
    its median and the range of the rounds."""

    def __init__(self, rounds):
        self.rounds = rounds
        self.median = statistics.median(rounds) if rounds else None
        self.low = min(rounds) if rounds else None
        self.high = max(rounds) if rounds else None

    def overlaps(self, goal):
        return self.low is not None and self.low <= goal <= self.high

    def cell(self):
        if self.median is None:
            return "–"
        if len(self.rounds) == 1:
            return fmt(self.median)
        return f"{fmt(self.median)} ({fmt(self.low)}–{fmt(self.high)})"


class Results:
    def __init__(self, data):
        self.data = data
        self.jobs = data["jobs"]

    def rounds(self, job, config):
        return self.jobs.get(job, {}).get(config, {})

    def value(self, job, config, key=None):
        """The median of the rounds that measured key (older results lack some measures)."""
        key = key or UNIT[job]
        values = [x[key] for x in self.rounds(job, config).values() if key in x]
        return statistics.median(values) if values else None

    def spread(self, job, config):
        """(max − min) / median of the rounds, in percent."""
        values = [x[UNIT[job]] for x in self.rounds(job, config).values()]
        m = statistics.median(values) if values else 0
        return 100.0 * (max(values) - min(values)) / m if m else None

    def ratio(self, job, config, other_job, other):
        a, b = self.rounds(job, config), self.rounds(other_job, other)
        return Ratio([a[r][UNIT[job]] / b[r][UNIT[other_job]] for r in sorted(a) if r in b and b[r][UNIT[other_job]]])

    def device_io(self, job, config, role=None):
        """The I/O that reached the configuration's disks (role: that disk alone) per MiB fio
        moved, median of the rounds: MiB read and written, read and write requests; None where
        the rounds hold no readings of the disks."""
        per_round = []
        for x in self.rounds(job, config).values():
            disks = [v for r, v in x.get("disks", {}).items() if role in (None, r)]
            if disks:
                mib = x["io_bytes"] / 2**20
                per_round.append({"read_MiB": sum(d["read_sectors"] for d in disks) / 2048 / mib,
                                  "write_MiB": sum(d["write_sectors"] for d in disks) / 2048 / mib,
                                  "reads": sum(d["reads"] for d in disks) / mib,
                                  "writes": sum(d["writes"] for d in disks) / mib})
        return {k: statistics.median(r[k] for r in per_round) for k in per_round[0]} if per_round else None

    def time(self, config, key):
        values = [t[key] for t in self.data["times"].get(config, {}).values() if key in t]
        return statistics.median(values) if values else None

    def time_ratio(self, config, key):
        return Ratio([t[key] for t in self.data["times"].get(config, {}).values() if key in t])


def per_gib(memory, key=None):
    """MiB the writes made the snapshot hold (key: of that measure), per GiB written; None
    where results of an older run lack the measure."""
    if key and key not in memory:
        return None
    # results of a run that did not read the snapshot's start count all it held
    kib = memory[key] if key else memory.get("grown_KiB", memory["held_KiB"])
    return kib / 1024 / (memory["written_MiB"] / 1024)


def tracking_per_gib(res):
    """Change tracking's kernel memory per GiB of writes without a fetch, the plain disk's
    change under the same writes subtracted: one value, or none when not measured."""
    m, floor = (res.data["memory"].get(c) for c in TRACKING)
    if not m or not floor or "unreclaimable_KiB" not in m:
        return []
    return [per_gib(m, "unreclaimable_KiB") - per_gib(floor, "unreclaimable_KiB")]


def times_as_much(a, b):
    return f"{fmt(a / b)}×" if b else "–"


def copy_limit(res, job, other_job, other):
    """Where the figures show zsvdriver copying the old data that the other does not: the copy
    before the write, said as the limit of this design; else None."""
    z, store, o = res.device_io(job, "zsv"), res.device_io(job, "zsv", "store"), res.device_io(other_job, other)
    if not (z and store and o) or z["read_MiB"] < 0.5 or store["write_MiB"] < 0.5 or o["read_MiB"] >= z["read_MiB"] / 2:
        return None
    how = {"thin": "dm-thin writes a shared block's new data to a new place and copies nothing where a write covers "
                   "its whole block",
           "none": "the plain disk copies nothing"}[other]
    return (f"zsvdriver reads the old data of every block it writes first and writes it to its store before the origin write "
            f"({fmt(z['read_MiB'])} MiB read and {fmt(store['write_MiB'])} MiB written to the store per MiB), while "
            f"{how} ({fmt(o['read_MiB'])} MiB read): the copy before the write is the limit of this design")


def layout_limit(res, job, other_job, other):
    """Where the store took many more read requests than the plain disk's reads of the same
    place: the copies' order in the backing file, said as the limit of this design; else None."""
    store, o = res.device_io(job, "zsv", "store"), res.device_io(other_job, other)
    if not (store and o) or store["reads"] <= 1.5 * o["reads"]:
        return None
    return (f"zsvdriver's copied chunks lie in its backing file in the order of their first writes, so a region "
            f"copied by random writes took {fmt(store['reads'], 1)} store read requests per 1 MiB read against "
            f"{fmt(o['reads'], 1)} of the plain disk's reads of the same place: the store's layout is the limit of "
            "this design")


# the limits of the design that a job's figures can show
LIMITS = {**{job: copy_limit for job in ("first-write-qd1", "first-write-qd32", "first-write-sparse-qd1",
                                         "first-write-sparse-qd32", "seq-write")},
          "seq-read-snapshot-copied": layout_limit}


def compared_cause(res, job, other_job, other):
    """What zsvdriver did more or less than the other configuration in a job, from this run's
    figures: the I/O on its disks per MiB fio moved and the CPU per I/O, each against the
    other's, and the limit of this design where the figures show one."""
    name = "the origin's" if other == "zsv" else f"{SHORT[other]}'s"
    said = []
    z, o = res.device_io(job, "zsv"), res.device_io(other_job, other)
    if z and o:
        moved = [x["read_MiB"] + x["write_MiB"] for x in (z, o)]
        requests = [x["reads"] + x["writes"] for x in (z, o)]
        said.append(f"per MiB fio moved, zsvdriver's disks read {fmt(z['read_MiB'])} and wrote {fmt(z['write_MiB'])} "
                    f"MiB in {fmt(requests[0], 1)} requests, {name} {fmt(o['read_MiB'])} and {fmt(o['write_MiB'])} MiB "
                    f"in {fmt(requests[1], 1)} ({times_as_much(*moved)} the data, {times_as_much(*requests)} the "
                    "requests)")
    cpu = [res.value(j, c, k) for k in ("cpu_us_per_io", "submitter_us_per_io")
           for j, c in ((job, "zsv"), (other_job, other))]
    if None not in cpu:
        said.append(f"each I/O cost the guest {fmt(cpu[0], 0)} µs of CPU against {fmt(cpu[1], 0)} µs "
                    f"({times_as_much(cpu[0], cpu[1])}), fio's submitting thread {fmt(cpu[2], 0)} µs against "
                    f"{fmt(cpu[3], 0)} µs ({times_as_much(cpu[2], cpu[3])})")
    limit = LIMITS.get(job, lambda *_: None)(res, job, other_job, other)
    if limit:
        said.append(limit)
    return "; ".join(said) or "not measured in this run"


def goals(res):
    """The goals zsvdriver is held to: (what, the measure as a Ratio, the goal, higher is
    better, what says the measured cause where it is missed). Every measure's rounds are kept,
    so that a goal inside the rounds' range is reported as not told apart."""
    out = []

    def ratio_goal(what, job, other_job, other, goal):
        out.append((what, res.ratio(job, "zsv", other_job, other), goal, True,
                    lambda: compared_cause(res, job, other_job, other)))

    for qd in ("qd1", "qd32"):
        job = f"first-write-{qd}"
        ratio_goal(f"dense first 4 KiB random writes, {qd}, × dm-thin", job, job, "thin", 1.2)
        ratio_goal(f"dense first 4 KiB random writes, {qd}, × the plain disk", job, job, "none", 0.75)
    for qd in ("qd1", "qd32"):
        job = f"first-write-sparse-{qd}"
        ratio_goal(f"sparse first 4 KiB writes, {qd}, × dm-thin", job, job, "thin", 1.0)
    ratio_goal("sequential writes over never-copied data × dm-thin", "seq-write", "seq-write", "thin", 1.2)
    ratio_goal("sequential snapshot reads of a region copied by random writes, cold, × the plain disk",
               "seq-read-snapshot-copied", "seq-read-origin-copied", "none", 0.8)
    ratio_goal("sequential snapshot reads of an untouched region × the origin",
               "seq-read-snapshot-untouched", "seq-read-origin-untouched", "zsv", 0.95)
    for job, what in (("rewrite-qd1", "rewrites, qd1"), ("rewrite-qd32", "rewrites, qd32"),
                      ("origin-read-qd1", "origin reads, qd1"), ("origin-read-qd32", "origin reads, qd32")):
        ratio_goal(f"{what}, × the plain disk", job, job, "none", 0.95)
    memory = res.data["memory"]
    out.append(("change tracking's kernel memory, random 4 KiB writes, no session, no fetch, MiB per GiB written "
                "(unreclaimable slabs and vmalloc areas, less the plain disk's change)", Ratio(tracking_per_gib(res)), 0.5,
                False, lambda: f"the unreclaimable memory changed by {memory['tracking']['unreclaimable_KiB']} KiB over "
                               f"{memory['tracking']['written_MiB']} MiB written under change tracking alone, by "
                               f"{memory['tracking-floor']['unreclaimable_KiB']} KiB under the plain disk's same writes"))
    starts = [t["start_ms"] - t["fs_freeze_ms"] for t in res.data["times"]["zsv"].values() if "fs_freeze_ms" in t]
    out.append(("start beyond the file system's own freeze, ms", Ratio(starts), 50, False,
                lambda: f"of the start, lending the thread took {fmt(res.time('zsv', 'lend_ms'), 1)} ms and the rest "
                        f"beyond the freeze {fmt(Ratio(starts).median - res.time('zsv', 'lend_ms'), 1)} ms"))
    out.append(("the driver's share of the frozen window (frozen, not freezing or thawing), ms",
                res.time_ratio("zsv", "held_ms"), 1, False,
                lambda: f"held frozen {fmt(res.time('zsv', 'held_ms'))} ms against {fmt(res.time('none', 'held_ms'))} "
                        "ms between a bare freeze and thaw of the plain disk's ext4"))
    return out


def verdict(measure, goal, higher):
    if measure.median is None:
        return "not measured"
    if len(measure.rounds) > 1 and measure.overlaps(goal):
        return "not told apart (rounds on both sides)"
    met = measure.median >= goal if higher else measure.median <= goal
    return "yes" if met else "no"


def goals_table(res):
    lines = ["| goal | measured: median (rounds' range) | goal | met |", "|---|---|---|---|"]
    for what, measure, goal, higher, _ in goals(res):
        lines.append(f"| {what} | {measure.cell()} | {'≥' if higher else '≤'} {fmt(goal)} | {verdict(measure, goal, higher)} |")
    return lines


def ratio_table(res):
    """zsvdriver's rate against every other configuration's, job by job."""
    others = [c for c in CONFIGS if c != "zsv"]
    lines = ["| job | " + " | ".join(f"× {SHORT[c]}" for c in others) + " |",
             "|---|" + "---|" * len(others)]
    for job, _, _ in JOBS:
        if not res.rounds(job, "zsv"):
            continue
        # a snapshot's reads stand against the plain disk's reads of the same place
        cells = []
        for c in others:
            other_job = job.replace("snapshot", "origin") if c == "none" else job
            cells.append(res.ratio(job, "zsv", other_job, c).cell())
        lines.append(f"| {job} | " + " | ".join(cells) + " |")
    return lines


def rate_table(res):
    lines = ["| job | unit | " + " | ".join(SHORT[c] for c in CONFIGS) + " |",
             "|---|---|" + "---|" * len(CONFIGS)]
    for job, _, unit in JOBS:
        cells = []
        for c in CONFIGS:
            v, s = res.value(job, c), res.spread(job, c)
            cells.append("–" if v is None else f"{fmt(v, 1)} ±{fmt(s / 2, 0)}%" if s else fmt(v, 1))
        lines.append(f"| {job} | {'IOPS' if unit == 'iops' else 'MB/s'} | " + " | ".join(cells) + " |")
    return lines


def latency_table(res):
    lines = ["| job | " + " | ".join(SHORT[c] for c in CONFIGS) + " |", "|---|" + "---|" * len(CONFIGS)]
    for job, _, _ in JOBS:
        cells = []
        for c in CONFIGS:
            p50, p99 = res.value(job, c, "p50_us"), res.value(job, c, "p99_us")
            cells.append("–" if p50 is None else f"{fmt(p50, 0)} / {fmt(p99, 0)}")
        lines.append(f"| {job} | " + " | ".join(cells) + " |")
    return lines


def cpu_table(res):
    """Per I/O: the guest's CPU time (every process and the kernel, over the job's I/O; how busy
    the vCPUs were), and fio's submitting thread's (how busy it was)."""
    lines = ["| job | " + " | ".join(SHORT[c] for c in CONFIGS) + " |", "|---|" + "---|" * len(CONFIGS)]
    for job, _, _ in JOBS:
        cells = []
        for c in CONFIGS:
            per_io, busy, submitter, submitter_busy = (
                res.value(job, c, k) for k in ("cpu_us_per_io", "cpu_busy", "submitter_us_per_io", "submitter_busy"))
            cells.append("–" if per_io is None or submitter is None else
                         f"{fmt(per_io, 0)} ({fmt(100 * busy, 0)} %) / {fmt(submitter, 0)} ({fmt(100 * submitter_busy, 0)} %)")
        lines.append(f"| {job} | " + " | ".join(cells) + " |")
    return lines


def device_io_table(res):
    """The I/O that reached each configuration's disks per MiB fio moved, job by job."""
    if not any("disks" in x for job in res.jobs.values() for rounds in job.values() for x in rounds.values()):
        return ["Not measured: this run's results hold no readings of the disks."]
    lines = ["| job | " + " | ".join(SHORT[c] for c in CONFIGS) + " |", "|---|" + "---|" * len(CONFIGS)]
    for job, _, _ in JOBS:
        cells = []
        for c in CONFIGS:
            io = res.device_io(job, c)
            cells.append("–" if io is None else f"{fmt(io['read_MiB'])} / {fmt(io['write_MiB'])} MiB, "
                                                f"{fmt(io['reads'], 1)} / {fmt(io['writes'], 1)}")
        lines.append(f"| {job} | " + " | ".join(cells) + " |")
    return lines


def writeback_table(res):
    """The share of each write job's time spent after fio's end until the page cache was clean and the disks idle."""
    writes = [j for j, _, _ in JOBS if "write" in j]
    lines = ["| job | " + " | ".join(SHORT[c] for c in CONFIGS) + " |", "|---|" + "---|" * len(CONFIGS)]
    for job in writes:
        cells = []
        for c in CONFIGS:
            r = res.rounds(job, c)
            if not r:
                cells.append("–")
                continue
            share = statistics.median(x["clean_ms"] / (x["fio_ms"] + x["clean_ms"]) for x in r.values())
            cells.append(f"{fmt(100 * share, 0)}%")
        lines.append(f"| {job} | " + " | ".join(cells) + " |")
    return lines


def times_table(res):
    lines = ["| configuration | start | frozen window | of it: the file system's freeze | of it: held frozen | stop |",
             "|---|---|---|---|---|---|"]
    for c in CONFIGS:
        cells = [fmt(res.time(c, k), 1) for k in ("start_ms", "frozen_ms", "fs_freeze_ms", "held_ms", "stop_ms")]
        lines.append(f"| {LABELS[c]} | " + " | ".join(cells) + " |")
    return lines


def memory_table(res):
    lines = ["| configuration | written MiB | copied MiB | kernel memory at the peak, less the per-CPU free lists, KiB | "
             "held after, KiB | of it from the start, KiB | added by the writes, MiB per GiB written | of it unreclaimable, KiB | all but the page cache and per-CPU free "
             "lists, added, KiB | dirty page cache at the peak, KiB | "
             "own slab caches after, KiB |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    for c in CONFIGS + TRACKING:
        m = res.data["memory"].get(c)
        if not m:
            lines.append(f"| {LABELS[c]} |" + " – |" * 10)
            continue
        slabs = "; ".join(f"{s['holds']} {s['KiB']}" for s in m["slabs"]) or "–"
        lines.append(f"| {LABELS[c]} | {m['written_MiB']} | {fmt(m['copied_MiB'], 1)} | "
                     f"{m.get('peak_less_per_cpu_free_KiB', '–')} | {m['held_KiB']} | "
                     f"{m.get('fixed_KiB', '–')} | {fmt(per_gib(m))} | {m.get('unreclaimable_KiB', '–')} | {m.get('pages_KiB', '–')} | "
                     f"{m['dirty_peak_KiB']} | {slabs} |")
    return lines


def session_memory_table(res):
    """What a snapshot's session holds for first writes, per GiB written, in every store."""
    snapshots = [c for c in SNAPSHOTS if c in res.data["memory"]]
    if not snapshots:
        return ["Not measured: the guest ran no memory phase."]
    lines = ["| kernel memory of a snapshot during first writes, MiB per GiB written | "
             + " | ".join(SHORT[c] for c in snapshots) + " |", "|---|" + "---|" * len(snapshots)]
    for what, key in (("at the peak (all but the page cache and the per-CPU free lists: maps, bitmaps, copies in "
                       "flight, metadata caches)", "peak_less_per_cpu_free_KiB"),
                      ("added by the writes and held after them", None)):
        lines.append(f"| {what} | " + " | ".join(fmt(per_gib(res.data["memory"][c], key)) for c in snapshots) + " |")
    return lines


def backup_lines(res):
    b = res.data.get("backup")
    if not b:
        return ["Not measured: the guest ran no backups."]
    med = {k: statistics.median(v) if v else None for k, v in b["MB/s"].items()}
    out = [f"zsvdriver's whole origin disk ({fmt(b['device_MiB'], 0)} MiB) onto an ext4 of its own disk: "
           "`zsvctl backup` of the mounted volume while a writer makes 100 random 4 KiB writes a second on it, "
           "against `dd bs=1M conv=fsync` of the device with its file system frozen for the whole copy.", "",
           "| copy | MB/s (median) | rounds |", "|---|---|---|",
           f"| zsvctl backup, live | {fmt(med['backup'], 1)} | {len(b['MB/s']['backup'])} |",
           f"| dd, frozen | {fmt(med['dd'], 1)} | {len(b['MB/s']['dd'])} |"]
    for f in b["failures"]:
        out += ["", f"Round `{f['round']}` failed: " + " / ".join(f"`{l}`" for l in f["output"] if l)]
    return out


def said(measure, goal, higher):
    """A measure in words, with its rounds' range, and whether it meets its goal."""
    v = verdict(measure, goal, higher)
    text = measure.cell()
    if v == "not measured":
        return v
    if v.startswith("not told"):
        return f"{text}, its rounds on both sides of {fmt(goal)}: not told apart from it"
    return f"{text}: {'meets' if v == 'yes' else 'misses'} {'≥' if higher else '≤'} {fmt(goal)}"


def analysis(res):
    d = res.data
    w = []
    g = {what: (m, goal, higher, why) for what, m, goal, higher, why in goals(res)}

    def goal_said(prefix):
        return "; ".join(f"{what}: {said(*g[what][:3])}" for what in g if what.startswith(prefix))

    def causes(prefix):
        """For each goal not met (or not told apart), what this run measured as its cause."""
        said = ""
        for what, (m, goal, higher, why) in g.items():
            v = verdict(m, goal, higher)
            if what.startswith(prefix) and v not in ("yes", "not measured"):
                said += f" Measured cause, {what} ({'missed' if v == 'no' else 'not told apart'}): {why()}."
        return said

    none_spreads = [s for s in (res.spread(j, "none") for j, _, _ in JOBS) if s is not None]
    w.append("## What the numbers say")
    w.append("")
    w.append(f"**Noise.** The guest runs under {d['meta']['accel']} on a host shared with other work (load average "
             f"{d['meta']['load']} at the start / end of the run, {d['meta']['host_cpus']} CPUs). The plain disk's "
             f"rounds of one job differ by up to {fmt(max(none_spreads, default=0), 0)} % (median "
             f"{fmt(statistics.median(none_spreads) if none_spreads else None, 0)} %). Only ratios within this run are "
             "published, each with the range of its rounds (every round pairs the configurations in the same spell of "
             "the host); where that range holds the goal, the goal is reported as not told apart.")
    w.append("")
    clean = [x["clean_ms"] / (x["fio_ms"] + x["clean_ms"]) for j in ("first-write-qd1", "first-write-qd32", "seq-write")
             for x in res.rounds(j, "zsv").values()]
    dirty = d["memory"].get("zsv", {}).get("dirty_peak_KiB")
    through_cache = dirty is not None and dirty > 1024
    w.append("**Writeback counted.** Every job's clock runs on after fio's end until the page cache is clean and the "
             "configuration's own disks are idle (`zsv_bench clean`: written back until, twice in a row 5 ms apart, "
             "nothing is dirty and the disks have nothing in flight and completed nothing since), for every "
             "configuration alike: a store's queued writes are part of the job that caused them. "
             f"zsvdriver's copies {'went' if through_cache else 'did not go'} through the page cache: its dirty page "
             f"cache peaked at {dirty if dirty is not None else '–'} KiB during the {d['meta']['memory_MiB']} MiB of the "
             "memory phase, and the writeback after its first-write jobs took a median "
             f"{fmt(100 * statistics.median(clean) if clean else None, 0)} % of their time (the table of writeback "
             "shares). dm-snapshot commits its copies before the origin write completes; the transient store (N) is "
             "the like-for-like case for a backing file that no reboot keeps.")
    w.append("")
    def latency(job, config):
        p50 = res.value(job, config, "p50_us")
        return f"{fmt(p50, 0)} µs" if p50 is not None else "–"

    def writeback(job, config):
        r = res.rounds(job, config)
        if not r:
            return "–"
        return f"{fmt(100 * statistics.median(x['clean_ms'] / (x['fio_ms'] + x['clean_ms']) for x in r.values()), 0)} %"

    def measured(job):
        """What a job cost zsvdriver against the plain disk and dm-thin, as measured."""
        return (f"`{job}`: completion latency p50 {latency(job, 'zsv')} (plain disk {latency(job, 'none')}, "
                f"dm-thin {latency(job, 'thin')}, transient dm-snapshot {latency(job, 'snapN')}); writeback after "
                f"the job {writeback(job, 'zsv')} of its time (plain disk {writeback(job, 'none')})")

    def cpu(job, config, what):
        per_io, busy = res.value(job, config, f"{what}_us_per_io"), res.value(job, config, f"{what}_busy")
        return "–" if per_io is None else f"{fmt(per_io, 0)} µs ({fmt(100 * busy, 0)} % busy)"

    def cpu_said(job):
        """What an I/O cost the guest and fio's submitting thread under zsvdriver, dm-thin and the
        plain disk, and which of them bound the rates."""
        if any(res.value(job, c, k) is None for c in ("zsv", "thin") for k in ("cpu_busy", "submitter_busy")):
            return f"`{job}`: not measured"
        said = "; ".join(f"{SHORT[c]} {cpu(job, c, 'cpu')} / {cpu(job, c, 'submitter')}" for c in ("zsv", "thin", "none"))
        submitters = [res.value(job, c, "submitter_busy") for c in ("zsv", "thin")]
        guests = [res.value(job, c, "cpu_busy") for c in ("zsv", "thin")]
        if min(submitters) >= CPU_BOUND:
            z, t = (res.value(job, c, "submitter_us_per_io") for c in ("zsv", "thin"))
            said += (". fio's thread was busy throughout under both: the rates stand as the inverse of what a write "
                     f"costs in the submitting thread (dm-thin's over zsvdriver's: {fmt(t / z)})")
        elif guests[0] >= CPU_BOUND:
            z, t = (res.value(job, c, "cpu_us_per_io") for c in ("zsv", "thin"))
            said += (f". zsvdriver kept both vCPUs busy: its rate is bound by the guest's CPU per I/O, {fmt(z, 0)} µs "
                     f"against dm-thin's {fmt(t, 0)} µs")
        elif max(submitters) < CPU_BOUND and max(guests) < CPU_BOUND:
            said += ". Neither fio's thread nor the vCPUs were kept busy: CPU did not bound these rates"
        return f"`{job}`: {said}"

    first_writes = ("first-write-qd1", "first-write-qd32", "first-write-sparse-qd1", "first-write-sparse-qd32")
    w.append(f"**First writes.** {goal_said('dense first')}. {goal_said('sparse first')}.{causes('dense first')}"
             f"{causes('sparse first')} Measured: "
             + "; ".join(measured(j) for j in first_writes) + ". CPU per write, the guest's / fio's submitting "
             "thread's (the table of CPU): " + ". ".join(cpu_said(j) for j in first_writes) + ".")
    w.append("")
    w.append(f"**Sequential writes.** {goal_said('sequential writes')}.{causes('sequential writes')} Measured: "
             f"{measured('seq-write')}; "
             f"CPU per 1 MiB write, the guest's / fio's submitting thread's: {cpu_said('seq-write')}.")
    w.append("")
    w.append(f"**Snapshot reads** (every cache dropped first, the backing file's too). {goal_said('sequential snapshot')}."
             f"{causes('sequential snapshot')} Measured: p50 of a 1 MiB read of copied data "
             f"{latency('seq-read-snapshot-copied', 'zsv')} against "
             f"{latency('seq-read-origin-copied', 'none')} on the plain disk and "
             f"{latency('seq-read-snapshot-copied', 'thin')} on dm-thin's snapshot; of untouched data "
             f"{latency('seq-read-snapshot-untouched', 'zsv')} against {latency('seq-read-origin-untouched', 'zsv')} "
             "on the origin.")
    w.append("")
    w.append(f"**During a session.** {goal_said('rewrites')}; {goal_said('origin reads')}.{causes('rewrites')}"
             f"{causes('origin reads')} Measured: "
             + "; ".join(f"`{j}` p50 {latency(j, 'zsv')} (plain disk {latency(j, 'none')})"
                         for j in ("rewrite-qd1", "rewrite-qd32", "origin-read-qd1", "origin-read-qd32")) + ".")
    w.append("")
    m = d["memory"].get("zsv")
    if m:
        slabs = "; ".join(f"{x['holds']} {x['KiB']} KiB" for x in m["slabs"])
        w.append(f"**Memory.** {goal_said('change tracking')}.{causes('change tracking')} A snapshot session's memory, "
                 "next to the others' stores, is the table of the memory section. Held: what the kernel's counters account for (slabs, "
                 "vmalloc areas: extent maps, change tracking, session structures), held by the "
                 f"session after {m['written_MiB']} MiB of random 4 KiB writes without a fetch, as its release gave it back "
                 f"({m['held_KiB']} KiB, {m.get('fixed_KiB', '–')} KiB of it held from the start; in its own slab caches: {slabs}); "
                 f"its peak during the writes, all kernel memory outside the page cache and the per-CPU free lists "
                 f"(copies in flight and single pages such as bitmaps included), was "
                 f"{m.get('peak_less_per_cpu_free_KiB', '–')} KiB over the start. Change tracking alone "
                 f"(random writes over the data file, no session copying) changed the unreclaimable memory by "
                 f"{d['memory'].get('tracking', {}).get('unreclaimable_KiB', '–')} KiB, the plain disk's same writes by "
                 f"{d['memory'].get('tracking-floor', {}).get('unreclaimable_KiB', '–')} KiB. "
                 "The plain disk's row, the "
                 f"same writes without a snapshot, is this measure's noise ({d['memory'].get('none', {}).get('held_KiB', '–')} "
                 "KiB held); dm-thin's metadata cache (dm-bufio) shows in its peak.")
        w.append("")
    floor = res.time("none", "frozen_ms")
    w.append(f"**Start and frozen window.** {goal_said('start')}; {goal_said('the driver')}.{causes('start')}"
             f"{causes('the driver')} Measured: zsvdriver's "
             f"start {fmt(res.time('zsv', 'start_ms'), 1)} ms, of it lending the thread "
             f"{fmt(res.time('zsv', 'lend_ms'), 1)} ms and the file system's freeze "
             f"{fmt(res.time('zsv', 'fs_freeze_ms'), 1)} ms; the frozen window {fmt(res.time('zsv', 'frozen_ms'), 1)} ms. "
             "Every frozen window is timed the same way: kprobes on the kernel's file system freeze and thaw "
             "(`freeze_super`, `thaw_super`; `fs_bdev_freeze`, `fs_bdev_thaw` for a block device's), on the tracer's "
             "clock, from the freeze's entry to the thaw's return. A freeze and thaw of the plain disk's idle ext4 "
             f"from one process takes {fmt(floor, 1)} ms, the floor. device-mapper's windows hold the starts of the "
             f"dmsetup processes between suspend and resume (one such process: {fmt(d.get('dmsetup_process_ms'), 1)} ms "
             "here); LVM makes the same calls from one process.")
    return w


def publish(args):
    data = json.load(open(args.json))
    res = Results(data)
    meta = data["meta"]
    w = []
    w.append("# Guest benchmarks: zsvdriver against device-mapper snapshots")
    w.append("")
    w.append("Generated by `bench/guest/report.py` from `bench/results.json`, which `bench/run.sh` wrote (one command, "
             "as root; not part of the tests). Do not edit by hand.")
    w.append("")
    w.append(f"- date: {meta['date']}; {meta['reps']} rounds at size scale {meta['scale']} of 4"
             f"{' (quick run: small jobs)' if meta['quick'] else ''}; "
             f"the run took {meta['minutes']} minutes")
    w.append(f"- guest kernel: {meta['kernel']}; {meta['qemu']}, {meta['accel']}, 2 vCPUs, 2 GiB")
    w.append(f"- machine: {meta['cpu']}, {meta['host_cpus']} host CPUs, shared with other work; load average "
             f"{meta['load']} (1, 5, 15 minutes) at the start / end")
    complaints = meta.get("console_complaints", [])
    w.append("- the guest kernel's complaints in the console: "
             + ("; ".join(f"`{l.strip()}`" for l in complaints) if complaints else "none"))
    w.append("- disks: every disk a raw 1 GiB image on virtio-blk, cache=none, aio=threads; origins filled with data, "
             "stores preallocated. Each configuration has its own origin holding the same ext4 (512 MiB, one 448 MiB "
             "file, the workloads' target, direct IO through libaio) and its own store disk:")
    w.append("  - plain disk: no snapshot;")
    w.append("  - zsvdriver: a session with change tracking on the mounted disk, the backing file on an ext4 of its "
             "own disk, written by the thread the client lends (1 MiB buffer);")
    w.append("  - dm-snapshot: the origin a linear device-mapper device turned snapshot-origin as LVM does it; the COW "
             "store on its own disk: persistent with 16 KiB (dm's default) and 4 KiB chunks, and transient (N) with "
             "16 KiB;")
    w.append("  - dm-thin: a thin volume in a pool (64 KiB blocks; metadata on its own disk) and a thin snapshot of it.")
    w.append("- rounds: every round takes fresh snapshots of every configuration, so that each round measures the "
             "same state (the same regions first written, the same share copied), and goes round the configurations "
             "job by job in a rotated order.")
    w.append("- rates are counted until the page cache is clean and the configuration's disks idle after each job (the "
             "store's writeback is part of the job); the sequential reads start with every cache dropped.")
    w.append("")
    w.append("## Goals (zsvdriver)")
    w.append("")
    w += goals_table(res)
    w.append("")
    w.append("## zsvdriver's rate × each configuration's, median (rounds' range)")
    w.append("")
    w += ratio_table(res)
    w.append("")
    w.append("Snapshot reads stand against the plain disk's reads of the same place.")
    w.append("")
    w.append("## Rates (median ±half the rounds' spread)")
    w.append("")
    w += rate_table(res)
    w.append("")
    for job, what, _ in JOBS:
        w.append(f"- `{job}`: {what}")
    w.append("")
    w.append(f"Failed fio jobs: {', '.join(data['failed_jobs']) or 'none'}.")
    w.append("")
    w.append("## Completion latency, p50 / p99 µs (median of the rounds)")
    w.append("")
    w += latency_table(res)
    w.append("")
    w.append("## CPU per I/O, µs: the guest's (how busy its vCPUs were) / fio's submitting thread's (how busy it was), "
             "median of the rounds")
    w.append("")
    w += cpu_table(res)
    w.append("")
    w.append("The guest's: from /proc/stat as the job's I/O started and ended (fio's start and exit left out; "
             "/proc/stat counts in 10 ms ticks), the time of every process and of the kernel (fio's, the lent "
             "thread's, every worker's and interrupt's), per I/O of the job, and that time's share of both vCPUs' "
             "time. fio's submitting "
             "thread's: its user and system time as fio reports it, per I/O; the drivers' submission paths run in "
             "it, and a thread near 100 % bounds the job's rate by what each I/O costs it.")
    w.append("")
    w.append("## Device I/O per MiB the job moved: MiB read / written, read / write requests (median of the rounds)")
    w.append("")
    w += device_io_table(res)
    w.append("")
    w.append("What reached each configuration's own disks (/proc/diskstats' requests completed and sectors), from "
             "the clean before the job to the clean that ends it (the store's writeback included), per MiB fio read "
             "or wrote: the plain disk's origin; zsvdriver's origin and the disk of its backing file's ext4; "
             "dm-snapshot's origin and COW device; dm-thin's pool data (its origin's and snapshot's blocks) and "
             "metadata. A file system's journal and metadata on those disks count too.")
    w.append("")
    w.append("## Share of each write job's time spent writing back after fio's end")
    w.append("")
    w += writeback_table(res)
    w.append("")
    w.append("## Start, frozen window, stop (ms, median of the rounds on an idle origin)")
    w.append("")
    w += times_table(res)
    w.append("")
    w.append("Start: zsvdriver's start command and lending the thread; device-mapper's whole LVM-like sequence (tables "
             "loaded, origin suspended, snapshot resumed, origin resumed). The frozen window: from the file system "
             "freeze's entry to the thaw's return, traced; of it the file system's freeze is the freeze call "
             "itself, held frozen the time between its return and the thaw.")
    w.append("")
    w.append(f"## Memory: {meta['memory_MiB']} MiB of random 4 KiB first writes, qd32, under a fresh snapshot; "
             f"{meta.get('tracking_MiB', '–')} MiB of random 4 KiB writes over the data file under change tracking alone")
    w.append("")
    w += session_memory_table(res)
    w.append("")
    w += memory_table(res)
    w.append("")
    w.append("The peak is MemTotal − MemFree − Buffers − Cached − SwapCached − AnonPages less the free pages on the "
             "per-CPU lists (the `count:` of every CPU's pageset in every zone of /proc/zoneinfo, read in the same "
             "tick), sampled every 20 ms during the writes, at its highest, over the same just before them (every "
             "cache dropped): every slab, page and vmalloc area the kernel holds outside the page cache and user "
             "pages, whoever allocated it (copies in flight included), without the free pages the CPUs keep at hand, "
             "which MemFree leaves out and which swing by tens of MiB. Held is what the "
             "kernel's counters account for (Slab + VmallocUsed + KernelStack + PageTables + Percpu) after the writes, "
             "with nothing fetched, less the same once the snapshot was removed (dm-thin: less the same before the "
             "snapshot, as its pool's metadata cache outlives the snapshot; change tracking: less the same before the "
             "writes, once a session had started tracking and ended); of it from the start: what the snapshot "
             "held before the writes; the rest, per GiB written, is what the writes added. Every cache is dropped "
             "before each reading; "
             "single pages a driver allocates are not counted there. The plain disk's row (no snapshot, held: after "
             "− before) is the measure's noise, mostly the inode and dentry caches of the guest's own processes "
             "(reclaimable slabs); of it unreclaimable: SUnreclaim + VmallocUsed after the writes less before them "
             "(or the snapshot's start), which the goal's row counts, the plain disk's change under the same writes "
             "subtracted; all but the page cache and per-CPU free lists: MemTotal − MemFree − Buffers − Cached − "
             "SwapCached − AnonPages less the free pages on the per-CPU lists (/proc/zoneinfo), after the writes less "
             "before them, single pages included. Change tracking: a session started it on zsvdriver's origin and ended; tracking went on "
             "through the writes, with no session copying and nothing fetched. Modules are loaded afresh "
             "before their turn.")
    w.append("")
    w.append("## `zsvctl backup` against `dd` of the quiesced device")
    w.append("")
    w += backup_lines(res)
    w.append("")
    w += analysis(res)
    w.append("")
    open(args.markdown, "w").write("\n".join(w))

    readme = open(args.readme).read()
    begin, end = "<!-- benchmark table: bench/guest/report.py -->", "<!-- end of the benchmark table -->"
    if begin not in readme or end not in readme:
        sys.exit(f"report.py: {args.readme} has no benchmark table markers")
    table = "\n".join([begin, "", f"{meta['date']}, {meta['reps']} rounds, {meta['accel']} guest on a shared host "
                       f"(load {meta['load']}); medians with the rounds' range:", ""] + goals_table(res) + [""]
                      + session_memory_table(res) + ["", end])
    head, rest = readme.split(begin, 1)
    open(args.readme, "w").write(head + table + rest.split(end, 1)[1])


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="step", required=True)
    c = sub.add_parser("collect")
    c.add_argument("results")
    c.add_argument("json")
    for option in ("--accel", "--qemu", "--cpu", "--host-cpus", "--load", "--minutes"):
        c.add_argument(option, required=True)
    c.add_argument("--reps", type=int, required=True)
    c.add_argument("--quick", type=int, default=0)
    c.add_argument("--scale", type=int, default=4)
    c.add_argument("--complaints", help="the kernel's complaints in the guest's console")
    u = sub.add_parser("publish")
    u.add_argument("json")
    u.add_argument("markdown")
    u.add_argument("readme")
    args = p.parse_args()
    collect(args) if args.step == "collect" else publish(args)


if __name__ == "__main__":
    main()
