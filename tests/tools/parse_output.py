# SPDX-License-Identifier: MIT
"""Parses the olmix command's output on stdin with the standard library's own
parsers and prints every value as one `path=value` line, so that a test can
look values up: `records.0.tag=83`. The argument names the format:

  json    one JSON document (an object, or a watch's array of objects)
  ndjson  one JSON object per line; the line's index leads each path
  csv     a header row, then rows; the row's index leads each path

A document that does not parse ends the program with status 1."""
import csv
import json
import sys


def flatten(prefix, value, out):
    if isinstance(value, dict):
        for key, item in value.items():
            flatten(prefix + [str(key)], item, out)
    elif isinstance(value, list) and value and all(isinstance(v, (dict, list)) for v in value):
        for index, item in enumerate(value):
            flatten(prefix + [str(index)], item, out)
    else:
        out.append("%s=%s" % (".".join(prefix), json.dumps(value)))


def main():
    kind = sys.argv[1]
    text = sys.stdin.read()
    if kind == "json":
        document = json.loads(text)
    elif kind == "ndjson":
        lines = text.split("\n")
        if lines[-1] != "":
            raise ValueError("the last line has no line end")
        document = [json.loads(line) for line in lines[:-1]]
    elif kind == "csv":
        rows = list(csv.reader(text.splitlines(keepends=True), strict=True))
        header, body = rows[0], rows[1:]
        for row in body:
            if len(row) != len(header):
                raise ValueError("a row of %d cells under a header of %d" % (len(row), len(header)))
        document = [dict(zip(header, row)) for row in body]
    else:
        raise ValueError("no format " + kind)
    out = []
    flatten([], document, out)
    print("\n".join(out))


if __name__ == "__main__":
    main()
