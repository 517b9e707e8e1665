#!/bin/sh
# Demo stand-in: copies the log files a package names in its INFO key
# log_whitelist (paths separated by colons) into DIR. Only paths below
# /var/log are taken.
#   collector_package_whitelist.sh WHITELIST DIR
list=$1 dir=$2
[ -n "$dir" ] || { echo "usage: collector_package_whitelist.sh WHITELIST DIR" >&2; exit 2; }
mkdir -p "$dir" || exit 1
IFS=:
for path in $list; do
	case $path in
	*/../* | */..) echo "skipped $path" >>"$dir/whitelist.txt" ;;
	/var/log/*)
		if [ -e "$path" ]; then
			cp -R "$path" "$dir"/ && echo "copied $path" >>"$dir/whitelist.txt"
		else
			echo "missing $path" >>"$dir/whitelist.txt"
		fi
		;;
	*) echo "skipped $path" >>"$dir/whitelist.txt" ;;
	esac
done
