#!/bin/bash
# sandbox.sh ROOT CMD [ARGS...]
#
# Runs CMD in a private mount namespace in which
#   /etc  is an overlay of the real /etc with ROOT/etc as its upper layer
#         (files put in ROOT/etc show in /etc; writes land in ROOT/etc),
#   /tmp  is ROOT/tmp,
#   /dev  is an overlay with ROOT/.dev as upper layer, so /dev/log can be a
#         socket of the test's own.
# Nothing the daemon reads or writes under /etc, /tmp or /dev/log reaches the
# machine.  ROOT must not lie under /tmp (it would vanish behind the new /tmp).
# Needs root (CAP_SYS_ADMIN) for unshare and mount.
set -euo pipefail
root=$(realpath "$1")
shift
case "$root" in
/tmp | /tmp/*)
	echo "sandbox.sh: ROOT must not be under /tmp" >&2
	exit 2
	;;
esac
mkdir -p "$root/etc" "$root/tmp" "$root/.dev" "$root/.work/etc" "$root/.work/dev"
chmod 1777 "$root/tmp"
exec unshare --mount --propagation private bash -c '
	set -e
	root=$1
	shift
	mount -t overlay overlay -o "lowerdir=/etc,upperdir=$root/etc,workdir=$root/.work/etc" /etc
	mount --bind "$root/tmp" /tmp
	mount -t overlay overlay -o "lowerdir=/dev,upperdir=$root/.dev,workdir=$root/.work/dev" /dev
	exec "$@"
' sandbox "$root" "$@"
