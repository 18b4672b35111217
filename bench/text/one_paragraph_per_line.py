#!/usr/bin/env python3
"""A wrapped text's twin with each paragraph on one line, for bench/text/text_files_bench.sh.
A paragraph is told by its layout alone, as a reader sees it: a blank line, a heading in
capitals, a list item ("-", "*", "1.") and a line indented past the text of the one before begin
a new one; every other line continues the paragraph before it. A text in columns (an option and
its description on one line) keeps its lines. Usage: one_paragraph_per_line.py < in > out"""
import re
import sys

MARK = re.compile(r"^([-*+\u2022]|\d{1,3}[.)]|[A-Za-z]\))\s+")


def indent(line):
    return len(line.expandtabs()) - len(line.expandtabs().lstrip())


def text_column(line):
    body = line.expandtabs().lstrip()
    mark = MARK.match(body)
    return indent(line) + (mark.end() if mark else 0)


def heading(line):
    letters = [c for c in line if c.isalpha()]
    return len(letters) >= 2 and all(c.isupper() for c in letters)


paragraphs, previous = [], None
for line in sys.stdin.read().splitlines():
    if not line.strip():
        paragraphs.append("")
        previous = None
        continue
    continues = (previous is not None and not heading(previous) and not heading(line)
                 and not MARK.match(line.lstrip()) and indent(line) <= text_column(previous)
                 and not re.search(r"\S {3,}\S|\t", previous.strip()))
    if continues:
        paragraphs[-1] += " " + line.strip()
    else:
        paragraphs.append(line.rstrip())
    previous = line
sys.stdout.write("".join(p + "\n" for p in paragraphs))
