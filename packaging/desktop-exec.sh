# How the menu entry's Exec names the launcher: the rules that the installer (scripts/package
# puts this file into its shell header) and CMake's install step (which runs it with sh) share,
# so that both refuse the same prefixes. Both run it with LC_ALL=C, where a byte is a character.

# Whether $1 is UTF-8 text. iconv alone lets code points past U+10FFFF through; grep in a UTF-8
# locale alone would let everything through where that locale is missing.
utf8_text() {
    printf '%s' "$1" | iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1 &&
        printf '%s' "$1" | LC_ALL=C.UTF-8 grep -qax '.*'
}

# Succeeds when a menu entry's Exec can name a launcher under the folder $1; otherwise prints
# the one line that says why and fails. A desktop entry is UTF-8 text without control
# characters, and its Exec quoting has no plain form for " ` $ \ and %.
exec_refusal() {
    case $1 in
    *[[:cntrl:]]*)
        printf 'the name of the folder "%s" holds a control character (a tab or a line break, say), which a menu entry cannot hold; choose another\n' \
            "$(printf '%s' "$1" | tr '[:cntrl:]' '?')"
        return 1
        ;;
    esac
    if ! utf8_text "$1"; then
        printf 'the name of the folder "%s" is not UTF-8 text, which a menu entry needs; choose another\n' \
            "$(printf '%s' "$1" | tr '\200-\377' '?')"
        return 1
    fi
    case $1 in
    *[\"\`\$\\%]*)
        printf 'the folder "%s" cannot be named in a menu entry (its name holds one of " ` $ \\ %%); choose another\n' "$1"
        return 1
        ;;
    esac
}

# The Exec value that names the launcher $1: as it stands, or in double quotes when it holds a
# character that the entry's quoting reserves (a space, say).
exec_value() {
    case $1 in
    *[!A-Za-z0-9_./+,:=-]*) printf '"%s"\n' "$1" ;;
    *) printf '%s\n' "$1" ;;
    esac
}
