#!/usr/bin/env python3
"""Tables of the end-to-end benchmark (bench/e2e/run.sh).

    report.py table RESULTS CASES   one table of every case and tool
    report.py dist NAME TIMES...    min, median, p90 and max of files of seconds

RESULTS has one line per timed run:
    case tool round seconds send-cpu recv-cpu send-rss-kib recv-rss-kib status
("-" where a side has no process, status "ok" or a reason). CASES has one line
per case in the order to show: case bytes reference-tool description...
"""
import math
import statistics
import sys
from collections import defaultdict

MIB = 1 << 20
GIB = 1 << 30
RSS_LIMIT_MIB = 64


def median(values):
    return statistics.median(values) if values else None


def number(text):
    return None if text == "-" else float(text)


def fmt(value, pattern):
    return "-" if value is None else pattern % value


def load_runs(path):
    runs = defaultdict(dict)  # (case, tool) -> round -> record
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if len(fields) != 9:
                continue
            case, tool, rnd, secs, scpu, rcpu, srss, rrss, status = fields
            runs[(case, tool)][int(rnd)] = {
                "secs": float(secs),
                "scpu": number(scpu),
                "rcpu": number(rcpu),
                "srss": number(srss),
                "rrss": number(rrss),
                "ok": status == "ok",
                "status": status,
            }
    return runs


def load_cases(path):
    cases = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split(maxsplit=3)
            if len(fields) >= 3:
                cases.append((fields[0], int(fields[1]), fields[2], fields[3].strip() if len(fields) > 3 else ""))
    return cases


def table(results_path, cases_path):
    runs = load_runs(results_path)
    cases = load_cases(cases_path)
    header = ("case", "tool", "ok", "median s", "MiB/s", "x ref", "CPU s snd", "CPU s rcv",
              "CPU s/GiB snd", "CPU s/GiB rcv", "peak RSS MiB snd", "peak RSS MiB rcv")
    rows = []
    verdicts = []
    for case, size, ref, description in cases:
        tools = [tool for (c, tool) in runs if c == case]
        # The reference first, then the others in the order they were first run.
        tools.sort(key=lambda t: (t != "quorvale", t != ref))
        ref_runs = runs.get((case, ref), {})
        for tool in tools:
            by_round = runs[(case, tool)]
            good = {r: rec for r, rec in by_round.items() if rec["ok"]}
            secs = median([rec["secs"] for rec in good.values()])
            ratios = [ref_runs[r]["secs"] / rec["secs"] for r, rec in good.items()
                      if r in ref_runs and ref_runs[r]["ok"] and rec["secs"] > 0]
            ratio = median(ratios)
            scpu = median([rec["scpu"] for rec in good.values() if rec["scpu"] is not None])
            rcpu = median([rec["rcpu"] for rec in good.values() if rec["rcpu"] is not None])
            srss = max([rec["srss"] for rec in good.values() if rec["srss"] is not None], default=None)
            rrss = max([rec["rrss"] for rec in good.values() if rec["rrss"] is not None], default=None)
            per_gib = lambda cpu: None if cpu is None else cpu / (size / GIB)
            name = tool + (" (ref)" if tool == ref else "")
            rows.append((case, name, f"{len(good)}/{len(by_round)}", fmt(secs, "%.2f"),
                         fmt(None if not secs else size / MIB / secs, "%.0f"), fmt(ratio, "%.3f"),
                         fmt(scpu, "%.2f"), fmt(rcpu, "%.2f"), fmt(per_gib(scpu), "%.2f"),
                         fmt(per_gib(rcpu), "%.2f"), fmt(None if srss is None else srss / 1024, "%.1f"),
                         fmt(None if rrss is None else rrss / 1024, "%.1f")))
            if tool == "quorvale":
                verdicts.append((case, ref, ratio, srss, rrss, len(good), len(by_round)))
        rows.append(None)
    widths = [max(len(header[i]), *(len(r[i]) for r in rows if r)) for i in range(len(header))]
    line = lambda cells: "| " + " | ".join(c.ljust(w) if i < 2 else c.rjust(w)
                                           for i, (c, w) in enumerate(zip(cells, widths))) + " |"
    rule = "|" + "|".join("-" * (w + 2) for w in widths) + "|"
    print(line(header))
    print(rule)
    for r in rows[:-1]:
        print(rule if r is None else line(r))
    print()
    print("x ref: the reference's seconds / the tool's seconds in the same round, median over rounds"
          " (above 1 = faster than the reference).")
    print("Cases:")
    for case, size, ref, description in cases:
        print(f"  {case}: {description}; {size} bytes; reference {ref}")
    print("Targets (quorvale):")
    goals = {"file-tmpfs": 0.95, "file-disk": 0.8, "tree-tmpfs": None, "tree-disk": None}
    for case, ref, ratio, srss, rrss, good, total in verdicts:
        if good < total:
            print(f"  {case}: {total - good} of {total} runs FAILED")
        goal = goals.get(case)
        if case.startswith("tree"):
            met = ratio is not None and ratio > 1
            print(f"  {case}: faster than {ref}: x {fmt(ratio, '%.3f')} -> {'met' if met else 'NOT met'}")
        elif goal is not None:
            met = ratio is not None and ratio >= goal
            print(f"  {case}: >= {goal} x {ref}: x {fmt(ratio, '%.3f')} -> {'met' if met else 'NOT met'}")
        for side, rss in (("sender", srss), ("receiver", rrss)):
            if rss is not None:
                met = rss / 1024 <= RSS_LIMIT_MIB
                print(f"  {case}: peak RSS {side} {rss / 1024:.1f} MiB <= {RSS_LIMIT_MIB} MiB -> "
                      f"{'met' if met else 'NOT met'}")


def dist(name, paths):
    values, failures = [], 0
    for path in paths:
        with open(path, encoding="utf-8") as f:
            for line in f:
                text = line.strip()
                if not text:
                    continue
                if text == "fail":
                    failures += 1
                else:
                    values.append(float(text))
    values.sort()
    if not values:
        print(f"{name}: no run connected ({failures} failed)")
        return
    p90 = values[max(0, math.ceil(0.9 * len(values)) - 1)]
    print(f"{name}: runs {len(values) + failures}, connected {len(values)}, failed {failures}; "
          f"min {values[0]:.3f} s, median {statistics.median(values):.3f} s, p90 {p90:.3f} s, "
          f"max {values[-1]:.3f} s")
    print("  sorted: " + " ".join(f"{v:.3f}" for v in values))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "table":
        table(sys.argv[2], sys.argv[3])
    elif len(sys.argv) >= 4 and sys.argv[1] == "dist":
        dist(sys.argv[2], sys.argv[3:])
    else:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
