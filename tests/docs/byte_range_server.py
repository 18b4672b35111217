#!/usr/bin/env python3
"""A static HTTP server on 127.0.0.1 that answers byte ranges, as every web server that serves
audio does: a browser seeks in an MP3 only when it may ask for a range, and Python's own
http.server answers each range with the whole file.

Usage: byte_range_server.py <port> <folder>
"""
import argparse
import functools
import http.server
import io
import os
import re


class Handler(http.server.SimpleHTTPRequestHandler):
    def send_head(self):
        wanted = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        path = self.translate_path(self.path)
        if not wanted or not os.path.isfile(path):
            return super().send_head()
        size = os.path.getsize(path)
        first = int(wanted[1])
        last = min(int(wanted[2] or size - 1), size - 1)
        if first > last:
            self.send_error(416)
            return None
        with open(path, "rb") as f:
            f.seek(first)
            body = f.read(last - first + 1)
        self.send_response(206)
        self.send_header("Content-Type", self.guess_type(path))
        self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        return io.BytesIO(body)


def main():
    parser = argparse.ArgumentParser(
        prog="tests/docs/byte_range_server.py",
        description="Serves a folder on 127.0.0.1, answering byte ranges.")
    parser.add_argument("port", type=int, help="the port to listen on")
    parser.add_argument("folder", help="the folder to serve")
    arguments = parser.parse_args()
    if not os.path.isdir(arguments.folder):
        parser.error(f"no folder {arguments.folder}")
    handler = functools.partial(Handler, directory=arguments.folder)
    http.server.ThreadingHTTPServer(("127.0.0.1", arguments.port), handler).serve_forever()


if __name__ == "__main__":
    main()
