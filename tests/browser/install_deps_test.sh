#!/bin/sh
# cmake/install-deps.sh asks for Debian's nodejs and npm only when node or npm is missing from
# the PATH (a Node from elsewhere brings an npm that Debian's package conflicts with), and for
# every plain package that is not installed. Runs the script dry, with a dpkg that knows no
# package and stand-in commands.
#
#   install_deps_test.sh INSTALL_DEPS_SH
set -eu
script="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '# a comment\nchromium\n\nunless-on-path node npm: nodejs npm\n' >"$work/list.txt"
for dir in both node-only; do
  mkdir -p "$work/$dir"
  for tool in sh grep dirname; do ln -s "$(command -v "$tool")" "$work/$dir/$tool"; done
  printf '#!/bin/sh\nexit 1\n' >"$work/$dir/dpkg-query"
  printf '#!/bin/sh\n' >"$work/$dir/node"
  chmod +x "$work/$dir/dpkg-query" "$work/$dir/node"
done
cp "$work/both/node" "$work/both/npm"

failed=0
expect() {
  got=$(KESTRANE_DEPS_DRY_RUN=1 PATH="$work/$1" sh "$script" "$work/list.txt")
  if [ "$got" = "$2" ]; then
    echo "ok: $1: $got"
  else
    echo "FAILED: $1: got \"$got\", want \"$2\""
    failed=1
  fi
}
expect both "would install: chromium"
expect node-only "would install: chromium nodejs npm"
exit $failed
