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

# The URI of the first apt source of this system that gives Debian's own
# suite $1 by its codename (bookworm, bookworm-security, bookworm-backports),
# whatever the source calls it (bookworm, oldstable, stable): as the Release
# files the last apt-get update fetched name it. Another archive that calls
# its suite the same is passed over. Nothing when none does.
debian_mirror() {
  local origin=Debian
  # Backports' Release files name their origin apart.
  case $1 in *-backports) origin="Debian Backports" ;; esac
  # An apt that cannot read its sources finds none, rather than failing the
  # caller's assignment under set -e.
  { apt-get indextargets --format '$(REPO_URI)' "Codename: $1" "Origin: $origin" 'Target-Of: deb' 2>/dev/null ||
    true; } | sed -n '1s|/*$||p'
}

# Whether apt has the Release file of each of its sources, as the last
# apt-get update left them. That update warns of a source it cannot reach
# and goes on: where none it reached gives the suite sought, that one may.
apt_has_every_release() {
  local every fetched
  every=$(apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE)' 2>/dev/null | sort -u) ||
    return 1
  # With their Release fields: only the sources whose Release file apt has
  # (by the indexes it keeps of them).
  fetched=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 2>/dev/null | sort -u) || return 1
  [ "$every" = "$fetched" ]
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
