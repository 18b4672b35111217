#!/usr/bin/env python3
"""A wrapped text's twin with each paragraph on one line, for bench/text/text_files_bench.sh.
A paragraph is told by its layout alone, as a reader sees it: a blank line, a heading in
capitals, a list item ("-", "*", "1.") and a line indented past the text of the one before (past
a list mark, or a term hanging before its description) begin a new one; every other line
continues the paragraph before it, a word hyphenated across the break ("‐") whole. Two lines in columns (a tab or
three blanks inside each) keep their break. Usage: one_paragraph_per_line.py < in > out"""
import argparse
import re
import sys

MARK = re.compile(r"^([-*+\u2022]|\d{1,3}[.)]|[A-Za-z]\))\s+")


def indent(line):
    return len(line.expandtabs()) - len(line.expandtabs().lstrip())


def text_column(line):
    body = line.expandtabs().lstrip()
    mark = MARK.match(body)
    hanging = re.match(r"^\S[^\t]{0,23}?\s{2,}(?=\S)", body)  # "-c     with -lt: sort by"
    return indent(line) + max(mark.end() if mark else 0, hanging.end() if hanging else 0)


def heading(line):
    letters = [c for c in line if c.isalpha()]
    return len(letters) >= 2 and all(c.isupper() for c in letters)


def in_columns(line):
    return re.search(r"\S {3,}\S|\t", line.strip()) is not None


# No arguments: --help prints the above, anything else is refused.
argparse.ArgumentParser(description=__doc__,
                        formatter_class=argparse.RawDescriptionHelpFormatter).parse_args()
paragraphs, previous = [], None
for line in sys.stdin.read().splitlines():
    if not line.strip():
        paragraphs.append("")
        previous = None
        continue
    continues = (previous is not None and not heading(previous) and not heading(line)
                 and not MARK.match(line.lstrip()) and indent(line) <= text_column(previous)
                 and not (in_columns(previous) and in_columns(line)))
    if continues and paragraphs[-1].endswith("\u2010") and line.strip()[:1].islower():
        paragraphs[-1] = paragraphs[-1][:-1] + line.strip()  # a word hyphenated by groff
    elif continues:
        paragraphs[-1] += " " + line.strip()
    else:
        paragraphs.append(line.rstrip())
    previous = line
sys.stdout.write("".join(p + "\n" for p in paragraphs))
