#!/usr/bin/env python3
"""Combines the result files of scripts/bench into one JSON file and one table.

    scripts/bench-table.py OUT.json OUT.md RESULT.json...

Each RESULT.json is in Google Benchmark's JSON shape (the Python benchmarks
write the same shape). A benchmark whose name has a part starting with
"baseline" ("json/snapshots_1000/baseline_rapidjson_dom") is the baseline of
every benchmark whose name equals it with one other part in that place or
removed ("json/snapshots_1000/tarnwick", "index_ingest/restic_output" for
"index_ingest/baseline_restic_ls"). The ratio is baseline time / own time:
above 1 the code is faster than its baseline. Times are CPU times, except for
benchmarks timed by hand (manual time) and the Wine benchmarks, which are wall
times. The table goes to standard output and, as Markdown, to OUT.md.
"""

import json
import os
import platform
import re
import sys

# Parts Google Benchmark appends to a name; they are not part of what is compared.
RUN_OPTION = re.compile(r"^(min_time|iterations|repeats|threads|min_warmup_time):|^(manual_time|real_time|process_time)$")
UNIT_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
# Counters worth showing next to a time.
NOTES = {"bytes_per_entry": "%.1f bytes per entry", "heap_vs_cost": "heap %.3fx of the counted cost",
         "heap_per_entry": "%.1f heap bytes per entry",
         "ratio_vs_whole_records": "%.2fx less than whole find-data records",
         "heap_per_tag_folder": "%.0f heap bytes per tag folder, all of the list counted"}


def name_parts(name):
    return [part for part in name.split("/") if not RUN_OPTION.search(part)]


def is_baseline(parts):
    return any(part.startswith("baseline") for part in parts)


def time_ms(b):
    seconds_field = "real_time" if "manual_time" in b["name"] else "cpu_time"
    return b[seconds_field] * UNIT_MS[b.get("time_unit", "ns")]


def shown_rows(data):
    """The rows of one program: medians when it ran repetitions, else every run;
    never the complexity fits (BigO, RMS)."""
    benchmarks = data.get("benchmarks", [])
    medians = [b for b in benchmarks if b.get("aggregate_name") == "median"]
    if medians:
        return medians
    return [b for b in benchmarks if b.get("run_type", "iteration") == "iteration"]


def baseline_key(parts):
    return tuple(part for part in parts if not part.startswith("baseline"))


def candidate_keys(parts):
    """The baseline keys an own benchmark may match: one part left out, or none."""
    keys = [tuple(parts)]
    for i in range(len(parts)):
        keys.append(tuple(parts[:i] + parts[i + 1:]))
    return keys


def display_name(b):
    name = "/".join(name_parts(b["name"]))
    return name[:-len("_median")] if name.endswith("_median") else name


def machine_text(contexts):
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    first = min((c for c in contexts if c.get("date")), key=lambda c: c["date"], default={})
    return {
        "date": first.get("date", ""),
        "host_name": first.get("host_name", platform.node()),
        "cpu": model,
        "num_cpus": first.get("num_cpus", os.cpu_count()),
        "mhz_per_cpu": first.get("mhz_per_cpu"),
        "system": "%s %s" % (platform.system(), platform.release()),
    }


def main():
    out_json, out_markdown, inputs = sys.argv[1], sys.argv[2], sys.argv[3:]
    programs = {}
    rows = []
    for path in inputs:
        with open(path) as f:
            text = f.read()
        if not text.strip():
            continue  # a filter that matched nothing in this program
        data = json.loads(text)
        program = os.path.basename(path)[:-len(".json")]
        programs[program] = data
        load = (data.get("context", {}).get("load_avg") or [None])[0]
        for b in shown_rows(data):
            rows.append({"program": program, "benchmark": b, "parts": name_parts(display_name(b)), "load": load})

    baselines = {baseline_key(r["parts"]): r for r in rows if is_baseline(r["parts"])}
    table = []
    for r in rows:
        b = r["benchmark"]
        entry = {"name": display_name(b), "time_ms": time_ms(b), "load": r["load"]}
        if "bytes_per_second" in b:
            entry["rate"] = "%.1f MB/s" % (b["bytes_per_second"] / 1e6)
        elif "items_per_second" in b:
            entry["rate"] = "%.2f M/s" % (b["items_per_second"] / 1e6)
        notes = [text % b[counter] for counter, text in NOTES.items() if counter in b]
        if notes:
            entry["note"] = ", ".join(notes)
        if not is_baseline(r["parts"]):
            base = next((baselines[k] for k in candidate_keys(r["parts"]) if k in baselines), None)
            if base is not None:
                entry["baseline"] = display_name(base["benchmark"])
                entry["ratio"] = time_ms(base["benchmark"]) / entry["time_ms"]
        table.append(entry)

    machine = machine_text([data.get("context", {}) for data in programs.values()])
    with open(out_json, "w") as f:
        json.dump({"machine": machine, "table": table, "programs": programs}, f, indent=1)

    def time_text(ms):
        return "%.3f ms" % ms if ms < 1000 else "%.2f s" % (ms / 1000)

    header = ("benchmark", "time", "rate", "vs baseline", "load", "baseline / note")
    lines = [[e["name"], time_text(e["time_ms"]), e.get("rate", ""),
              "%.2fx" % e["ratio"] if "ratio" in e else "",
              "%.1f" % e["load"] if e.get("load") is not None else "",
              e.get("baseline", e.get("note", ""))] for e in table]
    widths = [max(len(str(row[i])) for row in [header] + lines) for i in range(len(header))]
    title = "%s on %s (%s, %s CPUs%s, %s)" % (
        machine["date"], machine["host_name"], machine["cpu"] or "unknown CPU", machine["num_cpus"],
        " at %s MHz" % machine["mhz_per_cpu"] if machine["mhz_per_cpu"] else "", machine["system"])
    print(title)
    print("vs baseline: baseline time / own time (above 1 is faster); load: 1-minute load average when the program started")
    for row in [header] + lines:
        print("  ".join(str(cell).ljust(widths[i]) for i, cell in enumerate(row)).rstrip())
    with open(out_markdown, "w") as f:
        f.write("Measured %s.\n\n" % title)
        f.write("| " + " | ".join(header) + " |\n")
        f.write("|" + "|".join("---" for _ in header) + "|\n")
        for row in lines:
            f.write("| " + " | ".join(str(cell).replace("|", "\\|") for cell in row) + " |\n")
    print("results: %s, %s" % (out_json, out_markdown))


if __name__ == "__main__":
    main()
