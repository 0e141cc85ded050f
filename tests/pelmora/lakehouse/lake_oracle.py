#!/usr/bin/env python3
"""Independent readers and writers for the lakehouse tests, on python's csv and json modules.

  read FILE...          one JSON line per file: CSV (.tsv: tab) as lists of strings, JSON
                        lines as records whose values are tagged with their python type
  write-csv PREFIX      writes PREFIX.json's rows with csv.writer in every quoting mode and
                        line end, to PREFIX.<mode>.<end>.csv (PREFIX.plain.json for mode none)
"""
import csv
import json
import sys

MODES = {"minimal": csv.QUOTE_MINIMAL, "all": csv.QUOTE_ALL, "nonnumeric": csv.QUOTE_NONNUMERIC,
         "none": csv.QUOTE_NONE}
ENDS = {"crlf": "\r\n", "lf": "\n"}


def tag(v):
    # Floats as repr, so the C++ side compares the exact double.
    if v is None:
        return ["null"]
    if isinstance(v, bool):
        return ["bool", v]
    if isinstance(v, int):
        return ["int", str(v)]
    if isinstance(v, float):
        return ["float", repr(v)]
    if isinstance(v, str):
        return ["str", v]
    if isinstance(v, list):
        return ["list", [tag(x) for x in v]]
    return ["object", {k: tag(x) for k, x in v.items()}]


def read(path):
    if path.endswith(".jsonl"):
        with open(path, encoding="utf-8") as f:
            return [{k: tag(v) for k, v in json.loads(line).items()} for line in f]
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f, delimiter="\t" if path.endswith(".tsv") else ","))


def write_all(prefix):
    for mode, quoting in MODES.items():
        with open(prefix + (".plain.json" if mode == "none" else ".json"), encoding="utf-8") as f:
            rows = json.load(f)
        for end, term in ENDS.items():
            with open(f"{prefix}.{mode}.{end}.csv", "w", newline="", encoding="utf-8") as f:
                csv.writer(f, quoting=quoting, lineterminator=term).writerows(rows)


if sys.argv[1] == "read":
    for p in sys.argv[2:]:
        print(json.dumps(read(p)))
elif sys.argv[1] == "write-csv":
    write_all(sys.argv[2])
else:
    sys.exit("unknown command " + sys.argv[1])
