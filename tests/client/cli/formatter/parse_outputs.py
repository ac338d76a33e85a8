#!/usr/bin/env python3
"""Reads every formatter output in a folder with the standard parsers and compares the data.

For each NAME.FORMAT.out (FORMAT one of json, yaml, csv) the folder holds NAME.FORMAT.expected,
a JSON document of the data that the output must parse to: the document itself for json and
yaml, the list of rows (each a list of cells) for csv. JSON outputs also go through
`python3 -m json.tool`. Prints every mismatch and exits 1 if there was one.
"""
import csv
import io
import json
import pathlib
import subprocess
import sys

import yaml


def first_difference(actual, expected, where="document"):
    """The place of the first difference between two parsed documents, and the two values."""
    if isinstance(expected, dict) and isinstance(actual, dict):
        for key in list(expected) + [k for k in actual if k not in expected]:
            if key not in actual or key not in expected:
                return f"{where}[{key!r}]", actual.get(key, "<missing>"), expected.get(key, "<missing>")
            found = first_difference(actual[key], expected[key], f"{where}[{key!r}]")
            if found:
                return found
        return None
    if isinstance(expected, list) and isinstance(actual, list):
        for index, (a, e) in enumerate(zip(actual, expected)):
            found = first_difference(a, e, f"{where}[{index}]")
            if found:
                return found
        if len(actual) != len(expected):
            return f"{where} (length)", len(actual), len(expected)
        return None
    if actual != expected or type(actual) is not type(expected):
        return where, actual, expected
    return None


def parse(fmt, path):
    # Bytes decoded as they are: reading as text would turn the "\r\n" inside values into "\n".
    text = path.read_bytes().decode("utf-8")
    if fmt == "json":
        subprocess.run([sys.executable, "-m", "json.tool", str(path)], check=True,
                       stdout=subprocess.DEVNULL)
        return json.loads(text)
    if fmt == "yaml":
        return yaml.safe_load(text)
    if fmt == "csv":
        return list(csv.reader(io.StringIO(text, newline="")))
    raise ValueError(f"unknown format {fmt}")


def main():
    folder = pathlib.Path(sys.argv[1])
    outputs = sorted(folder.glob("*.out"))
    if not outputs:
        print(f"no outputs in {folder}")
        return 1
    failures = 0
    for output in outputs:
        fmt = output.suffixes[-2].lstrip(".")
        expected = json.loads(output.with_suffix(".expected").read_text(encoding="utf-8"))
        try:
            actual = parse(fmt, output)
        except Exception as error:  # any parser error is a failure of the output
            print(f"{output.name}: does not parse: {error}")
            failures += 1
            continue
        difference = first_difference(actual, expected)
        if difference:
            where, got, wanted = difference
            print(f"{output.name}: at {where} parsed {got!r}, expected {wanted!r}")
            failures += 1
    print(f"{len(outputs)} outputs read, {failures} mismatches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
