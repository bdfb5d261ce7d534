#!/bin/sh
# Installs the browser tests' npm package (playwright-core, pinned by package-lock.json) into
# DEST, a folder of the build tree. Runs `npm ci` only when the lock differs from the one last
# installed there, so an unchanged tree asks no registry. Scripts are never run: no package
# gets to download a browser.
#
#   install.sh SRC_DIR DEST_DIR
set -eu
src="$1"
dest="$2"
lock="$src/package-lock.json"
stamp="$dest/installed-lock.json"

# Two suites may start at once: the second waits here for the first's install, then finds it
# done.
mkdir -p "$dest"
exec 9>"$dest/.install-lock"
flock 9

if [ -f "$stamp" ] && [ -d "$dest/node_modules/playwright-core" ] && cmp -s "$lock" "$stamp"; then
  echo "playwright-core is installed as locked in $dest"
  exit 0
fi

for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is missing: install Debian's packages nodejs and npm (make test-deps does)" >&2
    exit 1
  fi
done
if ! node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 18 ? 0 : 1)'; then
  echo "Node $(node --version) is too old for the browser tests: 18 or later is needed" >&2
  exit 1
fi

rm -f "$stamp"
cp "$src/package.json" "$lock" "$dest/"
cd "$dest"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --no-update-notifier
cp package-lock.json "$stamp"
