#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Merges the benchmark results into one table (Markdown) on standard output.

Inputs: the JSON of bench_spi (Google Benchmark, --benchmark_out_format=json)
from the run without a waveform, optionally the JSON of its --waveform run,
and the JSON that bench_tcl.tcl writes. Every figure in the table is taken
from these files; ratios and fractions compare rows of the same run. The
goals are checked here and marked PASS or MISS per row.
"""
import argparse
import json
import platform
import re
import statistics
import sys

MIB = 1 << 20
WIRE_HZ = 30e6
WIRE_US_PER_BYTE = 8 / WIRE_HZ * 1e6
WIRE_MS_PER_MIB = WIRE_US_PER_BYTE * MIB / 1000
DATA_SIZES = [4 << 10, 64 << 10, 1 << 20, 16 << 20]
SMALL_SIZES = [1, 4, 16]
BIT_SIZE = 4096
OPS = ["read", "write", "readwrite"]
OP_TEXT = {"read": "read", "write": "write", "readwrite": "full duplex"}
SPI_NAMES = {"read": "SPI_Read", "write": "SPI_Write", "readwrite": "SPI_ReadWrite"}
TCL_NAMES = {"read": "readChannel", "write": "writeChannel", "readwrite": "readWriteChannel"}
INIT_FLOOR_MS = 72.0
CS_SLEEP_US = 2000.0

# Goals.
MAX_TCL_OVER_BASE = 1.10
MAX_HOST_OF_WIRE = 0.01
MAX_LINEAR = 17.0
MAX_MEMORY_OVER_DATA = 1.2
MAX_TCL_SMALL_EXTRA_US = 5.0

UNIT_TO_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
SUFFIX = re.compile(r"/(min_time|min_warmup_time|repeats|iterations|real_time|manual_time|threads)[:/].*$|"
                    r"/(real_time|manual_time)$")


def load_google(path):
    """Takes a Google Benchmark JSON file; returns {row name: microseconds
    per iteration (minimum of the repetitions)}, the names that failed and
    the run's context."""
    with open(path) as f:
        data = json.load(f)
    times, failed = {}, set()
    for bench in data.get("benchmarks", []):
        name = SUFFIX.sub("", bench.get("run_name", bench["name"]))
        if bench.get("error_occurred"):
            failed.add(name)
            continue
        if bench.get("run_type") == "aggregate" and bench.get("aggregate_name") != "min":
            continue
        times[name] = bench["real_time"] * UNIT_TO_US[bench.get("time_unit", "ns")]
    return times, failed, data.get("context", {})


def load_tcl(path):
    """Takes the JSON of bench_tcl.tcl; returns {row name: microseconds per
    call (minimum of the rounds)}, {row name: its whole record} and the
    memory record."""
    with open(path) as f:
        data = json.load(f)
    times = {name: fields["us"] for name, fields in data.items() if fields.get("us") is not None}
    memory = next((fields for name, fields in data.items() if name.startswith("memory/")), None)
    return times, data, memory


def paired(records, name):
    """Takes the Tcl records and a row name; returns the median over the
    rounds of (row time / baseline time) and of (row time - baseline time)
    in microseconds, or (None, None) without a baseline in the same run."""
    record = records.get(name, {})
    rows, bases = record.get("samples"), record.get("baseSamples")
    if not rows or not bases or len(rows) != len(bases):
        return None, None
    return (statistics.median(r / b for r, b in zip(rows, bases)),
            statistics.median(r - b for r, b in zip(rows, bases)))


def paired_growth(records, small, large, key="samples"):
    """Takes the Tcl records, two row names and the sample list to use;
    returns the median over the rounds of large / small, or None."""
    a = records.get(small, {}).get(key)
    b = records.get(large, {}).get(key)
    if not a or not b or len(a) != len(b):
        return None
    return statistics.median(y / x for x, y in zip(a, b))


def size_text(size):
    """Takes a byte count; returns it as B, KiB or MiB."""
    if size >= MIB:
        return f"{size // MIB} MiB"
    if size >= 1024:
        return f"{size // 1024} KiB"
    return f"{size} B"


def us_text(us):
    """Takes microseconds; returns a short text in us or ms."""
    if us is None:
        return "n/a"
    if us >= 10000:
        return f"{us / 1000:.1f} ms"
    if us >= 100:
        return f"{us:.0f} us"
    if us >= 10:
        return f"{us:.1f} us"
    return f"{us:.2f} us"


def pct(fraction):
    return "n/a" if fraction is None else f"{fraction * 100:.2f}%"


def verdict(ok):
    return "PASS" if ok else "MISS"


class Table:
    """Rows of the one output table, and the goals missed."""

    def __init__(self):
        self.rows = []
        self.misses = []

    def add(self, measurement, host, ratio="", wire="", goal=""):
        self.rows.append((measurement, host, ratio, wire, goal))
        if goal.startswith("MISS"):
            self.misses.append(measurement)

    def render(self):
        header = ("measurement", "host time", "ratio", "of wire time (30 MHz)", "goal")
        lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
        for row in self.rows:
            lines.append("| " + " | ".join(row) + " |")
        return "\n".join(lines)


def get(times, name):
    return times.get(name)


def data_rows(table, c, t, records):
    """Byte-unit rows: baseline, SPI_ and Tcl per operation and size. The
    SPI_ ratio compares minima of the same Google Benchmark run; the Tcl
    ratio is the median of round-by-round ratios to the baseline timed next
    to it in the Tcl process."""
    for op in OPS:
        for size in DATA_SIZES:
            mib = size / MIB
            wire_us = size * WIRE_US_PER_BYTE
            base = get(c, f"data/base/{op}/{size}")
            label = f"{OP_TEXT[op]} {size_text(size)}"
            name = f"data/tcl/{op}/{size}"
            tcl = get(t, name)
            tcl_ratio, tcl_extra = paired(records, name)
            if tcl_ratio is None and tcl and base:
                tcl_ratio, tcl_extra = tcl / base, tcl - base
            spi = get(c, f"data/spi/{op}/{size}")
            layers = [("driver direct (baseline)", base, 1.0 if base else None, 0.0),
                      (SPI_NAMES[op], spi, spi / base if spi and base else None, spi - base if spi and base else None),
                      (f"Tcl {TCL_NAMES[op]}", tcl, tcl_ratio, tcl_extra)]
            for index, (layer, us, ratio, extra) in enumerate(layers):
                if us is None:
                    table.add(f"{label}, {layer}", "not measured", "", "", "MISS (no figure)" if index == 2 else "")
                    continue
                per_mib_ms = us / mib / 1000
                host_of_wire = us / wire_us
                wire = pct(host_of_wire)
                if index > 0 and extra is not None:
                    wire += f" (stack {pct(extra / wire_us)})"
                goal = ""
                if index == 2 and size >= (64 << 10):
                    ok_ratio = ratio is not None and ratio <= MAX_TCL_OVER_BASE
                    ok_wire = host_of_wire < MAX_HOST_OF_WIRE
                    goal = verdict(ok_ratio and ok_wire)
                    if ok_ratio and not ok_wire:
                        goal += " (wire)"
                    elif ok_wire and not ok_ratio:
                        goal += " (ratio)"
                ratio_text = "" if ratio is None else f"{ratio:.3f} x base"
                table.add(f"{label}, {layer}", f"{per_mib_ms:.3f} ms/MiB", ratio_text, wire, goal)
            fresh_row(table, t, records, op, size, label)


def fresh_row(table, t, records, op, size, label):
    """The baseline reading into a new byte array per call, as readChannel
    and readWriteChannel must: what the result buffer costs by itself."""
    name = f"data/fresh/{op}/{size}"
    us = get(t, name)
    ratio, extra = paired(records, name)
    if us is None or ratio is None:
        return
    wire_us = size * WIRE_US_PER_BYTE
    table.add(f"{label}, baseline into a new byte array", f"{us / (size / MIB) / 1000:.3f} ms/MiB",
              f"{ratio:.3f} x base", f"{pct(us / wire_us)} (buffer {pct(extra / wire_us)})")


def linearity_rows(table, c, t, records):
    """16 MiB against 1 MiB per operation. The goal is checked on the Tcl
    path's cold rows (every call on buffers no call before it used, so that
    both sizes run from memory), round by round (the two sizes run moments
    apart). Beside it: the same growth of the data rows, whose 1 MiB
    buffers stay in the cache from call to call and 16 MiB ones do not
    ("hot"), for the C layers and the Tcl path."""
    for op in OPS:
        parts = []
        small_name, large_name = f"data/tcl/{op}/{1 << 20}", f"data/tcl/{op}/{16 << 20}"
        cold = paired_growth(records, f"cold/tcl/{op}/{1 << 20}", f"cold/tcl/{op}/{16 << 20}")
        parts.append(f"Tcl {cold:.2f}" if cold is not None else "Tcl n/a")
        hot = []
        for layer, key in (("base", "base"), ("SPI_", "spi")):
            small = get(c, f"data/{key}/{op}/{1 << 20}")
            large = get(c, f"data/{key}/{op}/{16 << 20}")
            hot.append(f"{layer} {large / small:.2f}" if small and large else f"{layer} n/a")
        tcl = paired_growth(records, small_name, large_name)
        if tcl is None and get(t, small_name) and get(t, large_name):
            tcl = get(t, large_name) / get(t, small_name)
        hot.append(f"Tcl {tcl:.2f}" if tcl is not None else "Tcl n/a")
        parts.append("hot buffers: " + ", ".join(hot))
        table.add(f"{OP_TEXT[op]} 16 MiB against 1 MiB (linearity)", "", "; ".join(parts) + " x",
                  "", verdict(cold is not None and cold <= MAX_LINEAR))


def memory_row(table, memory):
    """Peak memory of the 64 MiB readChannel in a fresh shell."""
    if not memory:
        table.add("peak memory, one 64 MiB readChannel", "not measured", "", "", "MISS (no figure)")
        return
    data_kib = memory["bytes"] / 1024
    growth = memory["afterKiB"] - memory["beforeKiB"]
    ratio = growth / data_kib
    table.add("peak memory, one 64 MiB readChannel (VmHWM)",
              f"+{growth / 1024:.1f} MiB over {memory['beforeKiB'] / 1024:.1f} MiB of the shell before",
              f"{ratio:.3f} x data", "", verdict(ratio <= MAX_MEMORY_OVER_DATA))


def small_rows(table, c, t):
    """1, 4 and 16 byte transfers per call, chip select held and default:
    one row per operation and chip-select handling, the sizes side by side."""
    sizes = "/".join(str(size) for size in SMALL_SIZES) + " B"
    for cs in ("held", "default"):
        for op in OPS:
            spi = [get(c, f"small/spi/{op}/{size}/{cs}") for size in SMALL_SIZES]
            tcl = [get(t, f"small/tcl/{op}/{size}/{cs}") for size in SMALL_SIZES]
            what = "CS held (csdisable 0)" if cs == "held" else "default options (CS released after a sleep)"
            label = f"{OP_TEXT[op]} {sizes}, {what}"
            host = f"SPI_ {'/'.join(us_text(us) for us in spi)}; Tcl {'/'.join(us_text(us) for us in tcl)} per call"
            if None in spi or None in tcl:
                table.add(label, host, "", "", "MISS (no figure)" if cs == "held" else "")
                continue
            extra = [b - a for a, b in zip(spi, tcl)]
            ratio = "Tcl " + "/".join(f"{e:+.2f}" for e in extra) + " us over SPI_"
            goal = ""
            if cs == "held":
                goal = verdict(max(extra) <= MAX_TCL_SMALL_EXTRA_US)
            table.add(label, host, ratio, "", goal)


def bit_rows(table, c, t, records):
    """4096-bit transfers: one command per 8-bit chunk."""
    chunks = BIT_SIZE // 8
    wire_us = BIT_SIZE / WIRE_HZ * 1e6
    for op in OPS:
        base = get(c, f"bits/base/{op}/{BIT_SIZE}")
        spi = get(c, f"bits/spi/{op}/{BIT_SIZE}")
        tcl = get(t, f"bits/tcl/{op}/{BIT_SIZE}")
        host = f"base {us_text(base)}, SPI_ {us_text(spi)}, Tcl {us_text(tcl)} per call"
        ratio = ""
        tcl_ratio = paired(records, f"bits/tcl/{op}/{BIT_SIZE}")[0]
        if tcl_ratio is None and base and tcl:
            tcl_ratio = tcl / base
        if base and spi and tcl:
            ratio = f"SPI_ {spi / base:.2f}, Tcl {tcl_ratio:.2f} x base; {tcl / chunks:.2f} us per chunk"
        wire = f"Tcl {tcl / wire_us:.2f} x wire ({wire_us:.1f} us)" if tcl else ""
        table.add(f"{OP_TEXT[op]} {BIT_SIZE} bits ({chunks} chunks), CS held", host, ratio, wire)


def init_row(table, c, t):
    """One channel bring-up, against the floor its sleeps set."""
    spi = get(c, "init/spi")
    tcl = get(t, "init/tcl")
    host = f"SPI_ {us_text(spi)}, Tcl {us_text(tcl)}"
    ratio = ""
    if spi and tcl:
        ratio = f"SPI_ {spi / 1000 / INIT_FLOOR_MS:.3f}, Tcl {tcl / 1000 / INIT_FLOOR_MS:.3f} x floor"
    table.add(f"one initChannel (floor {INIT_FLOOR_MS:.0f} ms of sleeps and poll cycles)", host, ratio)


def emulator_rows(table, c, wave, vcd_bytes, emu_bytes):
    """The emulator's own speed (driver direct), without and with a waveform."""
    for op in ("read", "write"):
        plain = get(c, f"emu/{op}/4096")
        waved = get(wave, f"emu/{op}/4096") if wave is not None else None
        per_mib = lambda us: None if us is None else us * MIB / 4096 / 1000
        host = f"no waveform {per_mib(plain):.2f} ms/MiB" if plain else "no waveform n/a"
        host += f", waveform {per_mib(waved):.1f} ms/MiB" if waved else ", waveform n/a"
        ratio = f"{waved / plain:.0f} x slower with waveform" if plain and waved else ""
        wire = f"{pct(per_mib(plain) / WIRE_MS_PER_MIB)} / {pct(per_mib(waved) / WIRE_MS_PER_MIB)}" \
            if plain and waved else ""
        table.add(f"emulator alone, {OP_TEXT[op]} 4 KiB driver direct", host, ratio, wire)
    if vcd_bytes and wave is not None:
        per_byte = f", {vcd_bytes / emu_bytes:.0f} bytes per SPI data byte" if emu_bytes else ""
        table.add("waveform file size", f"{vcd_bytes / MIB:.1f} MiB of VCD for the waveform run{per_byte}")


def goals_note():
    """The goals the PASS/MISS column checks."""
    return (f"Goals: byte rows of 64 KiB and more, Tcl: at most {MAX_TCL_OVER_BASE:.2f} x the baseline and host "
            f"time below {MAX_HOST_OF_WIRE * 100:.0f}% of the wire time (MISS (wire) / MISS (ratio) name the part "
            f"missed); linearity: 16 MiB at most {MAX_LINEAR:.0f} x 1 MiB on the Tcl path with buffers that no "
            f"earlier call used (median of the rounds; the data rows' growth with reused, cache-hot buffers shown "
            f"beside it); peak memory: growth "
            f"at most {MAX_MEMORY_OVER_DATA} x the data over the shell's own; small transfers with CS held: Tcl "
            f"at most {MAX_TCL_SMALL_EXTRA_US:.0f} us per call over SPI_. Host time includes the emulator, "
            f"whose own cost the baseline and the emulator rows show.")


def share_note(c, t, records):
    """How the host time of the large Tcl rows splits between the stack
    (Tcl time minus baseline) and the baseline (driver calls and emulator)."""
    stack, base = [], []
    for op in OPS:
        for size in DATA_SIZES[1:]:
            b = get(c, f"data/base/{op}/{size}")
            extra = paired(records, f"data/tcl/{op}/{size}")[1]
            if b and extra is not None:
                wire = size * WIRE_US_PER_BYTE
                stack.append(extra / wire)
                base.append(b / wire)
    if not stack:
        return ""
    return (f"Split of the host time, byte rows of 64 KiB and more: the stack's own share (Tcl minus baseline) "
            f"is at most {pct(max(stack))} of the wire time; the baseline (driver calls into the emulator) "
            f"takes {pct(min(base))} to {pct(max(base))}.")


def cs_note(c, t):
    """The fixed release sleep, measured as default minus held per call."""
    deltas = []
    for times, key in ((c, "spi"), (t, "tcl")):
        for op in OPS:
            for size in SMALL_SIZES:
                held = get(times, f"small/{key}/{op}/{size}/held")
                dflt = get(times, f"small/{key}/{op}/{size}/default")
                if held is not None and dflt is not None:
                    deltas.append(dflt - held)
    if not deltas:
        return "Chip-select release sleep: not measured."
    sleep = sorted(deltas)[len(deltas) // 2]
    wire64 = 64 * 1024 * WIRE_US_PER_BYTE
    wire1m = MIB * WIRE_US_PER_BYTE
    return (f"Chip-select release: every transaction that releases chip select (the default options) sleeps "
            f"{CS_SLEEP_US:.0f} us first; measured {sleep:.0f} us per transaction (default minus held, median). "
            f"That is {sleep / wire64 * 100:.1f}% of the wire time of 64 KiB and {sleep / wire1m * 100:.2f}% of "
            f"1 MiB, so the data rows hold chip select (csenable 1, csdisable 0) to show the stack's own cost.")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--spi", required=True, help="bench_spi JSON, no waveform")
    parser.add_argument("--wave", help="bench_spi --waveform JSON")
    parser.add_argument("--tcl", required=True, help="bench_tcl.tcl JSON")
    parser.add_argument("--vcd-bytes", type=int, help="size of the waveform file written")
    parser.add_argument("--build-type", default="RelWithDebInfo")
    args = parser.parse_args()

    c, failed, _ = load_google(args.spi)
    wave, wave_context = (load_google(args.wave)[0::2] if args.wave else (None, {}))
    t, records, memory = load_tcl(args.tcl)

    table = Table()
    data_rows(table, c, t, records)
    linearity_rows(table, c, t, records)
    memory_row(table, memory)
    small_rows(table, c, t)
    bit_rows(table, c, t, records)
    init_row(table, c, t)
    emulator_rows(table, c, wave, args.vcd_bytes, int(wave_context.get("emu_bytes", 0)))

    print(f"velkorin benchmark: stand-in driver, loopback device on DBUS3, mode 0, clock 30 MHz, "
          f"no trace, no waveform (except the waveform row); build {args.build_type}, "
          f"{platform.machine()}, {platform.node() or 'host'}.")
    print(f"Wire time at 30 MHz: {WIRE_MS_PER_MIB:.1f} ms per MiB (8 bits per byte). Times are the minimum over "
          f"repetitions; ratios compare rows of this run: SPI_ rows against the baseline's minimum in the same "
          f"Google Benchmark run, Tcl rows against the same baseline timed right before them in each round of "
          f"the Tcl run (median of the rounds). Data rows: chip select asserted before each call and held after "
          f"it; \"stack\" is the host time minus the baseline's.")
    print()
    print(table.render())
    print()
    print(goals_note())
    print()
    print(share_note(c, t, records))
    print()
    print(cs_note(c, t))
    if failed:
        print(f"Failed benchmarks: {', '.join(sorted(failed))}")
    if table.misses:
        print(f"Goals missed: {len(table.misses)} row(s): " + "; ".join(table.misses))
    else:
        print("Goals: all met.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
