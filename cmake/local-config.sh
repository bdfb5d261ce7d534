#!/bin/sh
# Writes the configuration `make run` uses, unless the file exists: the local listener, the
# state directory and the key file, all under the directory holding the file.
set -eu
file="$1"
[ -f "$file" ] && exit 0
dir="$(dirname "$file")"
mkdir -p "$dir"
cat > "$file" <<CONF
# local configuration for make run
listen: 127.0.0.1:17460
state: $dir/db
secret_key: $dir/secret.key
CONF
