"""apt in a sandbox of the test's own: lines run as root in a mount
namespace whose apt sources, lists and wheels are the test's, on
repositories made here, with the real apt-get."""

import hashlib
import os
import pathlib
import shutil
import socket
import subprocess

import pytest

as_root = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("apt-get") is None,
                             reason="runs apt-get as root in a mount namespace of its own")

# Runs $1 in a mount namespace of its own, with the apt sources in $2 alone
# and no /usr/share/python-wheels; $3 gets apt's sources and preferences after.
IN_NAMESPACE = r"""set -e
lines=$1 sources=$2 out=$3
for dir in /etc/apt/sources.list.d /etc/apt/preferences.d /var/lib/apt/lists; do
  mount -t tmpfs apt "$dir"
done
mkdir /var/lib/apt/lists/partial
[ ! -e /etc/apt/sources.list ] || mount --bind /dev/null /etc/apt/sources.list
cp "$sources" /etc/apt/sources.list.d/test.sources
[ ! -d /usr/share/python-wheels ] || mount -t tmpfs wheels /usr/share/python-wheels
set +e
bash -c "$lines" </dev/null
cp -r /etc/apt/sources.list.d /etc/apt/preferences.d "$out"
"""


def propagation() -> str:
    """How the namespace's mounts propagate: made private, unless none is
    shared already. In a chroot, whose / is no mount point, unshare cannot
    make them private; where none is shared (the Debian 13 root's namespace),
    nothing mounted here can reach another namespace anyway."""
    with open("/proc/self/mountinfo") as mounts:
        if not any(" shared:" in line for line in mounts):
            return "unchanged"
    if not os.path.ismount("/"):
        pytest.skip("a chroot with shared mounts: its mounts cannot be made private")
    return "private"


def in_namespace(tmp_path: pathlib.Path, lines: str, sources: str) -> tuple[str, str, dict[str, str]]:
    """What `lines` printed, on stdout and stderr, and the apt source and
    preference files after."""
    (tmp_path / "test.sources").write_text(sources)
    out = tmp_path / "out"
    out.mkdir()
    # The repositories are in the test's private directory, which apt's own
    # user cannot read.
    (tmp_path / "apt.conf").write_text('APT::Sandbox::User "root";\n')
    env = {**os.environ, "HOME": str(tmp_path), "LC_ALL": "C", "APT_CONFIG": str(tmp_path / "apt.conf")}
    run = subprocess.run(["unshare", "-m", "--propagation", propagation(), "bash", "-c", IN_NAMESPACE, "bash", lines,
                          str(tmp_path / "test.sources"), str(out)], capture_output=True, text=True, timeout=120,
                         env=env)
    assert run.returncode == 0, run.stderr
    written = {str(path.relative_to(out)): path.read_text() for path in out.rglob("*") if path.is_file()}
    return run.stdout, run.stderr, written


def repository(path: pathlib.Path, origin: str, codename: str, suite: str) -> str:
    """A repository at `path` whose Release file names its origin, codename
    and suite; its URI."""
    # apt keeps no empty index, and lists only the targets it keeps.
    packages = b"Package: placeholder\nVersion: 1\nArchitecture: amd64\n"
    index = path / "dists" / suite / "main" / "binary-amd64" / "Packages"
    index.parent.mkdir(parents=True)
    index.write_bytes(packages)
    (path / "dists" / suite / "Release").write_text(
        f"Origin: {origin}\nLabel: {origin}\nSuite: {suite}\nCodename: {codename}\n"
        f"Date: Thu, 01 Jan 2026 00:00:00 UTC\nArchitectures: amd64\nComponents: main\nSHA256:\n"
        f" {hashlib.sha256(packages).hexdigest()} {len(packages)} main/binary-amd64/Packages\n")
    return f"file:{path}/"


def source(uri: str, suite: str) -> str:
    return f"Types: deb\nURIs: {uri}\nSuites: {suite}\nComponents: main\nTrusted: yes\n\n"


@pytest.fixture
def unreachable():
    """The URI of a source apt cannot reach: a port bound, so that no one
    else listens there, and not listened on, so that connecting is refused."""
    with socket.socket() as bound:
        bound.bind(("127.0.0.1", 0))
        yield f"http://127.0.0.1:{bound.getsockname()[1]}/debian/"
