# SPDX-License-Identifier: MIT
"""Parses the olmix command's output on stdin with the standard library's own
parsers and prints every value as one `path=value` line, the value as JSON,
so that a test can look values up: `records.0.tag="S"`. The argument names
the format:

  json    one JSON document (an object, or a watch's array of objects)
  ndjson  one JSON object per line; the line's index leads each path
  csv     a header row, then rows; the row's index leads each path
  text    `path: value` lines, texts quoted

The input must be UTF-8. Texts of csv cells and text lines are read back
from their escapes (\\n, \\xNN, ...), so that the same text gives the same
value in every format. A document that does not parse ends the program with
status 1."""
import csv
import json
import re
import sys

ESCAPE = re.compile(r'\\(x[0-9a-fA-F]{2}|.)')
NAMED = {"n": "\n", "r": "\r", "t": "\t"}


def unescaped(text):
    def one(match):
        e = match.group(1)
        return chr(int(e[1:], 16)) if len(e) == 3 else NAMED.get(e, e)
    return ESCAPE.sub(one, text)


def text_value(value):
    if len(value) >= 2 and value[0] == '"' and value[-1] == '"':
        return unescaped(value[1:-1])
    return int(value) if value.isdigit() else value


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
    text = sys.stdin.buffer.read().decode("utf-8")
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
        document = [dict(zip(header, map(unescaped, row))) for row in body]
    elif kind == "text":
        document = {}
        for line in text.split("\n")[:-1]:
            path, _, value = line.partition(": ")
            document[path] = text_value(value)
    else:
        raise ValueError("no format " + kind)
    out = []
    flatten([], document, out)
    print("\n".join(out))


if __name__ == "__main__":
    main()
