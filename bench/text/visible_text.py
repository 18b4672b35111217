#!/usr/bin/env python3
"""The visible text of an HTML page, made by Python's own HTML parser rather than the engine's:
the twin that bench/text/text_files_bench.sh sets an HTML page against. Each block ends a line;
scripts, styles and the head are left out. Usage: visible_text.py < page.html > page.txt"""
import argparse
import html.parser
import re
import sys

BLOCKS = {"p", "div", "h1", "h2", "h3", "h4", "h5", "h6", "li", "ul", "ol", "dl", "dt", "dd",
          "table", "tr", "td", "th", "pre", "blockquote", "br", "hr", "body", "section",
          "article", "header", "footer", "nav", "address", "caption"}
HIDDEN = {"head", "script", "style", "template", "noscript"}


class Visible(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts, self.hidden, self.pre = [], 0, 0

    def handle_starttag(self, tag, attrs):
        if tag in HIDDEN:
            self.hidden += 1
        if tag == "pre":
            self.pre += 1
        if tag in BLOCKS:
            self.parts.append("\n")

    def handle_endtag(self, tag):
        if tag in HIDDEN:
            self.hidden = max(0, self.hidden - 1)
        if tag == "pre":
            self.pre = max(0, self.pre - 1)
        if tag in BLOCKS:
            self.parts.append("\n")

    def handle_data(self, data):
        if not self.hidden:
            self.parts.append(data if self.pre else re.sub(r"\s+", " ", data))


# No arguments: --help prints the above, anything else is refused.
argparse.ArgumentParser(description=__doc__,
                        formatter_class=argparse.RawDescriptionHelpFormatter).parse_args()
parser = Visible()
parser.feed(sys.stdin.read())
lines = (line.strip() for line in "".join(parser.parts).split("\n"))
sys.stdout.write("".join(line + "\n" for line in lines if line))
