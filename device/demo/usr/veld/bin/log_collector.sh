#!/bin/sh
# Demo stand-in for the system log collector: fills DIR with the device's
# logs and a few facts about it.
#   log_collector.sh DIR
. /usr/veld/share/demo/lib.sh
dir=$1
[ -n "$dir" ] || { echo "usage: log_collector.sh DIR" >&2; exit 2; }
mkdir -p "$dir" || exit 1
cp -R /var/log/txo/. "$dir"/ || exit 1
cat /etc/veldinfo.conf >"$dir/veldinfo.conf" 2>/dev/null
cat /etc.defaults/VERSION >"$dir/VERSION" 2>/dev/null
{
	echo "== /proc/partitions"; cat /proc/partitions
	echo "== /proc/mdstat"; cat /proc/mdstat
	echo "== df"; df -k /volume1 2>/dev/null
} >"$dir/storage.txt"
[ -f "$DEMO_STATE/activity.log" ] && cp "$DEMO_STATE/activity.log" "$dir/demo-activity.log"
date '+collected %Y-%m-%d %H:%M:%S %Z' >"$dir/collected.txt"
# A crash of the web server left a small core dump, named after the host as
# the kernel names them: no text, so a masked bundle leaves it out.
printf '\177ELF\002\001\001\000\000\000\001\002\003\004\005\006\007\016\017vx420 192.168.1.23\000\001\002' \
	>"$dir/core.vx420.webapid.4711"
