#!/bin/sh
# The build identity follows the checkout: a new commit rewrites the generated source with the
# new commit, and the same commit leaves the file (and its time) untouched.
set -eu
script="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
git -C "$dir" init -q
git -C "$dir" -c user.email=t@t -c user.name=t commit -q --allow-empty -m one
one="$(git -C "$dir" rev-parse --short=12 HEAD)"
out="$dir/gen/build_info.cpp"
mkdir -p "$dir/gen"
cmake -DSOURCE_DIR="$dir" -DOUT="$out" -DVERSION=9.9.9 -P "$script"
grep -q "kCommit\[\] = \"$one\"" "$out" || { echo "first commit not written"; cat "$out"; exit 1; }
before="$(stat -c %Y.%s "$out")"
sleep 1
cmake -DSOURCE_DIR="$dir" -DOUT="$out" -DVERSION=9.9.9 -P "$script"
[ "$(stat -c %Y.%s "$out")" = "$before" ] || { echo "unchanged commit rewrote the file"; exit 1; }
git -C "$dir" -c user.email=t@t -c user.name=t commit -q --allow-empty -m two
two="$(git -C "$dir" rev-parse --short=12 HEAD)"
cmake -DSOURCE_DIR="$dir" -DOUT="$out" -DVERSION=9.9.9 -P "$script"
grep -q "kCommit\[\] = \"$two\"" "$out" || { echo "new commit not written"; cat "$out"; exit 1; }
echo "build identity follows the commit"
