#!/usr/bin/python3
"""wrk on GET /api/tasks (50 tasks, 10 queues, 10 boxes, 10 stores) beside
wrk on a static file of the same size served with the same server options,
while a script task posts to a mailbox in a loop; the poster's rate idle and
under each load. Run from the build folder:
    /usr/bin/python3 ../bench/web/tasks_api_wrk.py [seconds]"""
import subprocess
import sys
import time

import wrkrun

SECONDS = int(sys.argv[1]) if len(sys.argv) > 1 else 10
PROGRAM = "bench/web/bench_tasks_api"


def wrk(url):
    return wrkrun.wrk(url, SECONDS)


def main():
    server = subprocess.Popen([PROGRAM, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        _, port, static, size = server.stdout.readline().split()

        def rounds():
            server.stdin.write("rounds\n")
            server.stdin.flush()
            return int(server.stdout.readline())

        def poster_rate(action):
            r0, t0 = rounds(), time.monotonic()
            result = action()
            r1, t1 = rounds(), time.monotonic()
            return (r1 - r0) / (t1 - t0), result

        time.sleep(1)  # the poster is up
        idle, _ = poster_rate(lambda: time.sleep(SECONDS))
        base = "http://127.0.0.1:%s" % port
        busy_api, (api, api_err) = poster_rate(lambda: wrk(base + "/api/tasks"))
        busy_static, (stat, stat_err) = poster_rate(lambda: wrk(base + static))
        print("document: %s bytes" % size)
        print("GET /api/tasks   %9.0f req/s %s" % (api, api_err))
        print("GET static file  %9.0f req/s %s" % (stat, stat_err))
        print("api / static     %9.2f (aim >= 0.5)" % (api / stat))
        print("poster idle      %9.0f rounds/s" % idle)
        print("poster under api %9.0f rounds/s = %.2f of idle (aim >= 0.9)" % (busy_api, busy_api / idle))
        print("poster under static %6.0f rounds/s = %.2f of idle" % (busy_static, busy_static / idle))
    finally:
        try:
            server.stdin.write("quit\n")
            server.stdin.flush()
            server.wait(timeout=20)
        except (OSError, subprocess.TimeoutExpired):
            server.kill()


main()
