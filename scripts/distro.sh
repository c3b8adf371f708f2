#!/bin/sh
# Runs the project's own set-up in a fresh Debian root on this tree, as a
# user of that release would:
#   ./scripts/distro.sh trixie|bookworm example   ./scripts/run-example.sh
#   ./scripts/distro.sh trixie|bookworm build     ./scripts/build.sh
#   ./scripts/distro.sh trixie|bookworm test      ./scripts/test.sh [ctest arguments]
#   ./scripts/distro.sh trixie|bookworm unit      the build (no benchmarks), then
#                                                 the C++ tests
#   ./scripts/distro.sh trixie|bookworm run CMD   any command in the tree, e.g.
#                                                 ./scripts/cross.sh arm64 test or
#                                                 ./scripts/package.sh arm64
# The root is made with debootstrap (minbase) on first use and kept in
# TAVEX_DISTRO_DIR (/var/tmp/tavex-distro) between runs; the packages the
# step needs (for ./scripts/package.sh those of a package build, for the
# rest the test packages too) are installed in it by the project's own
# install script. The tree is bound into the root at its own path and
# builds into build-RELEASE (a cross build into build-RELEASE-ARCH). Every
# mount lives in a mount and process namespace of the run's own, so the
# kernel undoes them, and ends whatever the run left behind, however it
# exits. Needs root.
set -eu
cd "$(dirname "$0")/.."
TREE=$PWD

usage() { echo "usage: $0 trixie|bookworm example|build|test|unit|run [arguments]" >&2; exit 2; }
[ $# -ge 2 ] || usage
REL=$1 STEP=$2
shift 2
case "$REL" in trixie|bookworm) ;; *) usage ;; esac
case "$STEP" in
    example) CMD="./scripts/run-example.sh" ;;
    build) CMD="./scripts/build.sh" ;;
    test) CMD="./scripts/test.sh" ;;
    unit) CMD="TAVEX_TESTS=ON TAVEX_BENCH=OFF ./scripts/build.sh && ctest --test-dir \"\$BUILD_DIR\" -j\"\$(nproc)\" --output-on-failure --timeout 600 -E '^py_'" ;;
    run) [ $# -ge 1 ] || usage; CMD="" ;;
    *) usage ;;
esac
if [ "$(id -u)" -ne 0 ]; then
    echo "$0: making and entering a Debian root needs root (sudo $0 ...)" >&2
    exit 2
fi
for tool in debootstrap unshare chroot flock; do
    if ! command -v $tool >/dev/null 2>&1; then
        if [ $tool = debootstrap ]; then
            apt-get update -qq
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
        fi
        command -v $tool >/dev/null 2>&1 || { echo "$0: $tool is missing" >&2; exit 1; }
    fi
done

DIR=${TAVEX_DISTRO_DIR:-/var/tmp/tavex-distro}
ROOT=$DIR/$REL
MIRROR=${TAVEX_DISTRO_MIRROR:-http://deb.debian.org/debian}
mkdir -p "$DIR"
# One run at a time makes the root or installs into it; builds of several
# trees then run side by side.
exec 9>"$DIR/$REL.lock"
flock 9
if [ ! -f "$ROOT/.tavex-ready" ]; then
    rm -rf "$ROOT.part"
    echo "distro: making a Debian $REL root in $ROOT"
    if ! debootstrap --variant=minbase "$REL" "$ROOT.part" "$MIRROR" >"$DIR/$REL.debootstrap.log" 2>&1; then
        echo "distro: debootstrap $REL failed; its log: $DIR/$REL.debootstrap.log" >&2
        exit 1
    fi
    rm -rf "$ROOT"
    mv "$ROOT.part" "$ROOT"
    touch "$ROOT/.tavex-ready"
fi
cp /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null || true
# A worktree's git folder lies outside the tree: bound in too, so that git
# works inside as outside.
GITDIR=""
if command -v git >/dev/null 2>&1; then
    GITDIR=$(git -C "$TREE" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)
    case "$GITDIR" in "$TREE"/*|"") GITDIR="" ;; esac
fi

# Runs "$@" (a shell command line) in the root, in the tree.
inside() {
    unshare --mount --pid --fork --propagation private sh -eu -c '
        root=$1 tree=$2 gitdir=$3
        shift 3
        # The root a mount of its own, so that "/" inside is a mount point:
        # the tests make private mount namespaces (unshare -m, ip netns),
        # which change the propagation of "/".
        mount --bind "$root" "$root"
        mount -t proc proc "$root/proc"
        mount --rbind /sys "$root/sys"
        mount --rbind /dev "$root/dev"
        mkdir -p "$root$tree"
        mount --bind "$tree" "$root$tree"
        if [ -n "$gitdir" ]; then
            mkdir -p "$root$gitdir"
            mount --bind "$gitdir" "$root$gitdir"
        fi
        exec chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" ${CI:+CI=$CI} \
            BUILD_DIR="build-'"$REL"'" TAVEX_DISTRO="'"$REL"'" \
            ${TAVEX_JOBS:+TAVEX_JOBS=$TAVEX_JOBS} ${TAVEX_UNITY:+TAVEX_UNITY=$TAVEX_UNITY} \
            ${TAVEX_TESTS:+TAVEX_TESTS=$TAVEX_TESTS} ${TAVEX_BENCH:+TAVEX_BENCH=$TAVEX_BENCH} \
            "TAVEX_PACKAGE_MAINTAINER=${TAVEX_PACKAGE_MAINTAINER:-}" \
            /bin/sh -c "cd \"$tree\" && $*"
    ' sh "$ROOT" "$TREE" "$GITDIR" "$@"
}

# What the step needs, installed while the lock is held: a package build
# needs no test packages.
DEPS=test
case "$STEP" in
    example) DEPS="" ;;
    run) case "$1" in ./scripts/package.sh|scripts/package.sh) DEPS=package ;; esac ;;
esac
inside ./scripts/install-deps.sh $DEPS
flock -u 9
exec 9>&-

if [ "$STEP" = run ]; then
    quoted=""
    for a in "$@"; do quoted="$quoted '$(printf '%s' "$a" | sed "s/'/'\\\\''/g")'"; done
    inside "$quoted"
else
    for a in "$@"; do CMD="$CMD '$(printf '%s' "$a" | sed "s/'/'\\\\''/g")'"; done
    inside "$CMD"
fi
