#!/bin/bash
# Requests/s and p99 latency (wrk) of a page script returning 2 KiB, as
# source and as bytecode, beside a 2 KiB static file served by the same
# harness and by Debian's civetweb program with the same options; then the
# static rate while 5 and 10 page requests wait in MBoxPopWait. Every rate
# is one wrk run of the same length and options; the ratios are over the
# civetweb program's static rate.
#
#   bench/web/pages.sh BUILD_DIR [SECONDS]
set -euo pipefail
BUILD=$(realpath "${1:?usage: pages.sh BUILD_DIR [SECONDS]}")
SECS=${2:-5}
HARNESS=$BUILD/tests/system/web/tavex_web_harness
WORK=$(mktemp -d)
HPID=""; CPID=""; WAITERS=()
cleanup() {
    for p in "${WAITERS[@]}"; do kill "$p" 2>/dev/null || true; done
    [ -n "$CPID" ] && kill "$CPID" 2>/dev/null || true
    exec 3>&- 2>/dev/null || true
    [ -n "$HPID" ] && { wait "$HPID" 2>/dev/null || true; }
    rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/pages"
head -c 2048 /dev/zero | tr '\0' 'x' > "$WORK/static.html"
echo 'sendResponse("'"$(cat "$WORK/static.html")"'");' > "$WORK/pages/src.js"
echo 'MBoxCreate("benchbox"); while (true) sleep(1000);' > "$WORK/idle.js"
echo 'MBoxPopWait("benchbox", 60000); sendResponse("late");' > "$WORK/pages/wait.js"
echo 'for (var i = 0; i < 10; i++) MBoxPost("benchbox", "go"); sendResponse("ok");' > "$WORK/pages/release.js"

mkfifo "$WORK/in"
"$HARNESS" "$WORK" < "$WORK/in" > "$WORK/out" 2> "$WORK/err" &
HPID=$!
exec 3> "$WORK/in"
cmd() {  # cmd TEXT REPLY-PREFIX
    local n; n=$(wc -l < "$WORK/out")
    echo "$1" >&3
    for _ in $(seq 200); do
        tail -n +"$((n + 1))" "$WORK/out" | grep -q "^harness: $2" && return 0
        sleep 0.05
    done
    echo "no reply to $1" >&2; exit 1
}
for _ in $(seq 200); do grep -q "^harness: port" "$WORK/out" 2>/dev/null && break; sleep 0.05; done
PORT=$(sed -n 's/^harness: port //p' "$WORK/out")
cmd "pages $WORK/pages" pages
cmd "compile $WORK/pages/src.js $WORK/pages/bc.js" compiled
cmd "page /src src.js" page
cmd "page /bc bc.js" page
cmd "page /wait wait.js" page
cmd "page /release release.js" page
cmd "task $WORK/idle.js" task

CPORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
civetweb -num_threads 15 -enable_keep_alive no -keep_alive_timeout_ms 0 -request_timeout_ms 10000 \
    -enable_auth_domain_check no -listening_ports "127.0.0.1:$CPORT" -document_root "$WORK" \
    -error_log_file "$WORK/civetweb-error.log" > /dev/null 2>&1 &
CPID=$!
sleep 0.5

RPS=""
measure() {  # measure LABEL URL; leaves the rate in RPS
    local out p99
    out=$(wrk -t2 -c16 -d"${SECS}s" --latency "$2")
    RPS=$(awk '/^Requests\/sec/ {print $2}' <<< "$out")
    p99=$(awk '$1 == "99%" {print $2}' <<< "$out")
    printf "%-34s %10s req/s   p99 %s\n" "$1" "$RPS" "$p99"
}

echo "peers: civetweb $(dpkg-query -W -f='${Version}' civetweb), wrk $(dpkg-query -W -f='${Version}' wrk)"
echo "machine: $(nproc) cores, shared; ${SECS}s per run"
measure "page script (source)" "http://127.0.0.1:$PORT/src"; SRC=$RPS
measure "page script (bytecode)" "http://127.0.0.1:$PORT/bc"; BC=$RPS
measure "static file (harness)" "http://127.0.0.1:$PORT/static.html"; STATIC=$RPS
measure "static file (civetweb program)" "http://127.0.0.1:$CPORT/static.html"; PEER=$RPS
awk -v s="$SRC" -v b="$BC" -v h="$STATIC" -v p="$PEER" 'BEGIN {
    printf "ratio over civetweb static: page source %.2f, page bytecode %.2f, harness static %.2f\n", s / p, b / p, h / p }'
for n in 5 10; do
    WAITERS=()
    for _ in $(seq "$n"); do curl -s -m 70 -o /dev/null "http://127.0.0.1:$PORT/wait" & WAITERS+=($!); done
    sleep 0.5
    measure "static, $n pages in MBoxPopWait" "http://127.0.0.1:$PORT/static.html"
    curl -s -m 10 -o /dev/null "http://127.0.0.1:$PORT/release"
    for p in "${WAITERS[@]}"; do wait "$p" 2>/dev/null || true; done
done
cmd "unpage /wait" unpaged
echo quit >&3
