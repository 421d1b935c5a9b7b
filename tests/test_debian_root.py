"""scripts/debian-root: whatever the spelling of its root's path, a run
leaves nothing mounted in the root, one that fails included, and the next
run's remaking of the root reaches through no mount; the settings it gives
the root reach nothing outside it through a link left in there; an apt
source that names a mirror list on this disk gives debootstrap and the root
the first http or https mirror it lists, and one that lists none is refused
in one line. A link left in the root at a mount point, and a directory the
script did not make, are refused in one line too: nothing is mounted through
the one, nothing in the other removed.

The runs take a root that a stand-in debootstrap makes of a few of this
machine's programs, in a mount namespace of their own whose /dev is a
stand-in too: what a faulty run would leave mounted, or delete through a
mount, is theirs alone."""

import json
import os
import pathlib
import shutil
import subprocess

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
# that the script runs in there, with an apt-get that fails in the first
# root made at TARGET, as a run cut short before its root is ready, and an
# rsync that makes the tree's place. It notes the mirror it was given.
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
for program in env sh rm tar touch cat mkdir; do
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

# Run in a mount namespace of its own: DEV stands in for /dev, then the
# script runs twice with RAVO_DEBIAN_ROOT=SPELLING, and OUT gets what each
# run wrote and what was mounted after it.
RUNS = r"""set -e
dev=$1 out=$2 spelling=$3
shift 3
mount -t tmpfs dev "$dev"
for node in null zero urandom; do
  touch "$dev/$node" && mount --bind "/dev/$node" "$dev/$node"
done
ln -s /proc/self/fd "$dev/fd"
mkdir "$dev/pts" "$dev/shm"
echo canary >"$dev/canary"
mount --rbind "$dev" /dev
set +e
for run in 1 2; do
  RAVO_DEBIAN_ROOT=$spelling "$@" cat /dev/canary >"$out/$run.out" 2>"$out/$run.err"
  echo $? >"$out/$run.code"
  findmnt -J -l -o TARGET >"$out/$run.mounts"
done
ls /dev >"$out/dev"
"""


@pytest.fixture
def debian_root(tmp_path):
    """Runs a copy of scripts/debian-root twice in a namespace of its own,
    with the stand-in debootstrap and apt sources that name the mirror list
    `listed` holds: each run's (code, stdout, stderr, mounts after it)."""
    tree = tmp_path / "tree"
    (tree / "scripts").mkdir(parents=True)
    for name in ["debian-root", "debian.sh"]:
        shutil.copy2(ROOT / "scripts" / name, tree / "scripts" / name)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "debootstrap").write_text(DEBOOTSTRAP)
    (bin_dir / "debootstrap").chmod(0o755)
    sources = tmp_path / "apt"
    (sources / "sources.list.d").mkdir(parents=True)
    listed = sources / "mirrors" / "debian.list"
    listed.parent.mkdir()
    (sources / "sources.list.d" / "debian.sources").write_text(
        f"Types: deb\nURIs: mirror+file://{listed}\nSuites: bookworm bookworm-updates\nComponents: main\n")

    def runs(spelling: str, cwd: pathlib.Path) -> list[tuple[int, str, str, list[str]]]:
        dev, out = tmp_path / "dev", tmp_path / "out"
        dev.mkdir(exist_ok=True)
        out.mkdir(exist_ok=True)
        env = {**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}", "APT_SOURCES_DIR": str(sources)}
        subprocess.run(["unshare", "-m", "--propagation", "private", "bash", "-c", RUNS, "bash", str(dev), str(out),
                        spelling, str(tree / "scripts" / "debian-root")], cwd=cwd, env=env, check=True, timeout=300)
        assert "canary" in (out / "dev").read_text().split(), "a run deleted what /dev held"
        return [(int((out / f"{run}.code").read_text()), (out / f"{run}.out").read_text(),
                 (out / f"{run}.err").read_text(),
                 [mount["target"] for mount in json.loads((out / f"{run}.mounts").read_text())["filesystems"]])
                for run in (1, 2)]

    runs.listed = listed
    return runs


@runs_here
@pytest.mark.parametrize("spelling", ["roots/relative", "{tmp}/roots/trailing/", "{tmp}/link/symlinked",
                                      "{tmp}/roots/with a space"],
                         ids=["relative", "trailing-slash", "through-a-symlink", "with-a-space"])
def test_a_run_leaves_nothing_mounted_in_its_root_however_it_is_spelled(tmp_path, debian_root, spelling):
    (tmp_path / "roots").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "roots")
    debian_root.listed.write_text("file:/srv/debian/\nhttp://deb.example/debian\tpriority:1\n")
    spelled = spelling.format(tmp=tmp_path)
    root = (tmp_path / "roots" / pathlib.Path(spelled).name).resolve()
    (first, _, first_err, first_mounts), (code, out, err, mounts) = debian_root(spelled, tmp_path)
    # The first fails after its mounts, before its root is ready: the second
    # makes the root again, then runs the command in it.
    assert first != 0 and "making Debian 13" in first_err, first_err
    assert (code, out) == (0, "canary\n"), err
    assert "making Debian 13" in err
    for left in [first_mounts, mounts]:
        assert [target for target in left if target == str(root) or target.startswith(f"{root}/")] == []
    assert root.with_name(root.name + ".mirrors").read_text() == "http://deb.example/debian\n" * 2
    assert "URIs: http://deb.example/debian\n" in (root / "etc/apt/sources.list.d/bookworm.sources").read_text()


@runs_here
def test_a_mirror_list_with_no_mirror_the_root_can_reach_is_refused_in_one_line(tmp_path, debian_root):
    debian_root.listed.write_text("file:/srv/debian/\n")
    (code, out, err, _), _ = debian_root(str(tmp_path / "root"), tmp_path)
    assert (code, out, err) == (
        1, "", f"scripts/debian-root: the mirror list of this machine's apt source mirror+file://{debian_root.listed} "
               "is not on this disk or lists no http or https mirror, to take Debian 13 from\n")


@runs_here
def test_links_that_code_in_the_root_left_lead_its_settings_nowhere_out_of_it(tmp_path, debian_root):
    # As a package's absolute link, or code run as root in there, leaves them.
    debian_root.listed.write_text("http://deb.example/debian\n")
    root = tmp_path / "root"
    assert debian_root(str(root), tmp_path)[1][0] == 0
    # As a root made before roots were marked when made: ready, and kept.
    (root / ".ravo-root-made").unlink()
    outside = tmp_path / "outside"
    (outside / "sources.list.d").mkdir(parents=True)
    (outside / "sources.list.d" / "machine.sources").write_text("kept\n")
    (outside / "bundle.crt").write_text("kept\n")
    shutil.rmtree(root / "etc/apt/sources.list.d")
    (root / "etc/apt/sources.list.d").symlink_to(outside / "sources.list.d")
    (root / "etc/ssl/certs/ca-certificates.crt").unlink()
    (root / "etc/ssl/certs/ca-certificates.crt").symlink_to(outside / "bundle.crt")
    assert [run[:2] for run in debian_root(str(root), tmp_path)] == [(0, "canary\n")] * 2
    assert sorted(str(path.relative_to(outside)) for path in outside.rglob("*")) == [
        "bundle.crt", "sources.list.d", "sources.list.d/machine.sources"]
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
    assert debian_root(str(root), tmp_path)[1][0] == 0
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "kept").write_text("kept\n")
    shutil.rmtree(root / link)
    (root / link).symlink_to(outside)
    led_to = outside / pathlib.Path(target).relative_to(f"/{link}")
    for code, out, err, mounts in debian_root(str(root), tmp_path):
        assert [left for left in mounts if left.startswith((f"{root}/", f"{outside}/")) or left == str(outside)] == []
        assert (code, out, err) == (1, "", f"scripts/debian-root: {root}{target} leads out of the root, to {led_to}; "
                                           "remove the link that leads it there\n")
    assert [path.name for path in outside.iterdir()] == ["kept"]


@runs_here
def test_a_directory_this_script_did_not_make_is_refused_as_the_root_and_left_as_it_is(tmp_path, debian_root):
    debian_root.listed.write_text("http://deb.example/debian\n")
    home = tmp_path / "home"
    (home / "user").mkdir(parents=True)
    (home / "user" / "notes").write_text("kept\n")
    for code, out, err, _ in debian_root(str(home), tmp_path):
        assert (code, out, err) == (1, "", f"scripts/debian-root: {home} is not a root this script made, and would "
                                           "be removed to make one; name another RAVO_DEBIAN_ROOT\n")
    assert sorted(str(path.relative_to(home)) for path in home.rglob("*")) == ["user", "user/notes"]
    assert (home / "user" / "notes").read_text() == "kept\n"
