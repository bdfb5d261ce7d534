#!/bin/sh
# Installs the missing Debian packages of the given lists (default: debian-packages.txt); does
# nothing, and asks no mirror, when all are present, so repeated builds stay fast. With
# KESTRANE_DEPS_DRY_RUN set it only prints what it would install.
#
# Test servers (nginx, DNS, SMTP, MySQL) are started by the tests themselves on loopback, so
# their packages must not start or enable a system-wide service: a policy-rc.d refuses every
# service start for the duration of the install, and the units of the servers named in
# SERVICES are disabled afterwards.
set -eu
here="$(dirname "$0")"
[ $# -gt 0 ] || set -- "$here/debian-packages.txt"
SERVICES="nginx nsd unbound named bind9 mariadb mysql exim4 postfix"

missing=""
for list in "$@"; do
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
      '' | '#'*) continue ;;
      # "unless-on-path COMMANDS: PACKAGES": the packages are wanted only when one of the
      # commands is not on the PATH. A command that came from elsewhere (Node with its own npm,
      # say) is used as it is: Debian's package could conflict with it.
      'unless-on-path '*)
        spec="${line#unless-on-path }"
        found=1
        for c in ${spec%%:*}; do
          command -v "$c" >/dev/null 2>&1 || found=""
        done
        [ -n "$found" ] && continue
        line="${spec#*:}"
        ;;
    esac
    for p in $line; do
      dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
        missing="$missing $p"
    done
  done <"$list"
done
[ -z "$missing" ] && exit 0
if [ -n "${KESTRANE_DEPS_DRY_RUN:-}" ]; then
  echo "would install:$missing"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "missing Debian packages:$missing" >&2
    echo "install them as root first:  apt-get update && apt-get install -y --no-install-recommends$missing" >&2
    exit 1
  fi
  sudo="sudo"
fi

echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
policy=/usr/sbin/policy-rc.d
own_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# written by kestrane install-deps.sh for the duration of an install\nexit 101\n' |
    $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  own_policy=1
fi
status=0
{ $sudo apt-get update -qq && $sudo apt-get install -y -qq --no-install-recommends $missing; } ||
  status=$?
[ -z "$own_policy" ] || $sudo rm -f "$policy"

# The install may have enabled (and on a booted systemd, started) services the tests run
# themselves: stop and disable every one of them that is present.
for s in $SERVICES; do
  if command -v systemctl >/dev/null 2>&1 && systemctl cat "$s.service" >/dev/null 2>&1; then
    $sudo systemctl disable --now "$s.service" >/dev/null 2>&1 || true
  elif [ -x "/etc/init.d/$s" ]; then
    $sudo update-rc.d "$s" disable >/dev/null 2>&1 || true
  fi
done
exit $status
