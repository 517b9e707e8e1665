# Shared by the demo device's stand-in programs (sourced, not run).
#
# The stand-ins keep their state below /run/veld-demo, which the sandbox
# makes fresh for every start of the demo.

DEMO_STATE=/run/veld-demo
INFO_CONF=/etc/veldinfo.conf

demo_state_dir() {
	mkdir -p "$DEMO_STATE/$1" && printf '%s' "$DEMO_STATE/$1"
}

# Records one line in the demo's activity log, which the log collector puts
# into every debug bundle.
demo_note() {
	mkdir -p "$DEMO_STATE" &&
		printf '%s %s: %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "${0##*/}" "$*" \
			>>"$DEMO_STATE/activity.log"
}

# The value of KEY in /etc/veldinfo.conf, quotes stripped; empty when absent.
info_get() {
	[ -r "$INFO_CONF" ] || return 0
	sed -n "s/^$1=\"\{0,1\}\([^\"]*\)\"\{0,1\}\$/\1/p" "$INFO_CONF" | head -n 1
}

# Sets KEY="VALUE" in /etc/veldinfo.conf the way the system library does:
# under the exclusive lock on the file's .lock companion, rewritten into a
# temporary file beside it and renamed over it, other lines kept in order.
info_set() {
	key=$1 value=$2
	case $key$value in *'
'*) return 1 ;; esac
	(
		flock -x 9 || exit 1
		tmp=$(mktemp "$INFO_CONF.XXXXXX") || exit 1
		if [ -f "$INFO_CONF" ]; then
			K=$key L="$key=\"$value\"" awk '
				BEGIN { k = ENVIRON["K"]; line = ENVIRON["L"] }
				index($0, k "=") == 1 { if (!done) print line; done = 1; next }
				{ print }
				END { if (!done) print line }
			' "$INFO_CONF" >"$tmp"
		else
			printf '%s="%s"\n' "$key" "$value" >"$tmp"
		fi &&
			chmod 644 "$tmp" && mv -f "$tmp" "$INFO_CONF" || { rm -f "$tmp"; exit 1; }
	) 9>>"$INFO_CONF.lock"
}

# TEXT as the inside of a JSON string (backslash, quote and control
# characters escaped).
json_text() {
	printf '%s' "$1" | awk 'BEGIN { ORS = "" }
		{
			gsub(/\\/, "\\\\"); gsub(/"/, "\\\""); gsub(/\t/, "\\t"); gsub(/\r/, "\\r")
			gsub(/[\001-\037]/, " ")
			if (NR > 1) print "\\n"
			print
		}'
}
