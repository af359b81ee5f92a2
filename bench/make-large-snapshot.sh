#!/bin/sh
# Makes, once, a restic repository holding one snapshot of 200,000 files
# (2,000 folders of 100 files below /large), the baseline that index_bench
# compares its `ls` ingest against. Prints the repository's folder.
#
#   bench/make-large-snapshot.sh [folder [folders]]
#
# FOLDERS (default 2000) folders of 100 files each: 10000 makes the snapshot
# of a million files that cold_open_bench.py reads with the 32-bit plug-in.
# The folder defaults to /var/cache/tarnwick/bench/large-snapshot when
# /var/cache/tarnwick is writable, else build/bench/large-snapshot. The
# password is "bench"; the snapshot id is written to <folder>/snapshot-id.
set -eu
folders=${2:-2000}
if [ $# -ge 1 ]; then
  target=$1
elif [ -w /var/cache/tarnwick ]; then
  target=/var/cache/tarnwick/bench/large-snapshot
else
  target=$(cd "$(dirname "$0")/.." && pwd)/build/bench/large-snapshot
fi
if [ -s "$target/snapshot-id" ]; then
  echo "$target"
  exit 0
fi
command -v restic >/dev/null || { echo "restic is not installed" >&2; exit 1; }

rm -rf "$target"
mkdir -p "$target"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/large"
# Real-shaped names: folders and files with spaces and a few non-ASCII letters.
awk -v root="$work/large" -v folders="$folders" 'BEGIN {
  for (d = 0; d < folders; d++) {
    folder = sprintf("%s/Project %04d - Übersicht", root, d)
    printf "%s\n", folder > "/dev/stderr"
  }
}' 2>"$work/folders"
xargs -d '\n' mkdir -p < "$work/folders"
while IFS= read -r folder; do
  (cd "$folder" && seq -f "report %05g.txt" 0 99 | xargs -d '\n' touch)
done < "$work/folders"

export RESTIC_REPOSITORY="$target/repo" RESTIC_PASSWORD=bench
restic init --quiet
(cd "$work" && restic backup --quiet --host bench large)
restic snapshots --json --latest 1 | sed 's/.*"id":"\([0-9a-f]*\)".*/\1/' > "$target/snapshot-id.tmp"
mv "$target/snapshot-id.tmp" "$target/snapshot-id"
echo "$target"
