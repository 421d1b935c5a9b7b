"""The speech model archive reader (speech_archive_probe) on archives written
by Python's tarfile and gzip, and on the archive stored in the module."""

import gzip
import io
import json
import subprocess
import sys
import tarfile

import pytest

from conftest import ROOT, find_probe

DATA = ROOT / "audio" / "speech_enhancement" / "data"
STORED = DATA / "DeepFilterNet3_opl.tar.gz"
TARGET = "speech_enhancement::runner"


def tar_bytes(members, format=tarfile.USTAR_FORMAT) -> bytes:
    """members: (path, bytes) for files, (path, None) for directories."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=format) as tar:
        for path, data in members:
            info = tarfile.TarInfo(path)
            if data is None:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def archive(members, format=tarfile.USTAR_FORMAT) -> bytes:
    return gzip.compress(tar_bytes(members, format), mtime=0)


def parse(data: bytes) -> dict:
    done = subprocess.run([find_probe("speech_archive_probe")], input=data, capture_output=True,
                          check=True)
    return json.loads(done.stdout)


def warnings(reply):
    return [m for level, target, m in reply["logs"] if level == "WARN" and target == TARGET]


NETWORKS = [("enc.opl", b"E"), ("erb_dec.opl", b"R"), ("df_dec.opl", b"D")]
CONFIG = ("config.ini", b"[df]\nsr = 48000\n")


def test_members_are_taken_by_the_last_components_of_their_paths():
    reply = parse(archive([
        ("model/enc.opl", b"\x01\x02"), ("enc.opl", b"\x03"), ("tmp/export/erb_dec.opl", b"R"),
        ("./df_dec.opl", b"D"), CONFIG, ("config.ini", b"[opl]\nn_ch = 1\n"),
    ]))
    assert reply["ok"], reply
    assert reply["enc"] == "010203"  # both encoders, in archive order
    assert (reply["erb_dec"], reply["df_dec"]) == (b"R".hex(), b"D".hex())
    assert reply["precompiled"] is True
    assert reply["config"] == [["opl", [["n_ch", "1"]]]]  # the second config.ini replaced the first
    assert warnings(reply) == []


def test_onnx_members_fill_the_networks_but_are_not_precompiled():
    reply = parse(archive([("enc.onnx", b"E"), ("erb_dec.onnx", b"R"), ("df_dec.onnx", b"D"),
                           CONFIG]))
    assert reply["ok"] and reply["precompiled"] is False
    assert (reply["enc"], reply["erb_dec"], reply["df_dec"]) == ("45", "52", "44")


def test_other_members_are_logged_and_skipped():
    reply = parse(archive(NETWORKS + [("README", b"x"), ("oldenc.opl", b"O"), ("model", None),
                                      ("we\"ird\n", b"")]))
    assert reply["ok"] and reply["enc"] == "45"
    prefix = "Found non-matching item in model tar file: "
    assert warnings(reply) == [prefix + '"README"', prefix + '"oldenc.opl"', prefix + '"model/"',
                               prefix + '"we\\"ird\\n"']


def test_version_is_logged_and_a_missing_config_is_no_error():
    reply = parse(archive(NETWORKS + [("version.txt", b"DeepFilterNet3 1.0\n")]))
    assert reply["ok"] and reply["config"] == []
    assert ["INFO", TARGET, "Loading model with id: DeepFilterNet3 1.0"] in reply["logs"]


@pytest.mark.parametrize("format", [tarfile.PAX_FORMAT, tarfile.GNU_FORMAT])
def test_long_member_paths(format):
    deep = "model/" + "d" * 120 + "/"
    reply = parse(archive([(deep + "enc.opl", b"E"), (deep + "x" * 90 + ".txt", b"")], format))
    assert reply["ok"] and reply["enc"] == "45"
    assert warnings(reply) == [f'Found non-matching item in model tar file: "{deep + "x" * 90}.txt"']


def test_concatenated_gzip_members_read_as_one_stream():
    tar = tar_bytes(NETWORKS + [CONFIG])
    reply = parse(gzip.compress(tar[:700]) + gzip.compress(tar[700:]))
    assert reply["ok"] and reply["df_dec"] == "44"


def broken_tar_checksum() -> bytes:
    tar = bytearray(tar_bytes(NETWORKS))
    tar[0] ^= 0x20  # the first member's name, not its checksum
    return gzip.compress(bytes(tar))


def truncated_member() -> bytes:
    tar = tar_bytes([("enc.opl", b"E" * 2000)])
    return gzip.compress(tar[:512 + 1000])


EXTRACT = "Could not extract models from tar file."
ENTRY = "Could not open model tar entry."


@pytest.mark.parametrize("data, chain", [
    (b"", [EXTRACT, "the gzip stream ends early"]),
    (b"PK\x03\x04 not gzip", [EXTRACT, "invalid gzip stream: incorrect header check"]),
    (archive(NETWORKS)[:-12], [EXTRACT, "the gzip stream ends early"]),
    (broken_tar_checksum(), [ENTRY, "the tar header checksum is wrong"]),
    (truncated_member(), [ENTRY, "the tar member's data is truncated"]),
    (archive(NETWORKS + [("config.ini", b"[df]\nsr 48000\n")]),
     ["Could not load config from tar file.", "line 2: expected `key = value`"]),
], ids=["empty", "not-gzip", "cut-gzip", "tar-checksum", "cut-member", "bad-config"])
def test_broken_archives_are_refused(data, chain):
    reply = parse(data)
    assert reply["ok"] is False
    assert reply["chain"] == chain
    assert reply["error"] == ": ".join(chain)


def test_damaged_compressed_data_is_refused():
    data = bytearray(archive(NETWORKS + [CONFIG, ("pad", bytes(range(256)) * 64)]))
    data[len(data) // 2] ^= 0xFF
    reply = parse(bytes(data))
    assert reply["ok"] is False and reply["chain"][0] == EXTRACT
    assert reply["chain"][1].startswith("invalid gzip stream: ")


def test_stored_archive():
    done = subprocess.run([find_probe("speech_archive_probe"), "--stored"], capture_output=True,
                          check=True)
    reply = json.loads(done.stdout)
    assert reply["ok"] and reply["precompiled"] is True
    with tarfile.open(STORED) as tar:
        assert tar.getnames() == ["enc.opl", "erb_dec.opl", "df_dec.opl", "config.ini"]
        sizes = {m.name: m.size for m in tar.getmembers()}
    for name in ("enc", "erb_dec", "df_dec"):
        assert reply[f"{name}_size"] == sizes[f"{name}.opl"]
    config = dict((section, dict(entries)) for section, entries in reply["config"])
    assert config["opl"] == {"n_ch": "1", "reduce_mask": "2",
                             "runtime": "ravo-nn 1 (layer format 1)"}
    assert config["df"]["hop_size"] == "480" and config["train"]["model"] == "deepfilternet3"
    assert reply["logs"] == [["DEBUG", TARGET, "Loading model DeepFilterNet3_opl.tar.gz"]]


def test_stored_archive_is_the_conversion_of_the_source():
    converter = ROOT / "audio" / "speech_enhancement" / "tools" / "convert_model.py"
    done = subprocess.run([sys.executable, converter, DATA / "source", STORED, "--check"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
