#!/bin/sh
[ -z "${MERROWTALK_INSTALLER_CHECK:-}" ] || exit 1; MERROWTALK_INSTALLER_CHECK=1; export MERROWTALK_INSTALLER_CHECK
{ { [ "$(head -c -64 <"$0" | sha256sum | cut -d ' ' -f 1)" = "$(tail -c 64 <"$0")" ]; } 2>/dev/null || { echo '@product@ installer: this installer is damaged (its checksum is wrong); download it again' >&2; false || exit; }; } </dev/null
{ { [ "$(head -c -64 <"$0" | sha256sum | cut -d ' ' -f 1)" = "$(tail -c 64 <"$0")" ]; } 2>/dev/null || { echo '@product@ installer: this installer is damaged (its checksum is wrong); download it again' >&2; false || exit; }; } </dev/null
# @product@ @version@ for Linux x86-64: a self-extracting installer, this shell script followed by
# a gzip-compressed tar archive of the program and the SHA-256 checksum of everything before it.
# Run it to install @product@ for yourself into ~/.local; "--help" says more. Made by
# scripts/package.
#
# The lines above check the whole file, this script as well as its archive, before anything else
# runs: a shell reads its script as it goes, so a damaged line further on would otherwise run.
# Each check is one command, so that most damage to it is a syntax error that runs nothing; the
# second stands in for a first one that was damaged otherwise, and the first line ends a damaged
# check that would run this file again. ("false || exit" ends with false's status: no changed
# digit can make it 0.)
unset MERROWTALK_INSTALLER_CHECK
set -u
umask 022
LC_ALL=C
export LC_ALL

product='@product@'
version='@version@'
identifier='@identifier@'
executable='@executable@'
port=44548
payload_bytes=@payload_bytes@
payload_sha256='@payload_sha256@'
header_bytes=@header_bytes@

usage() {
    cat <<EOT
Usage: $0 [--prefix DIR] [--update] [--check]
       $0 --uninstall [--purge] [--prefix DIR]

Installs $product $version for the current user into ~/.local, or into DIR: the program in
lib/merrowtalk/$version/, the command bin/$executable, the menu entry
share/applications/$identifier.desktop, its icons and its AppStream file. Versions are
kept side by side and the new one is switched in last, so a failed or interrupted install
leaves the old one working. Then it starts $product, once a running older copy has ended.

  --prefix DIR   install into DIR (or uninstall from there) instead of ~/.local
  --update       as $product runs it to update itself, once it has ended: says what it did on
                 standard output, and a failed install starts the version in use again
  --check        only check that this installer is whole and would install with the other
                 options (into that folder, say): ends with 0, or with one line that says why
                 not; changes nothing and starts nothing
  --uninstall    remove what the installer installed; your settings and the chat's data stay
  --purge        with --uninstall, also remove your settings and the chat's stored data
  --help         show this text
EOT
}

# What the installer did goes to a terminal, or to the updating program's log; a failure always
# ends in one line.
updating=no
say() {
    if [ -t 1 ] || [ "$updating" = yes ]; then
        printf '%s\n' "$*"
    fi
}

# After a failed install the version in use starts again, as the new one would have: the
# updating program ended when it started the installer.
restart_on_failure=no
fail() {
    printf '%s installer: %s\n' "$product" "$*" >&2
    if [ "$restart_on_failure" = yes ] && [ -n "${DISPLAY:-}" ] && [ -n "$prefix" ] &&
        [ -x "$lib/current/$executable" ] && wait_until_free 3; then
        start_program "$lib/current/$executable" "again"
    fi
    exit 1
}

# The first line of what a failed command wrote, for the one line that says why.
reason() {
    if [ -s "$1" ]; then
        head -n 1 "$1" | sed 's/^[a-z]*: //'
    else
        echo "is the disk full?"
    fi
}

@desktop_exec_rules@

# The options are only noted here: what is wrong with them is said once the version in use can
# be started again.
action=install
purge=no
checking=no
prefix=
wrong=
while [ $# -gt 0 ]; do
    case $1 in
    -h | --help)
        usage
        exit 0
        ;;
    --uninstall) action=uninstall ;;
    --purge) purge=yes ;;
    --update) updating=yes ;;
    --check) checking=yes ;;
    --prefix)
        if [ $# -ge 2 ]; then
            prefix=$2
            shift
        else
            [ -n "$wrong" ] || wrong="--prefix needs a folder (see --help)"
        fi
        ;;
    --prefix=*) prefix=${1#--prefix=} ;;
    *) [ -n "$wrong" ] || wrong="unknown argument \"$1\" (see --help)" ;;
    esac
    shift
done

if [ -z "$prefix" ] && [ -n "${HOME:-}" ]; then
    prefix=$HOME/.local
fi
case $prefix in
'' | /*) ;;
*) prefix=$(pwd)/$prefix ;;
esac
lib=$prefix/lib/merrowtalk
launcher=$prefix/bin/$executable
entry=$prefix/share/applications/$identifier.desktop
data_home=${XDG_DATA_HOME:-${HOME:-/nonexistent}/.local/share}
cache_home=${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}
# The record of what installs made in the prefix beside the program's files: folders (ending in
# "/") and the menu cache file, one a line relative to the prefix. An uninstall removes them again
# once nothing else is in them.
made_record=$lib/.made-by-install

# --- The running program -------------------------------------------------------------------------

# The session bus, where the single-instance name lives; none when no address is known (asking
# without one could start a bus of its own).
bus_address() {
    if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
        printf '%s' "$DBUS_SESSION_BUS_ADDRESS"
    elif [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -S "$XDG_RUNTIME_DIR/bus" ]; then
        printf 'unix:path=%s' "$XDG_RUNTIME_DIR/bus"
    fi
}

# Calls a method of the bus itself with the name as its argument; prints the answer's value.
bus_ask() {
    address=$(bus_address)
    [ -n "$address" ] || return 1
    if command -v gdbus >/dev/null 2>&1; then
        DBUS_SESSION_BUS_ADDRESS=$address gdbus call --session --dest org.freedesktop.DBus \
            --object-path /org/freedesktop/DBus --method "org.freedesktop.DBus.$1" \
            "$identifier" 2>/dev/null | tr -dc 'a-z0-9 ' | awk '{ print $NF }'
    elif command -v dbus-send >/dev/null 2>&1; then
        DBUS_SESSION_BUS_ADDRESS=$address dbus-send --session --print-reply=literal \
            --dest=org.freedesktop.DBus /org/freedesktop/DBus "org.freedesktop.DBus.$1" \
            "string:$identifier" 2>/dev/null | awk '{ print $NF }'
    else
        return 1
    fi
}

name_taken() {
    [ "$(bus_ask NameHasOwner)" = true ]
}

# The socket inode of a listener on the program's loopback port, if any.
port_listener() {
    hex=$(printf '%04X' "$port")
    awk -v hex="$hex" '$4 == "0A" && substr($2, length($2) - 4) == ":" hex { print $10; exit }' \
        /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

in_use() {
    [ -n "$(port_listener)" ] || name_taken
}

# Waits up to $1 seconds for the single-instance name and the port to be free.
wait_until_free() {
    ticks=$(($1 * 10))
    while in_use; do
        [ "$ticks" -gt 0 ] || return 1
        sleep 0.1
        ticks=$((ticks - 1))
    done
}

# The processes of the program installed under this prefix.
our_copies() {
    real_lib=$(cd "$lib" 2>/dev/null && pwd -P) || return 0
    pattern=$(printf '%s' "$real_lib" | sed 's/[][*?\\]/\\&/g')
    find /proc/[0-9]*/exe -maxdepth 0 -lname "$pattern/*" 2>/dev/null | cut -d / -f 3
}

# Asks the running copies of the program installed here to end, as they do when the session ends,
# and waits up to 30 seconds for them to go.
end_our_copies() {
    pids=$(our_copies)
    [ -n "$pids" ] || return 0
    for pid in $pids; do
        say "Ending the running $product (process $pid)."
        kill -TERM "$pid" 2>/dev/null
    done
    ticks=300
    while [ -n "$(our_copies)" ]; do
        [ "$ticks" -gt 0 ] || return 1
        sleep 0.1
        ticks=$((ticks - 1))
    done
}

# The session of the process $1; nothing once it has gone.
session_of() {
    sed -n 's/^.*) [^ ]* [^ ]* [^ ]* \([0-9]*\) .*$/\1/p' "/proc/$1/stat" 2>/dev/null
}

# Starts the program $1 in the background, in a session of its own, detached from the
# installer's output and lock; $2 says which.
start_program() {
    cd / || return 1
    unset DESKTOP_STARTUP_ID
    if command -v setsid >/dev/null 2>&1; then
        setsid "$1" </dev/null >/dev/null 2>&1 9>&- &
        # Until it leads its own session, a signal to the installer's process group as the
        # installer ends (a closed terminal, say) would end it too.
        ticks=100
        while [ "$(session_of $!)" = "$(session_of $$)" ] && [ "$ticks" -gt 0 ]; do
            sleep 0.01
            ticks=$((ticks - 1))
        done
    else
        nohup "$1" </dev/null >/dev/null 2>&1 9>&- &
    fi
    say "Started $product $2 (process $!)."
}

# Folders (and the menu cache file) made by this install, for the record; see made_record.
made=
# Notes the folder $1 (relative to the prefix) and those above it that are not there yet, before
# they are made.
note_new_folders() {
    folder=$1
    while [ "$folder" != . ] && [ "$folder" != / ]; do
        if [ ! -e "$prefix/$folder" ] && [ ! -L "$prefix/$folder" ]; then
            made="$made$folder/
"
        fi
        folder=$(dirname "$folder")
    done
}

# Adds what this install made to the record, under the install's lock.
save_made() {
    [ -n "$made" ] || return 0
    { cat "$made_record" 2>/dev/null; printf '%s' "$made"; } | sort -u >"$made_record.new-$$" &&
        mv -f "$made_record.new-$$" "$made_record"
    made=
}

# A menu cache file that lists nothing but its heading.
lists_nothing() {
    [ -f "$1" ] && ! grep -qv -e '^\[MIME Cache\]$' -e '^$' "$1"
}

refresh_caches() {
    applications=$prefix/share/applications
    if command -v update-desktop-database >/dev/null 2>&1 && [ -d "$applications" ]; then
        # An uninstall keeps a cache current but never makes one.
        if [ -e "$applications/mimeinfo.cache" ]; then
            update-desktop-database -q "$applications" 2>/dev/null
        elif [ "$action" = install ]; then
            update-desktop-database -q "$applications" 2>/dev/null
            if [ -e "$applications/mimeinfo.cache" ]; then
                made="${made}share/applications/mimeinfo.cache
"
            fi
        fi
    fi
    hicolor=$prefix/share/icons/hicolor
    if command -v gtk-update-icon-cache >/dev/null 2>&1 && [ -d "$hicolor" ]; then
        if [ -f "$hicolor/index.theme" ]; then
            gtk-update-icon-cache -q -f "$hicolor" 2>/dev/null
        elif [ -f "$hicolor/icon-theme.cache" ]; then
            # A cache without the theme's index: kept current, never made anew.
            gtk-update-icon-cache -q -f -t "$hicolor" 2>/dev/null
        fi
    fi
    if command -v xdg-desktop-menu >/dev/null 2>&1; then
        xdg-desktop-menu forceupdate >/dev/null 2>&1
    fi
    return 0
}

# --- The options ---------------------------------------------------------------------------------

# The updating program has ended: from here on every failure starts the version in use again. A
# check changes nothing and starts nothing.
if [ "$checking" = no ]; then
    restart_on_failure=$updating
fi
[ -z "$wrong" ] || fail "$wrong"
[ -n "$prefix" ] || fail "HOME is not set; name the folder to install into with --prefix"
if [ "$purge" = yes ] && [ "$action" != uninstall ]; then
    fail "--purge goes with --uninstall (see --help)"
fi
if [ "$updating" = yes ] && [ "$action" != install ]; then
    fail "--update goes with an install (see --help)"
fi
if [ "$checking" = yes ] && [ "$action" != install ]; then
    fail "--check goes with an install (see --help)"
fi
if [ "$action" = install ]; then
    why=$(exec_refusal "$prefix") || fail "$why"
fi
[ "$checking" = no ] || exit 0

# --- Uninstalling --------------------------------------------------------------------------------

if [ "$action" = uninstall ]; then
    end_our_copies || fail "the running $product did not end; end it and try again"
    made=$(cat "$made_record" 2>/dev/null)
    removed=
    if [ -L "$launcher" ]; then
        case $(readlink "$launcher") in
        ../lib/merrowtalk/*)
            rm -f "$launcher" || fail "cannot remove $launcher"
            removed="$removed $launcher"
            ;;
        esac
    fi
    for file in "$entry" "$prefix/share/metainfo/$identifier.metainfo.xml" \
        "$prefix"/share/icons/hicolor/*/apps/"$identifier".png; do
        if [ -f "$file" ]; then
            rm -f "$file" || fail "cannot remove $file"
            removed="$removed $file"
        fi
    done
    if [ -e "$lib" ]; then
        rm -rf "$lib" || fail "cannot remove $lib"
        removed="$removed $lib"
    fi
    refresh_caches
    # What the installs made beside the program's files goes too, once nothing else is in it;
    # deepest first, so that a folder goes after what it held.
    tidied=
    for thing in $(printf '%s\n' "$made" | sort -r); do
        case $thing in
        /* | *..*) continue ;;
        */)
            rmdir "$prefix/$thing" 2>/dev/null && tidied="$tidied $prefix/${thing%/}"
            ;;
        share/applications/mimeinfo.cache)
            if lists_nothing "$prefix/$thing"; then
                rm -f "$prefix/$thing" && tidied="$tidied $prefix/$thing"
            fi
            ;;
        esac
    done
    if [ -z "$removed" ]; then
        say "$product is not installed in $prefix."
    else
        say "Removed$removed."
    fi
    if [ -n "$tidied" ]; then
        say "Removed what the install made for them, now empty:$tidied."
    fi
    kept=
    for dir in "$data_home/$identifier" "$data_home/$executable" "$cache_home/$executable"; do
        if [ ! -e "$dir" ]; then
            continue
        elif [ "$purge" = yes ]; then
            rm -rf "$dir" || fail "cannot remove $dir"
            say "Removed $dir."
        else
            kept="$kept $dir"
        fi
    done
    if [ -n "$kept" ]; then
        say "Kept your settings and the chat's data:$kept (--uninstall --purge removes them)."
    fi
    exit 0
fi

# --- Installing ----------------------------------------------------------------------------------

note_new_folders lib/merrowtalk
error=$(mkdir -p "$lib" 2>&1) || fail "cannot create $lib: ${error##*: }"
[ -w "$lib" ] || fail "cannot write to $lib"

# One install at a time into a prefix; the lock goes with the installer's end. A failed
# redirection of exec alone would end the shell before it could say why.
if command -v flock >/dev/null 2>&1; then
    { command exec 9>>"$lib/.lock"; } 2>/dev/null || fail "cannot write to $lib/.lock"
    flock -w 120 9 || fail "another installation into $prefix did not finish within two minutes"
fi

restart_on_failure=yes

# What an interrupted install left behind is of no use.
rm -rf "$lib"/.install-* "$lib"/.current.* 2>/dev/null

work=$(mktemp -d "$lib/.install-XXXXXX" 2>/dev/null) || fail "cannot write to $lib"
installed_dir=
switched=no
cleanup() {
    if [ -f "$work/written" ]; then
        while IFS= read -r file; do
            rm -f "$file"
        done <"$work/written"
    fi
    rm -rf "$work"
    if [ "$switched" = no ] && [ -n "$installed_dir" ]; then
        rm -rf "${lib:?}/$installed_dir"
    fi
    save_made
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The copy of the archive is checked whole before anything of it is unpacked.
{ tail -c "+$((header_bytes + 1))" "$0" | head -c "$payload_bytes"; } >"$work/archive" 2>"$work/error" ||
    fail "cannot copy the archive to $lib: $(reason "$work/error")"
size=$(wc -c <"$work/archive")
[ "$size" -eq "$payload_bytes" ] ||
    fail "this installer is damaged (its archive has $size bytes, not $payload_bytes); download it again"
sum=$(sha256sum "$work/archive" | cut -d ' ' -f 1)
[ "$sum" = "$payload_sha256" ] ||
    fail "this installer is damaged (its archive's checksum is wrong); download it again"

mkdir "$work/new" || fail "cannot write to $work"
tar -xzf "$work/archive" -C "$work/new" --no-same-owner 2>"$work/error" ||
    fail "cannot unpack the program into $lib: $(reason "$work/error")"
rm -f "$work/archive"
unpacked=$work/new/lib/merrowtalk/$version
if [ ! -x "$unpacked/$executable" ] ||
    [ ! -f "$unpacked/merrowtalk-web-process/libmerrowtalk_page_bridge.so" ]; then
    fail "this installer is damaged (the program is missing from its archive); download it again"
fi

previous=$(readlink "$lib/current" 2>/dev/null) || previous=

# Beside the old versions under a name of its own: a copy of the same version that is not in use
# is left over from an earlier attempt.
if [ -d "$lib/$version" ] && [ "$previous" != "$version" ]; then
    rm -rf "${lib:?}/$version"
fi
installed_dir=$version
n=2
while [ -e "$lib/$installed_dir" ]; do
    installed_dir=${version}_$n
    n=$((n + 1))
done
mv "$unpacked" "$lib/$installed_dir" 2>"$work/error" ||
    fail "cannot move the program into $lib: $(reason "$work/error")"

# The shared files are first written whole beside their places, then renamed into them. The
# entry's Exec names the launcher here.
exec_path=$(exec_value "$launcher")
(cd "$work/new" && find share -type f) >"$work/shared" || fail "cannot read the unpacked files"
: >"$work/written"
while IFS= read -r file; do
    target=$prefix/$file
    note_new_folders "$(dirname "$file")"
    mkdir -p "$(dirname "$target")" 2>"$work/error" ||
        fail "cannot create $(dirname "$target"): $(reason "$work/error")"
    echo "$target.new-$$" >>"$work/written"
    if [ "$file" = "share/applications/$identifier.desktop" ]; then
        EXEC_LINE="Exec=$exec_path" awk '/^Exec=/ { print ENVIRON["EXEC_LINE"]; next } { print }' \
            "$work/new/$file" >"$target.new-$$" 2>"$work/error"
    else
        cp "$work/new/$file" "$target.new-$$" 2>"$work/error"
    fi || fail "cannot write $target: $(reason "$work/error")"
    chmod 644 "$target.new-$$" || fail "cannot write $target"
done <"$work/shared"
note_new_folders bin
mkdir -p "$prefix/bin" 2>"$work/error" || fail "cannot create $prefix/bin: $(reason "$work/error")"
echo "$launcher.new-$$" >>"$work/written"
ln -s "../lib/merrowtalk/current/$executable" "$launcher.new-$$" 2>"$work/error" ||
    fail "cannot create $launcher: $(reason "$work/error")"
echo "$lib/.current.$$" >>"$work/written"
ln -s "$installed_dir" "$lib/.current.$$" 2>"$work/error" ||
    fail "cannot write to $lib: $(reason "$work/error")"

while IFS= read -r file; do
    mv -f "$prefix/$file.new-$$" "$prefix/$file" 2>"$work/error" ||
        fail "cannot write $prefix/$file: $(reason "$work/error")"
done <"$work/shared"
mv -Tf "$launcher.new-$$" "$launcher" 2>"$work/error" ||
    fail "cannot create $launcher: $(reason "$work/error")"
# The switch: one rename, after which the new version is the one that starts.
mv -Tf "$lib/.current.$$" "$lib/current" 2>"$work/error" ||
    fail "cannot switch to the new version in $lib: $(reason "$work/error")"
switched=yes
restart_on_failure=no
: >"$work/written"
say "Installed $product $version in $prefix: $lib/$installed_dir, $launcher, $entry and its icons."

# Older versions than the one just replaced are of no more use.
for dir in "$lib"/*/; do
    name=$(basename "$dir")
    if [ "$name" != "$installed_dir" ] && [ "$name" != "$previous" ] && [ "$name" != current ]; then
        rm -rf "${lib:?}/$name" && say "Removed the old version $name."
    fi
done
refresh_caches

# Started once the version it replaces has ended: a start while that one still holds the name
# would only hand over to it.
if [ -z "${DISPLAY:-}" ]; then
    say "Not starting $product: there is no display. Start it with $launcher."
    exit 0
fi
if ! wait_until_free 3; then
    end_our_copies
    if ! wait_until_free 30; then
        printf '%s installer: installed %s but did not start it: another program holds its name or port %s\n' \
            "$product" "$version" "$port" >&2
        exit 0
    fi
fi
start_program "$launcher" "$version"
exit 0
