#!/bin/sh
# Runs a command inside a private sandbox: own mount, IPC, network and pid
# namespaces; tmpfs over /tmp, /var/run, /var/log, /etc/config and
# /mnt/config; a private /dev; loopback up; GW_SBIN_DIR laid over /usr/sbin.
# The host's files and queues are never touched. Needs root.
#   sandbox.sh command [args...]
if [ -z "$GW_SANDBOX_STAGE" ]; then
    GW_SANDBOX_STAGE=1 exec unshare --mount --ipc --net --pid --fork --mount-proc \
        --propagation private "$0" "$@"
fi
set -e
[ "$(id -u)" = 0 ] || { echo "sandbox: needs root" >&2; exit 2; }

# /tmp first, so the staging area lives in the sandbox only.
mount -t tmpfs -o mode=1777 gwtmp /tmp
mkdir -p /tmp/.sbx/olddev /tmp/.sbx/etc-up /tmp/.sbx/etc-work
mount --rbind /dev /tmp/.sbx/olddev

mount -t tmpfs gwrun /var/run
mount -t tmpfs gwlog /var/log
mount -t tmpfs gwmnt /mnt
mkdir -p /mnt/config/config
# /etc stays readable; config goes on a tmpfs of its own
mount -t overlay gwetc -o lowerdir=/etc,upperdir=/tmp/.sbx/etc-up,workdir=/tmp/.sbx/etc-work /etc
mkdir -p /etc/config
mount -t tmpfs gwcfg /etc/config
mkdir -p /etc/config/endpoints

# Private /dev with a few nodes and a fresh pts instance; /dev/log is made
# by whoever listens for syslog records.
mount -t tmpfs -o mode=755 gwdev /dev
for n in null zero full random urandom tty; do
    touch /dev/$n
    mount --bind /tmp/.sbx/olddev/$n /dev/$n
done
mkdir -p /dev/pts /dev/shm
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts /dev/pts
ln -s pts/ptmx /dev/ptmx
mount -t tmpfs -o mode=1777 gwshm /dev/shm
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr
umount -l /tmp/.sbx/olddev

if [ -n "$GW_SBIN_DIR" ] && [ -d "$GW_SBIN_DIR" ]; then
    mount -t overlay gwsbin -o "lowerdir=$GW_SBIN_DIR:/usr/sbin" /usr/sbin
fi

ip link set lo up
export GW_SANDBOX=1
unset GW_SANDBOX_STAGE
cd "${GW_SANDBOX_CWD:-/}"
# Not exec: the shell stays pid 1 of the namespace and reaps orphans.
"$@"
rc=$?
exit $rc
