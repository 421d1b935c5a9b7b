"""scripts/debian.sh finds Debian's mirror as apt does: the apt source
whose Release files name Debian's own suite by its codename, whatever the
source calls the suite, and not another archive that calls it the same.

scripts/debian-root: whatever the spelling of its root's path, the
machine sees nothing a run mounts, while its command runs in the root or
after it, one that fails included, and nothing new in its /dev: the root has
a /dev of its own. The settings a run gives the root reach nothing outside
it through a link left in there; an apt source that names a mirror list on
this disk gives debootstrap and the root the first http or https mirror it
lists, and one that lists none is refused in one line. A link left in the
root at a mount point that leads out of it, a directory the script did not
make, and a mount of the machine's in the root are refused in one line too:
nothing is mounted through the one, nothing in the others removed. A link
into the root's /dev reaches nothing of the machine's, and a volume mounted
at the root's path is used as it is and stays mounted. Whether a run is in
a namespace of its own is told by the namespaces: a variable inherited from
elsewhere mounts nothing where the caller sees it, and an unshare that makes
no namespace is refused in one line.

The runs take a root that a stand-in debootstrap makes of a few of this
machine's programs, in a mount namespace of their own whose /dev is a
stand-in too, with shared propagation as systemd leaves a machine's mounts:
what a faulty run would leave mounted, mount where the machine sees it, or
delete through a mount, is theirs alone."""

import json
import os
import pathlib
import shutil
import subprocess
import typing

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def debian_mirror_uri(uri: str) -> tuple[int, str]:
    run = subprocess.run(["bash", "-c", '. scripts/debian.sh && debian_mirror_uri "$1"', "bash", uri], cwd=ROOT,
                         capture_output=True, text=True, timeout=30)
    assert run.stderr == ""
    return run.returncode, run.stdout


# Mirror lists as apt-transport-mirror(1) gives them: a URI a line, its
# metadata after a tab; what the root cannot reach is passed over.
LISTED = ("# local first\n\nfile:/srv/debian/\tpriority:1\nhttp://a.example/debian\tpriority:2 type:deb\n"
          "https://b.example/debian\n")
ONLY_LOCAL = "file:/srv/debian/\n# http://commented.example/debian\n"


@pytest.mark.parametrize("list_text, spelling, resolved", [
    (LISTED, "mirror+file://{list}", "http://a.example/debian"),
    (LISTED, "mirror+file:{list}", "http://a.example/debian"),
    (LISTED, "mirror+copy://{list}", "http://a.example/debian"),
    ("https://b.example/debian\n", "mirror+file://localhost{list}", "https://b.example/debian"),
    (ONLY_LOCAL, "mirror+file://{list}", None),
    ("", "mirror+file://{list}", None),
    (None, "mirror+file://{list}", None),
    # Fetched by apt over the network: not a file here.
    (None, "mirror://lists.example/debian.list", None),
    (None, "mirror+https://lists.example/debian.list", None),
    (None, "http://c.example/debian", "http://c.example/debian"),
], ids=["three-slashes", "one-slash", "copy", "localhost", "only-local", "empty", "missing", "mirror-remote",
        "mirror-https", "plain"])
def test_a_mirror_list_on_this_disk_gives_its_first_http_or_https_mirror(tmp_path, list_text, spelling, resolved):
    listed = tmp_path / "debian.list"
    if list_text is not None:
        listed.write_text(list_text)
    code, out = debian_mirror_uri(spelling.format(list=listed))
    assert (code, out) == ((0, resolved + "\n") if resolved else (1, ""))


def apt_config(directory: pathlib.Path, sources: str, releases: dict[tuple[str, str], str],
               one_line: bool = False) -> dict[str, str]:
    """An environment whose apt-get has `sources` alone, and the Release
    fields {(URI, suite as a source names it): fields} as if an apt-get
    update had fetched them (an index of each target beside them)."""
    (directory / "sources.list.d").mkdir(parents=True)
    (directory / "lists").mkdir()
    (directory / ("sources.list" if one_line else "sources.list.d/test.sources")).write_text(sources)
    (directory / "apt.conf").write_text("".join(f'{name} "{directory / path}";\n' for name, path in [
        ("Dir::Etc::SourceList", "sources.list"), ("Dir::Etc::SourceParts", "sources.list.d"),
        ("Dir::State::Lists", "lists")]))
    env = {**os.environ, "APT_CONFIG": str(directory / "apt.conf")}
    if not releases:
        return env
    targets = subprocess.run(["apt-get", "indextargets", "--no-release-info", "--format",
                              "$(FILENAME)\t$(METAKEY)\t$(REPO_URI)\t$(RELEASE)"], env=env, check=True,
                             capture_output=True, text=True, timeout=60).stdout.splitlines()
    assert targets
    for target in targets:
        filename, metakey, uri, suite = target.split("\t")
        fields = releases.get((uri.rstrip("/"), suite))
        if fields is not None:
            # Named as apt names the Release file of the index beside it.
            prefix = filename[:-len(metakey.replace("/", "_"))]
            pathlib.Path(prefix + "Release").write_text(fields + f"Suite: {suite}\n")
            pathlib.Path(filename).touch()
    return env


def debian_mirror(env: dict[str, str], suite: str) -> str:
    # As the scripts take it: an assignment, under set -e.
    run = subprocess.run(["bash", "-c", 'set -euo pipefail; . scripts/debian.sh; found=$(debian_mirror "$1"); '
                          'echo "$found"', "bash", suite], cwd=ROOT, env=env, capture_output=True, text=True,
                         timeout=60)
    assert (run.returncode, run.stderr) == (0, "")
    return run.stdout.removesuffix("\n")


DEBIAN_12 = "Origin: Debian\nCodename: bookworm\n"
STANZA = "Types: deb\nURIs: {}\nSuites: {}\nComponents: main\n"


@pytest.mark.parametrize("sources, releases, suite, found", [
    (STANZA.format("http://deb.example/debian", "oldstable oldstable-updates"),
     {("http://deb.example/debian", "oldstable"): DEBIAN_12,
      ("http://deb.example/debian", "oldstable-updates"): "Origin: Debian\nCodename: bookworm-updates\n"},
     "bookworm", "http://deb.example/debian"),
    # An archive of another origin that calls its suite the same, first.
    (STANZA.format("http://vendor.example/apt", "bookworm") + "\n" +
     STANZA.format("http://deb.example/debian", "stable"),
     {("http://vendor.example/apt", "bookworm"): "Origin: Vendor\nCodename: bookworm\n",
      ("http://deb.example/debian", "stable"): DEBIAN_12}, "bookworm", "http://deb.example/debian"),
    (STANZA.format("http://vendor.example/apt", "bookworm"),
     {("http://vendor.example/apt", "bookworm"): "Origin: Vendor\nCodename: bookworm\n"}, "bookworm", ""),
    (STANZA.format("http://deb.example/debian", "oldstable") + "\n" +
     STANZA.format("http://security.example/debian-security", "oldstable-security"),
     {("http://deb.example/debian", "oldstable"): DEBIAN_12,
      ("http://security.example/debian-security", "oldstable-security"):
          "Origin: Debian\nLabel: Debian-Security\nCodename: bookworm-security\n"},
     "bookworm-security", "http://security.example/debian-security"),
    # Backports' Release files name their origin apart.
    (STANZA.format("http://deb.example/debian", "oldstable oldstable-backports"),
     {("http://deb.example/debian", "oldstable"): DEBIAN_12,
      ("http://deb.example/debian", "oldstable-backports"): "Origin: Debian Backports\nCodename: bookworm-backports\n"},
     "bookworm-backports", "http://deb.example/debian"),
    (STANZA.format("mirror+file:/etc/apt/mirrors/debian.list", "oldstable"),
     {("mirror+file:/etc/apt/mirrors/debian.list", "oldstable"): DEBIAN_12}, "bookworm",
     "mirror+file:/etc/apt/mirrors/debian.list"),
    # Not fetched yet: apt has no Release file that names it.
    (STANZA.format("http://deb.example/debian", "bookworm"), {}, "bookworm", ""),
    (STANZA.format("http://deb.example/debian", "bookworm") + "Enabled: no\n" + "\n" +
     STANZA.format("http://other.example/debian", "bookworm"),
     {("http://deb.example/debian", "bookworm"): DEBIAN_12, ("http://other.example/debian", "bookworm"): DEBIAN_12},
     "bookworm", "http://other.example/debian"),
], ids=["suite-oldstable", "other-origin-first", "other-origin-alone", "security", "backports", "mirror-list",
        "not-fetched", "disabled"])
def test_debians_mirror_is_found_by_the_codename_and_origin_of_its_release_files(tmp_path, sources, releases, suite,
                                                                              found):
    env = apt_config(tmp_path, sources, releases)
    assert debian_mirror(env, suite) == found


def test_sources_apt_cannot_read_give_no_mirror_and_no_failure(tmp_path):
    # The caller says what is missing; under set -e a failure would end it
    # without a word.
    env = apt_config(tmp_path, "Types: deb\nURIs:\nSuites: bookworm\nComponents: main\n", {})
    assert debian_mirror(env, "bookworm") == ""


def test_a_one_line_source_is_found_by_its_codename_too(tmp_path):
    env = apt_config(tmp_path, "deb [arch=amd64] http://deb.example/debian/ stable main\n",
                     {("http://deb.example/debian", "stable"): "Origin: Debian\nCodename: trixie\n"}, one_line=True)
    assert (debian_mirror(env, "trixie"), debian_mirror(env, "bookworm")) == ("http://deb.example/debian", "")


def not_runnable() -> str:
    """Why scripts/debian-root cannot be run here, or nothing."""
    if os.geteuid() != 0:
        return "scripts/debian-root needs root"
    release = pathlib.Path("/etc/os-release").read_text()
    if "VERSION_CODENAME=bookworm" not in release.split():
        return "scripts/debian-root runs on Debian 12 alone"
    if shutil.which("unshare") is None:
        return "unshare is missing"
    return ""


runs_here = pytest.mark.skipif(bool(not_runnable()), reason=not_runnable() or "runnable")

# `debootstrap ... SUITE TARGET MIRROR`: a root of this machine's programs
# that the script and COMMAND run in there, with an apt-get that fails in
# the first root made at TARGET, as a run cut short before its root is
# ready, and an rsync that makes the tree's place. It notes the mirror it
# was given.
DEBOOTSTRAP = r"""#!/bin/bash
set -euo pipefail
target=${@: -2:1}
echo "${@: -1}" >>"$target.mirrors"
mkdir -p "$target"/{proc,sys,dev,tmp,root,usr/bin,etc/ssl/certs,etc/apt/sources.list.d,etc/apt/preferences.d}
for dir in bin lib lib64 sbin; do
  if [ -L "/$dir" ]; then
    mkdir -p "$target/$(readlink -f "/$dir")" && ln -s "$(readlink "/$dir")" "$target/$dir"
  fi
done
for program in env sh rm tar touch cat mkdir sleep; do
  path=$(command -v "$program")
  for file in "$path" $(ldd "$path" | grep -o '/[^ ]*'); do
    cp -L --parents "$file" "$target"
  done
done
if [ -e "$target.made" ]; then fails=; else fails='exit 100'; fi
touch "$target.made"
printf '#!/bin/sh\n%s\n' "$fails" >"$target/usr/bin/apt-get"
printf '#!/bin/sh\nmkdir -p /root/ravo_voice\n' >"$target/usr/bin/rsync"
chmod +x "$target/usr/bin/apt-get" "$target/usr/bin/rsync"
"""

# The command each run runs in the root: it shows the root's /dev, checks its
# devices, and waits for /tmp/go once it said it is running.
COMMAND = ('echo /dev/* /dev/pts/*; for node in null zero full random urandom tty pts/ptmx; do '
           '[ -c /dev/$node ] || echo "/dev/$node is no device"; done; : >/dev/shm/written && : >/tmp/running && '
           'until [ -e /tmp/go ]; do sleep 0.1; done')
# A /dev of the root's own, as COMMAND shows it.
ROOT_DEV = ("/dev/fd /dev/full /dev/null /dev/ptmx /dev/pts /dev/random /dev/shm /dev/stderr /dev/stdin /dev/stdout "
            "/dev/tty /dev/urandom /dev/zero /dev/pts/ptmx\n")

# Run in a mount namespace of its own: DEV stands in for /dev, the mounts are
# made shared, BEFORE is run with $root the root's path, then the script runs
# twice with RAVO_DEBIAN_ROOT=SPELLING. OUT gets what each run wrote, the
# mounts after it and, while its command ran in the root, the mounts and
# /dev then; and /dev before and after the runs.
RUNS = r"""set -e
dev=$1 out=$2 spelling=$3 before=$4
shift 4
mount -t tmpfs dev "$dev"
for node in null zero urandom; do
  touch "$dev/$node" && mount --bind "/dev/$node" "$dev/$node"
done
ln -s /proc/self/fd "$dev/fd"
mkdir "$dev/pts" "$dev/shm"
echo canary >"$dev/canary"
mount --rbind "$dev" /dev
# Shared, as systemd leaves a machine's mounts: what a run mounts in a peer
# of one shows here too. These are this namespace's copies: the unshare
# that runs this made them private, apart from the machine's.
mount --make-rshared /
root=$(realpath -m -- "$spelling")
eval "$before"
mounts() { findmnt -J -l -o TARGET; }
# What is in /dev and what is mounted there.
dev() { { find /dev; findmnt -rn -o TARGET | grep -x '/dev\(/.*\)\?'; } | LC_ALL=C sort; }
dev >"$out/dev.before"
set +e
for run in 1 2; do
  rm -f "$root/tmp/running" "$root/tmp/go"
  (RAVO_DEBIAN_ROOT=$spelling "$@" sh -c "$COMMAND" >"$out/$run.out" 2>"$out/$run.err"; echo $? >"$out/$run.code") &
  until [ -e "$out/$run.code" ] || [ -e "$root/tmp/running" ]; do sleep 0.1; done
  if [ -e "$root/tmp/running" ]; then
    mounts >"$out/$run.mounts-during"
    dev >"$out/$run.dev-during"
    touch "$root/tmp/go"
  fi
  wait
  mounts >"$out/$run.mounts"
done
dev >"$out/dev.after"
"""


class Run(typing.NamedTuple):
    code: int
    out: str
    err: str
    mounts: list[str]  # the machine's mount points after the run
    mounts_during: list[str] | None  # ... while its command ran in the root; None when it never ran
    dev_during: str | None  # the machine's /dev then


@pytest.fixture
def debian_root(tmp_path):
    """Runs a copy of scripts/debian-root twice in a namespace of its own,
    with the stand-in debootstrap and apt sources that name the mirror list
    `listed` holds, after a shell command `before` there: each run's Run.
    `dev` is the machine's /dev before the runs, as then after them."""
    tree = tmp_path / "tree"
    (tree / "scripts").mkdir(parents=True)
    for name in ["debian-root", "debian.sh"]:
        shutil.copy2(ROOT / "scripts" / name, tree / "scripts" / name)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "debootstrap").write_text(DEBOOTSTRAP)
    (bin_dir / "debootstrap").chmod(0o755)
    listed = tmp_path / "mirrors" / "debian.list"
    listed.parent.mkdir()
    # Named as Debian's cloud images name theirs.
    apt_env = apt_config(tmp_path / "apt", STANZA.format(f"mirror+file://{listed}", "oldstable oldstable-updates"),
                         {(f"mirror+file:{listed}", "oldstable"): DEBIAN_12})  # as apt spells it

    def targets(path: pathlib.Path) -> list[str] | None:
        if not path.exists():
            return None
        return [mount["target"] for mount in json.loads(path.read_text())["filesystems"]]

    def runs(spelling: str, cwd: pathlib.Path, before: str = "", env: dict[str, str] | None = None) -> list[Run]:
        dev, out = tmp_path / "dev", tmp_path / "out"
        dev.mkdir(exist_ok=True)
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir()
        subprocess.run(["unshare", "-m", "--propagation", "private", "bash", "-c", RUNS, "bash", str(dev), str(out),
                        spelling, before, str(tree / "scripts" / "debian-root")], cwd=cwd, check=True, timeout=300,
                       env={**apt_env, "PATH": f"{bin_dir}:{os.environ['PATH']}", "COMMAND": COMMAND, **(env or {})})
        runs.dev = ((out / "dev.before").read_text(), (out / "dev.after").read_text())
        assert "/dev/canary" in runs.dev[1].split("\n"), "a run deleted what /dev held"
        return [Run(int((out / f"{run}.code").read_text()), (out / f"{run}.out").read_text(),
                    (out / f"{run}.err").read_text(), targets(out / f"{run}.mounts"),
                    targets(out / f"{run}.mounts-during"),
                    (out / f"{run}.dev-during").read_text() if (out / f"{run}.dev-during").exists() else None)
                for run in (1, 2)]

    runs.listed = listed
    return runs


def in_root(root: pathlib.Path, mounts: list[str]) -> list[str]:
    return [target for target in mounts if target == str(root) or target.startswith(f"{root}/")]


@runs_here
@pytest.mark.parametrize("spelling", ["roots/relative", "{tmp}/roots/trailing/", "{tmp}/link/symlinked",
                                      "{tmp}/roots/with a space"],
                         ids=["relative", "trailing-slash", "through-a-symlink", "with-a-space"])
def test_the_machine_sees_nothing_a_run_mounts_in_its_root_or_its_dev_however_the_root_is_spelled(
        tmp_path, debian_root, spelling):
    (tmp_path / "roots").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "roots")
    debian_root.listed.write_text("file:/srv/debian/\nhttp://deb.example/debian\tpriority:1\n")
    spelled = spelling.format(tmp=tmp_path)
    root = (tmp_path / "roots" / pathlib.Path(spelled).name).resolve()
    first, second = debian_root(spelled, tmp_path)
    # The first fails after debootstrap, before its root is ready: the second
    # makes the root again, then runs the command in it.
    assert (in_root(root, first.mounts), in_root(root, second.mounts_during), in_root(root, second.mounts)) == (
        [], [], [])
    before, after = debian_root.dev
    assert (second.dev_during, after) == (before, before)
    assert first.code != 0 and "making Debian 13" in first.err, first.err
    assert (second.code, second.out) == (0, ROOT_DEV), second.err
    assert "making Debian 13" in second.err
    assert root.with_name(root.name + ".mirrors").read_text() == "http://deb.example/debian\n" * 2
    assert "URIs: http://deb.example/debian\n" in (root / "etc/apt/sources.list.d/bookworm.sources").read_text()


@runs_here
def test_a_mirror_list_with_no_mirror_the_root_can_reach_is_refused_in_one_line(tmp_path, debian_root):
    debian_root.listed.write_text("file:/srv/debian/\n")
    first, _ = debian_root(str(tmp_path / "root"), tmp_path)
    assert first[:3] == (
        1, "", f"scripts/debian-root: the mirror list of this machine's apt source mirror+file:{debian_root.listed} "
               "is not on this disk or lists no http or https mirror, to take Debian 13 from\n")


@runs_here
@pytest.mark.parametrize("links", [
    {"etc/apt/sources.list.d": "sources.list.d", "etc/ssl/certs/ca-certificates.crt": "bundle.crt"},
    # Above what the root's own rm replaces: one run from outside the root
    # follows it to outside/sources.list.d.
    {"etc/apt": "."},
], ids=["at-what-they-write", "above-what-they-replace"])
def test_links_that_code_in_the_root_left_lead_its_settings_nowhere_out_of_it(tmp_path, debian_root, links):
    # As a package's absolute link, or code run as root in there, leaves them.
    debian_root.listed.write_text("http://deb.example/debian\n")
    root = tmp_path / "root"
    assert debian_root(str(root), tmp_path)[1].code == 0
    # As a root made before roots were marked when made: ready, and kept.
    (root / ".ravo-root-made").unlink()
    outside = tmp_path / "outside"
    (outside / "sources.list.d").mkdir(parents=True)
    (outside / "sources.list.d" / "machine.sources").write_text("kept\n")
    (outside / "sources.list").write_text("kept\n")
    (outside / "bundle.crt").write_text("kept\n")
    for link, target in links.items():
        if (root / link).is_dir():
            shutil.rmtree(root / link)
        else:
            (root / link).unlink()
        (root / link).symlink_to((outside / target).resolve())
    assert [run[:2] for run in debian_root(str(root), tmp_path)] == [(0, ROOT_DEV)] * 2
    assert sorted(str(path.relative_to(outside)) for path in outside.rglob("*")) == [
        "bundle.crt", "sources.list", "sources.list.d", "sources.list.d/machine.sources"]
    assert {path.read_text() for path in outside.rglob("*") if path.is_file()} == {"kept\n"}
    assert (root / "etc/apt/sources.list.d/bookworm.sources").is_file()
    assert (root / "etc/ssl/certs/ca-certificates.crt").read_bytes() == \
        pathlib.Path("/etc/ssl/certs/ca-certificates.crt").read_bytes()


@runs_here
@pytest.mark.parametrize("link, target", [("mnt", "/mnt/ravo_voice"), ("proc", "/proc")],
                         ids=["on-the-way-to-the-tree", "at-proc"])
def test_a_link_left_at_a_mount_point_in_the_root_is_refused_before_anything_is_mounted_through_it(
        tmp_path, debian_root, link, target):
    debian_root.listed.write_text("http://deb.example/debian\n")
    root = tmp_path / "root"
    assert debian_root(str(root), tmp_path)[1].code == 0
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "kept").write_text("kept\n")
    shutil.rmtree(root / link)
    (root / link).symlink_to(outside)
    led_to = outside / pathlib.Path(target).relative_to(f"/{link}")
    for run in debian_root(str(root), tmp_path):
        assert in_root(root, run.mounts) + in_root(outside, run.mounts) == []
        assert run[:3] == (1, "", f"scripts/debian-root: {root}{target} leads out of the root, to {led_to}; "
                                  "remove the link that leads it there\n")
    assert [path.name for path in outside.iterdir()] == ["kept"]


@runs_here
def test_a_directory_this_script_did_not_make_is_refused_as_the_root_and_left_as_it_is(tmp_path, debian_root):
    debian_root.listed.write_text("http://deb.example/debian\n")
    home = tmp_path / "home"
    (home / "user").mkdir(parents=True)
    (home / "user" / "notes").write_text("kept\n")
    for run in debian_root(str(home), tmp_path):
        assert run[:3] == (1, "", f"scripts/debian-root: {home} is not a root this script made, and would "
                                           "be removed to make one; name another RAVO_DEBIAN_ROOT\n")
    assert sorted(str(path.relative_to(home)) for path in home.rglob("*")) == ["user", "user/notes"]
    assert (home / "user" / "notes").read_text() == "kept\n"


@runs_here
def test_a_link_into_the_roots_dev_reaches_nothing_of_the_machines(tmp_path, debian_root):
    debian_root.listed.write_text("http://deb.example/debian\n")
    root = tmp_path / "root"
    assert debian_root(str(root), tmp_path)[1].code == 0
    # The tree's place, /mnt/ravo_voice, then leads into /dev.
    shutil.rmtree(root / "mnt", ignore_errors=True)
    (root / "mnt").symlink_to("dev")
    runs = debian_root(str(root), tmp_path)
    before, after = debian_root.dev
    for run in runs:
        assert (run.dev_during, in_root(root, run.mounts_during), in_root(root, run.mounts)) == (before, [], [])
        assert run.code == 0, run.err
        # The tree went into the root's own /dev.
        assert "/dev/ravo_voice" in run.out.split()
    assert after == before
    assert not (root / "dev" / "ravo_voice").exists()


@runs_here
def test_a_volume_mounted_at_the_roots_path_is_used_as_it_is_and_stays_mounted(tmp_path, debian_root):
    debian_root.listed.write_text("http://deb.example/debian\n")
    root = tmp_path / "root"
    first, second = debian_root(str(root), tmp_path, before='mkdir "$root" && mount -t tmpfs volume "$root"')
    assert [in_root(root, run.mounts) for run in (first, second)] == [[str(root)]] * 2
    assert in_root(root, second.mounts_during) == [str(root)]
    # The first is cut short after debootstrap, and the second makes the root
    # again in the volume.
    assert first.code != 0 and "making Debian 13" in first.err, first.err
    assert (second.code, second.out) == (0, ROOT_DEV), second.err
    # The volume held the root: nothing of it is on the disk underneath.
    assert list(root.iterdir()) == []


@runs_here
@pytest.mark.parametrize("ready", [True, False], ids=["ready", "to-be-made-again"])
def test_a_mount_of_the_machines_in_the_root_is_refused_and_nothing_is_written_through_it(tmp_path, debian_root,
                                                                                      ready):
    debian_root.listed.write_text("http://deb.example/debian\n")
    root = tmp_path / "root"
    assert debian_root(str(root), tmp_path)[1].code == 0
    if not ready:
        (root / "etc/ravo-root-ready").unlink()
    # On the same file system: a removal that kept to one goes into it all the same.
    outside = tmp_path / "outside"
    (outside / "sources.list.d").mkdir(parents=True)
    (outside / "sources.list.d" / "machine.sources").write_text("kept\n")
    for run in debian_root(str(root), tmp_path, before=f'mount --bind "{outside}" "$root/etc/apt"'):
        assert run[:3] == (1, "", f"scripts/debian-root: {root}/etc/apt is mounted in {root}, and a run would write "
                                  "into it; unmount it, or name another RAVO_DEBIAN_ROOT\n")
        assert in_root(root, run.mounts) == [f"{root}/etc/apt"]
    assert sorted(str(path.relative_to(outside)) for path in outside.rglob("*")) == [
        "sources.list.d", "sources.list.d/machine.sources"]


@runs_here
@pytest.mark.parametrize("inherited", ["mnt:[4026531841]", "1 mnt:[4026531841]"], ids=["a-namespace", "another-run"])
def test_a_variable_inherited_from_elsewhere_mounts_nothing_where_the_caller_sees_it(tmp_path, debian_root, inherited):
    debian_root.listed.write_text("http://deb.example/debian\n")
    root = tmp_path / "root"
    first, second = debian_root(str(root), tmp_path, env={"RAVO_DEBIAN_ROOT_FROM": inherited})
    # The first is cut short after debootstrap, with what it mounted in its
    # own namespace gone with it.
    assert in_root(root, first.mounts) == []
    assert (second.code, second.out) == (0, ROOT_DEV), second.err
    assert in_root(root, second.mounts_during) + in_root(root, second.mounts) == []


# An unshare that makes no namespace and runs its command as it is.
NO_UNSHARE = """#!/bin/sh
while [ "$1" != -- ]; do shift; done
shift
exec "$@"
"""


@runs_here
def test_an_unshare_that_makes_no_namespace_is_refused_in_one_line(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "unshare").write_text(NO_UNSHARE)
    (bin_dir / "unshare").chmod(0o755)
    # In a namespace of the test's own, with the real unshare: a run that
    # went on would mount nothing the machine sees. One that never ends is
    # stopped by the timeout.
    run = subprocess.run([shutil.which("unshare"), "-m", "--propagation", "private", "--",
                          str(ROOT / "scripts" / "debian-root"), "true"], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}",
                              "RAVO_DEBIAN_ROOT": str(tmp_path / "root")})
    assert (run.returncode, run.stdout, run.stderr) == (
        1, "", f"scripts/debian-root: {bin_dir}/unshare made no mount namespace, and the mounts would be the "
               "machine's: put util-linux's unshare first on PATH\n")
    assert not (tmp_path / "root").exists()
