# What scripts/setup, scripts/fuzz and scripts/debian-root need to know of
# the Debian release they run on. Sourced, not run.

# The clang of Debian release $1 (VERSION_ID): the one its `clang` package
# depends on, whose libclang-rt-N-dev holds libFuzzer and the sanitizer
# runtimes. A release not listed is asked of apt.
debian_clang() {
  case $1 in
    12) echo 14 ;;
    13) echo 19 ;;
    *) apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -1 ;;
  esac
}

# The URI of the first apt source of this system that serves suite $1 (such
# as bookworm or bookworm-security), from the one-line sources.list files and
# the deb822 .sources files alike; nothing when none does.
debian_mirror() {
  local suite=$1 dir=${APT_SOURCES_DIR:-/etc/apt}
  local lists=() deb822=()
  shopt -s nullglob
  lists=("$dir"/sources.list "$dir"/sources.list.d/*.list)
  deb822=("$dir"/sources.list.d/*.sources)
  shopt -u nullglob
  {
    if ((${#lists[@]})); then
      # deb [ options ] URI SUITE COMPONENT...
      sed -e 's/#.*//' -e 's/\[[^]]*\]//' "${lists[@]}" 2>/dev/null |
        awk -v suite="$suite" '$1 == "deb" && $3 == suite { print $2 }'
    fi
    if ((${#deb822[@]})); then
      # Stanzas of "Field: value" lines, apart by blank lines.
      local file
      for file in "${deb822[@]}"; do
        awk -v suite="$suite" '
          function stanza() {
            if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") && enabled !~ /^no$/ && uris != "") {
              split(uris, uri, " "); print uri[1]
            }
            types = suites = uris = enabled = ""
          }
          /^[ \t]*#/ { next }
          /^[ \t]*$/ { stanza(); next }
          { field = tolower($1); sub(/^[^:]*:[ \t]*/, ""); sub(/[ \t]+$/, "") }
          field == "types:" { types = $0 }
          field == "suites:" { suites = $0 }
          field == "uris:" { uris = $0 }
          field == "enabled:" { enabled = tolower($0) }
          END { stanza() }' "$file"
      done
    fi
  } | head -1
}

# The mirror that apt source URI $1 reaches: $1 itself, or for a mirror list
# on this disk (mirror+file:, mirror+copy:) the first http or https mirror it
# lists, which debootstrap and a root made from it can reach too; nothing,
# and a failure, when there is none. mirror: and mirror+http: lists are
# fetched by apt, not read here.
debian_mirror_uri() {
  local list
  case $1 in
    mirror+file:* | mirror+copy:*) list=${1#*:} ;;
    mirror:* | mirror+*) return 1 ;;
    *) echo "$1"; return 0 ;;
  esac
  case $list in //*) list=/${list#//*/} ;; esac
  [ -f "$list" ] || return 1
  # A mirror a line, anything after a tab its metadata; # starts a comment.
  awk -F '\t' '/^#/ { next } $1 ~ /^https?:\/\// { print $1; found = 1; exit } END { exit !found }' "$list"
}
