#!/usr/bin/python3
"""wrk on GET /api/endpoints with 100 channel streams published, beside wrk
on a static file of the same size from the same server. Run from the build
folder:
    /usr/bin/python3 ../bench/web/endpoints_wrk.py [seconds]"""
import subprocess
import sys

import wrkrun

SECONDS = int(sys.argv[1]) if len(sys.argv) > 1 else 10
PROGRAM = "bench/web/bench_endpoint_catalog"


def wrk(url):
    return wrkrun.wrk(url, SECONDS)


def main():
    server = subprocess.Popen([PROGRAM, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        while line and not line.startswith("ready "):
            line = server.stdout.readline()
        _, port, static, size = line.split()
        base = "http://127.0.0.1:%s" % port
        api, api_err = wrk(base + "/api/endpoints")
        stat, stat_err = wrk(base + static)
        print("document: %s bytes" % size)
        print("GET /api/endpoints %9.0f req/s %s" % (api, api_err))
        print("GET static file    %9.0f req/s %s" % (stat, stat_err))
        print("api / static       %9.2f (aim >= 0.5)" % (api / stat))
    finally:
        try:
            server.stdin.write("quit\n")
            server.stdin.flush()
            server.wait(timeout=20)
        except (OSError, subprocess.TimeoutExpired):
            server.kill()


if __name__ == "__main__":
    main()
