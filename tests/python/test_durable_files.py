"""The files of a durable database checked byte by byte (database manifest, WAL segments), and what the open does with
damaged ones: a flipped WAL byte or a damaged manifest is refused and changes nothing, a partial final WAL envelope is
cut, a manifest of another format version is refused with its own error."""

import hashlib
import shutil
import struct
import zlib

import pytest

from _velmordb import VelmorNativeError
from conftest import b64, data, durable_reads, durable_workload, native_status, open_durable, run

OBJECT_SUFFIX = ".object@"


def manifest_file(path):
    return path / "manifest" / ("current" + OBJECT_SUFFIX)


def wal_files(path):
    return sorted((path / "wal").glob("*" + OBJECT_SUFFIX))


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def parse_manifest(raw):
    assert raw[:4] == b"VMRM"
    version, = struct.unpack_from("<I", raw, 4)
    database_id = raw[8:24]
    codec_len, = struct.unpack_from("<I", raw, 24)
    codec = raw[28:28 + codec_len].decode()
    active, watermark, snapshot, flushed = struct.unpack_from("<4Q", raw, 28 + codec_len)
    stored_crc, = struct.unpack_from("<I", raw, 60 + codec_len)
    assert len(raw) == 64 + codec_len
    assert stored_crc == crc(raw[:60 + codec_len])
    return {"version": version, "database_id": database_id, "codec": codec, "active_wal_segment": active,
            "snapshot_watermark": watermark, "snapshot_id": snapshot, "flushed_through": flushed}


def with_manifest_version(raw, version):
    """The manifest bytes with another format version and a checksum that matches it."""
    body = bytearray(raw[:-4])
    struct.pack_into("<I", body, 4, version)
    return bytes(body) + struct.pack("<I", crc(bytes(body)))


def initial_manifest(raw):
    """The manifest bytes as a new database first writes them: active segment 1, no snapshot, no watermark."""
    body = bytearray(raw[:-4])
    codec_len, = struct.unpack_from("<I", body, 24)
    struct.pack_into("<4Q", body, 28 + codec_len, 1, 0, 0, 0)
    return bytes(body) + struct.pack("<I", crc(bytes(body)))


def parse_wal_segment(raw):
    """Header facts and every record of one segment: (envelope offset, version, branch, timestamp, committed_at,
    row count). Every checksum is verified on the way."""
    assert raw[:4] == b"VELM"
    version, segment_id = struct.unpack_from("<IQ", raw, 4)
    assert version == 1
    database_id = raw[16:32]
    assert struct.unpack_from("<I", raw, 32)[0] == crc(raw[:32])
    records, offset = [], 36
    while offset < len(raw):
        # An "always" log grows its active segment ahead of the appends in whole 4 KiB blocks of zeros: the
        # records end where they begin.
        if len(raw) % 4096 == 0 and not any(raw[offset:]):
            break
        length, length_crc = struct.unpack_from("<II", raw, offset)
        assert length_crc == crc(raw[offset:offset + 4])
        if length == 0xFFFFFFFF:
            # A sync mark: every byte before its synced end was synced before it was written.
            synced_end, mark_crc = struct.unpack_from("<QI", raw, offset + 8)
            assert mark_crc == crc(raw[offset:offset + 16]) and 36 < synced_end <= offset
            offset += 20
            continue
        record = raw[offset + 8:offset + 8 + length]
        assert len(record) == length
        record_len, kind, record_len_crc = struct.unpack_from("<IBI", record, 0)
        assert kind == 3 and record_len_crc == crc(record[:4]) and record_len + 4 == length
        assert struct.unpack_from("<I", record, record_len)[0] == crc(record[4:record_len])
        commit_version, = struct.unpack_from("<Q", record, 9)
        branch = record[17:33]
        timestamp, committed_at = struct.unpack_from("<QQ", record, 33)
        payload = record[49:record_len]
        assert payload[:4] == b"VMCP" and struct.unpack_from("<I", payload, 4)[0] == 1
        row_count, = struct.unpack_from("<I", payload, 8)
        at = 12
        for _ in range(row_count):
            row_len, = struct.unpack_from("<I", payload, at)
            at += 4 + row_len
        assert at == len(payload)
        records.append((offset, commit_version, branch, timestamp, committed_at, row_count))
        offset += 8 + length
    return segment_id, database_id, records


def tree_digest(path):
    """Every file under the database directory with the hash of its bytes."""
    return {str(p.relative_to(path)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(path.rglob("*")) if p.is_file()}


def open_failure(path):
    with pytest.raises(VelmorNativeError) as excinfo:
        open_durable(path)
    return native_status(excinfo)


@pytest.fixture
def written(tmp_path):
    """A database holding the shared workload in its log, its handle dropped without a close (a close would
    checkpoint and truncate the log); its reads and stage timestamps."""
    path = tmp_path / "db"
    db = open_durable(path, durability="always")
    stamps = durable_workload(db)
    reads = durable_reads(db, stamps)
    del db
    return path, stamps, reads


def test_manifest_and_wal_bytes(tmp_path):
    path = tmp_path / "db"
    db = open_durable(path, durability="always")
    commits = [data(db, {"type": "kv_put", "key": b64(f"k{i}"), "value": b64("v" * i)})["commit"] for i in range(5)]
    manifest = parse_manifest(manifest_file(path).read_bytes())
    assert manifest["version"] == 3 and manifest["codec"] == "identity"
    # The creation proof is a checkpoint: snapshot 1 holds the new database's first commits, and the log goes
    # on in segment 2 (segment 1, covered by the snapshot, is gone).
    assert manifest["active_wal_segment"] == 2
    assert manifest["snapshot_id"] == 1 and 0 < manifest["snapshot_watermark"] < commits[0]["version"]
    assert (path / "snapshots" / ("0000000000000001" + OBJECT_SUFFIX)).is_file()
    assert len(set(manifest["database_id"])) > 1  # drawn at random, not a fixed value

    [segment] = wal_files(path)
    assert segment.name == "0000000000000002" + OBJECT_SUFFIX
    segment_id, database_id, records = parse_wal_segment(segment.read_bytes())
    assert (segment_id, database_id) == (2, manifest["database_id"])
    versions = [r[1] for r in records]
    stamps = [r[3] for r in records]
    assert versions == sorted(set(versions)) and stamps == sorted(set(stamps))
    # The last five records are the five puts, with their own version, timestamp and wall-clock instant.
    assert [(r[1], r[3], r[4]) for r in records[-5:]] == [
        (c["version"], c["timestamp"], c["committed_at"]) for c in commits]
    assert len({r[2] for r in records[-5:]}) == 1
    db.close()

    # Another database draws another identity.
    other = tmp_path / "other"
    open_durable(other).close()
    assert parse_manifest(manifest_file(other).read_bytes())["database_id"] != manifest["database_id"]


def test_flipped_wal_byte_refuses_the_open_and_changes_nothing(written):
    path, stamps, reads = written
    [segment] = wal_files(path)
    raw = segment.read_bytes()
    _, _, records = parse_wal_segment(raw)
    # A byte inside the payload of a record in the middle of the log.
    middle = records[len(records) // 2][0] + 8 + 60
    before = tree_digest(path)
    damaged = bytearray(raw)
    damaged[middle] ^= 0x40
    segment.write_bytes(bytes(damaged))
    damaged_digest = tree_digest(path)
    for _ in range(2):
        assert open_failure(path)["code"] == "corruption.engine.persistence_recovery"
        assert tree_digest(path) == damaged_digest
    segment.write_bytes(raw)
    assert tree_digest(path) == before
    db = open_durable(path)
    try:
        assert durable_reads(db, stamps) == reads
    finally:
        db.close()


def test_partial_final_envelope_is_cut(written):
    path, stamps, reads = written
    [segment] = wal_files(path)
    raw = segment.read_bytes()
    # The start of one more envelope, as a writer killed mid-append leaves it:
    # the write stopped at a page boundary, so its frame promises record
    # bytes past the page that did arrive, and the space the writer reserved
    # ahead of the append (whole 4 KiB blocks) reads as zeros from there. (A
    # segment whose size is off that boundary was cut by the writer after its
    # last write: an incomplete envelope there is a cut.)
    page_end = len(raw) + 8 + (-(len(raw) + 8) % 4096)
    length = struct.pack("<I", page_end - len(raw) + 200)
    torn = raw + length + struct.pack("<I", crc(length))
    torn += b"\x01" * (page_end - len(torn))
    segment.write_bytes(torn + b"\0" * 4096)
    db = open_durable(path)
    try:
        assert durable_reads(db, stamps) == reads
        # The torn bytes were cut: the segment ends where the last whole envelope ends, and grows from there.
        assert segment.read_bytes() == raw
        run(db, {"type": "kv_put", "key": b64("after"), "value": b64("repair")})
    finally:
        del db  # a close would checkpoint and truncate the segment
    _, _, after = parse_wal_segment(segment.read_bytes())
    assert after[:-1] == parse_wal_segment(raw)[2]


def test_lost_snapshot_of_a_cleanly_closed_database_is_refused(written):
    # After a close the manifest names the checkpoint that holds every commit and the log is empty: a snapshot
    # that went missing is lost data, and the open refuses to read less.
    path, stamps, reads = written
    open_durable(path).close()
    [segment] = wal_files(path)
    assert parse_wal_segment(segment.read_bytes())[2] == []
    [snapshot] = (path / "snapshots").glob("*" + OBJECT_SUFFIX)
    raw = snapshot.read_bytes()
    snapshot.unlink()
    before = tree_digest(path)
    for _ in range(2):
        assert open_failure(path)["code"] == "corruption.engine.persistence_recovery"
        assert tree_digest(path) == before  # a refused open repairs nothing
    snapshot.write_bytes(raw)
    db = open_durable(path)
    try:
        assert durable_reads(db, stamps) == reads
    finally:
        db.close()


@pytest.mark.parametrize("version, code", [
    (4, "failed_precondition.engine.format_version"),
    (2, "failed_precondition.engine.layout_version"),
    (0, "failed_precondition.engine.layout_version"),
])
def test_manifest_of_another_version_is_refused(written, version, code):
    path, _, _ = written
    manifest = manifest_file(path)
    manifest.write_bytes(with_manifest_version(manifest.read_bytes(), version))
    before = tree_digest(path)
    status = open_failure(path)
    assert status["code"] == code
    if version == 4:
        details = {d["key"]: d["value"] for d in status["details"]}
        assert (details["format_version"], details["max_supported_version"]) == ("4", "3")
    assert tree_digest(path) == before


def test_version_one_manifest_is_read_and_rewritten(written):
    path, stamps, reads = written
    manifest = manifest_file(path)
    manifest.write_bytes(with_manifest_version(manifest.read_bytes(), 1))
    db = open_durable(path)
    try:
        assert durable_reads(db, stamps) == reads
    finally:
        db.close()
    assert parse_manifest(manifest.read_bytes())["version"] == 3


@pytest.mark.parametrize("damage", ["flipped_crc", "flipped_identity", "truncated", "empty"])
def test_damaged_manifest_never_opens_as_a_new_database(written, damage):
    path, _, _ = written
    manifest = manifest_file(path)
    raw = bytearray(manifest.read_bytes())
    if damage == "flipped_crc":
        raw[-1] ^= 0x01
    elif damage == "flipped_identity":
        raw[10] ^= 0x01
    elif damage == "truncated":
        raw = raw[:40]
    else:
        raw = bytearray()
    manifest.write_bytes(bytes(raw))
    before = tree_digest(path)
    for _ in range(2):
        # Refused as damage (a retry cannot help), and nothing was written: no
        # new database over the old one.
        assert open_failure(path)["code"] == "corruption.engine.persistence_recovery"
        assert tree_digest(path) == before


def test_rows_across_wal_segments_come_back(tmp_path):
    # Large values fill the 64 MiB first segment; the log goes on in segment 2
    # and the reopen (whose replay flushes tables of large rows) reads them all.
    path = tmp_path / "db"
    values = [bytes([i]) * (1 << 20) for i in range(70)]
    db = open_durable(path, durability="always")
    commits = [data(db, {"type": "kv_put", "key": b64(f"big{i:02d}"), "value": b64(v)})["commit"]
               for i, v in enumerate(values)]
    del db  # no close: the log keeps every commit
    # Segment 1 went with the creation checkpoint; the puts fill segment 2 and go on in segment 3.
    first, second = wal_files(path)
    database_id = parse_manifest(manifest_file(path).read_bytes())["database_id"]
    records = []
    for number, segment in enumerate([first, second], start=2):
        segment_id, segment_database, segment_records = parse_wal_segment(segment.read_bytes())
        assert (segment_id, segment_database) == (number, database_id)
        assert segment.stat().st_size <= 64 << 20
        records += segment_records
    assert [r[1] for r in records[-len(commits):]] == [c["version"] for c in commits]
    db = open_durable(path)
    try:
        for i in [0, 40, 69]:
            got = data(db, {"type": "kv_get", "key": b64(f"big{i:02d}")})["value"]["value"]
            assert got == b64(values[i])
        assert data(db, {"type": "kv_count", "prefix": b64("big")}) == 70
    finally:
        db.close()
        shutil.rmtree(path)


def test_creation_interrupted_before_the_first_wal_segment_opens_as_new(tmp_path):
    # Only the manifest reached the disk: no WAL, no branch catalog, nothing attested.
    path = tmp_path / "db"
    open_durable(path).close()
    for directory in ["wal", "meta", "snapshots", "timeline"]:
        shutil.rmtree(path / directory, ignore_errors=True)
    (path / "manifest" / ("branch-catalog" + OBJECT_SUFFIX)).unlink()
    manifest_file(path).write_bytes(initial_manifest(manifest_file(path).read_bytes()))
    identity = parse_manifest(manifest_file(path).read_bytes())["database_id"]
    db = open_durable(path)
    try:
        assert data(db, {"type": "info"})["created"] is True
        run(db, {"type": "kv_put", "key": b64("k"), "value": b64("v")})
    finally:
        db.close()
    assert parse_manifest(manifest_file(path).read_bytes())["database_id"] == identity
    db = open_durable(path)
    try:
        assert data(db, {"type": "info"})["created"] is False
        assert data(db, {"type": "kv_get", "key": b64("k")})["found"] is True
    finally:
        db.close()


def test_wal_segment_of_another_database_is_refused(tmp_path):
    paths = [tmp_path / "a", tmp_path / "b"]
    for path in paths:
        db = open_durable(path)
        run(db, {"type": "kv_put", "key": b64("k"), "value": b64(path.name)})
        db.close()
    [foreign], [own] = wal_files(paths[0]), wal_files(paths[1])
    kept = own.read_bytes()
    own.write_bytes(foreign.read_bytes())
    status = open_failure(paths[1])
    assert status["code"] == "corruption.engine.persistence_recovery"
    own.write_bytes(kept)
    db = open_durable(paths[1])
    try:
        assert data(db, {"type": "kv_get", "key": b64("k")})["value"]["value"] == b64("b")
    finally:
        db.close()
