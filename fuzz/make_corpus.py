#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into the folder given:
<folder>/page_call and <folder>/driver_line. Seeds are made here rather than
kept in the repository."""
import json
import os
import sys


def nested(levels, inner="1"):
    return "[" * levels + inner + "]" * levels


def page_calls():
    call = '{"cmd":"plugin:app|version","callback":1,"key":"k",'
    yield call + '"payload":{}}'
    yield call + '"payload":{"a":[1,"two",{"b":null}],"c":-1.5e3}}'
    yield call + '"bytes":"AAH/"}'
    yield call + '"payload":{},"bytes":""}'
    yield call + '"bytes":"***"}'
    yield call + '"payload":' + nested(127) + "}"
    yield call + '"payload":' + nested(128) + "}"
    yield call + '"payload":' + nested(3000) + "}"
    yield '{"callback":' + nested(3000) + ',"cmd":"x"}'
    yield call + '"payload":"\\ud800"}'
    yield call + '"payload":"\xff"}'
    yield call + '"payload":"a\x00b"}'
    yield call + '"payload":[1,}'
    yield '{"cmd":"a","payload":{}}'
    yield '[1]'
    yield '{'


def driver_lines():
    lines = [
        '{"id":1,"cmd":"echo","args":{"x":[1,"two"]}}',
        '{"id":2,"cmd":"describe","bytes":"AAEC/w=="}',
        '{"id":3,"cmd":"describe","window":"w2","webview":"v2","url":"http://localhost:3001/a?b"}',
        '{"id":4,"cmd":"echo","key":"not-the-key"}',
        '{"id":5,"args":{}}',
        '{"id":6,"cmd":"echo","args":' + nested(127) + "}",
        '{"id":7,"cmd":"echo","args":' + nested(128) + "}",
        '{"id":' + nested(3000) + ',"cmd":"x"}',
        '{"id":8,"cmd":"echo","args":{"a":"\\ud800"}}',
        '{"id":9,"cmd":"echo","args":{"a":"x\x00y"}}',
        '{"id":10,"cmd":"echo","args":"' + "x" * 3000 + '"}',
        "not json",
        "",
    ]
    # The first byte of a seed picks the block size.
    yield "\x07" + "\n".join(lines) + "\n"
    for i, line in enumerate(lines):
        yield chr(i) + line + "\n"


def write(folder, seeds):
    os.makedirs(folder, exist_ok=True)
    for i, seed in enumerate(seeds):
        with open(os.path.join(folder, "seed-%03d" % i), "wb") as f:
            f.write(seed.encode("latin-1") if all(ord(c) < 256 for c in seed) else seed.encode("utf-8"))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_corpus.py FOLDER")
    write(os.path.join(sys.argv[1], "page_call"), page_calls())
    write(os.path.join(sys.argv[1], "driver_line"), driver_lines())


if __name__ == "__main__":
    main()
