"""A kv import into an in-memory database installs its record batches' rows
together, one commit per record batch still: every read afterwards (point,
scan, listing, count, history, and each of them back in time) answers as it
does after the same batches committed one by one with kv_batch_put."""

import base64
import json
import random

import pyarrow
import pyarrow.csv
import pyarrow.parquet
import pytest

import _velmordb
from conftest import b64, envelope, failure, open_durable

BATCH = 1024  # rows per record batch of a Parquet import


def kv_file(tmp_path, batches, name="kv.parquet"):
    """A Parquet file of the given record batches of (key, value) texts."""
    rows = [row for batch in batches for row in batch]
    table = pyarrow.table({"key": [k for k, _ in rows], "value": [v for _, v in rows]})
    path = tmp_path / name
    pyarrow.parquet.write_table(table, path, row_group_size=BATCH)
    return path


def put_batches(db, batches, space):
    for batch in batches:
        envelope(db, {"type": "kv_batch_put", "space": space,
                      "entries": [{"key": b64(k), "value": b64(v)} for k, v in batch]})


def value_of(db, space, key):
    got = envelope(db, {"type": "kv_get", "space": space, "key": b64(key)})["data"]
    return base64.b64decode(got["value"]["value"]) if got["found"] else None


def reads(db, space, keys, stamps):
    """What the kv reads answer, at the head and (those that read back in time) at each of `stamps`."""
    out = {}
    for at in [None] + stamps:
        when = {} if at is None else {"as_of": at}
        out[("count", at)] = envelope(db, {"type": "kv_count", "space": space, **when})["data"]
        out[("list", at)] = envelope(db, {"type": "kv_list", "space": space, **when})["data"]
        for key in keys:
            out[("get", key, at)] = envelope(db, {"type": "kv_get", "space": space, "key": b64(key), **when})
    out["scan"] = envelope(db, {"type": "kv_scan", "space": space})["data"]
    for key in keys:
        found = envelope(db, {"type": "kv_history", "space": space, "key": b64(key)})["data"]
        items = found["items"] if found else []
        # The wall-clock instant of each commit is the one thing two databases never share.
        out[("history", key)] = [{k: v for k, v in item.items() if k != "committed_at"} for item in items]
    return out


def batches_of(rng, count, overwrite, shuffled=True, value=lambda b, i: f"v{b}-{i}"):
    """`count` record batches of distinct keys, shuffled within each batch
    (else in key order); `overwrite` keys appear in every batch, with the
    batch's own value."""
    out = []
    for b in range(count):
        batch = [(f"k{b:02d}-{i:04d}", value(b, i)) for i in range(BATCH - len(overwrite))]
        batch += [(key, f"again-{b}") for key in overwrite]
        if shuffled:
            rng.shuffle(batch)
        else:
            batch.sort()
        out.append(batch)
    return out


# Shuffled rows with keys in every batch are sorted before they are packed; a
# file in key order throughout is packed as it comes, each key made in passing.
# Long values are kept where the reader decoded them, the packed tables
# pointing into its arrays instead of copying each value (a few repeated over
# many rows, or each its own); short ones among them are copied still, and
# short values alone are never kept.
@pytest.mark.parametrize("in_key_order", [False, True])
@pytest.mark.parametrize("values", ["distinct", "few_long", "distinct_long"])
def test_reads_after_a_bulk_import_equal_those_after_batch_puts(tmp_path, in_key_order, values):
    rng = random.Random(40)
    overwrite = [] if in_key_order else ["shared", "old", "gone"]  # in every batch
    few = ["a" * 200, "b" * 9, "c" * 8, "", "d\x00" * 50]
    value = {"distinct": lambda b, i: f"v{b}-{i}", "few_long": lambda b, i: few[(b + i) % len(few)],
             "distinct_long": lambda b, i: f"{b}-{i}-" + "x" * (i % 90)}[values]
    batches = batches_of(rng, 3, overwrite, shuffled=not in_key_order, value=value)
    path = kv_file(tmp_path, batches)
    keys = ["shared", "old", "gone", "untouched", "k01-0005", "k02-0100", "dropped", "absent"]

    def before(db):
        # Older versions in the active table, a deletion, and a key the import
        # never writes: none of them may hide or be hidden by an imported row.
        put_batches(db, [[("old", "first"), ("untouched", "kept"), ("gone", "x")]], "s")
        envelope(db, {"type": "kv_delete", "space": "s", "key": b64("gone")})

    def after(db):
        envelope(db, {"type": "kv_delete", "space": "s", "key": b64("k02-0100")})
        envelope(db, {"type": "kv_put", "space": "s", "key": b64("dropped"), "value": b64("late")})
        envelope(db, {"type": "kv_delete", "space": "s", "key": b64("dropped")})

    imported = _velmordb.Handle.open_cache()
    before(imported)
    assert envelope(imported, {"type": "arrow_import", "target": "kv", "file_path": str(path), "space": "s"})["data"][
        "rows_imported"] == 3 * BATCH
    after(imported)
    committed = _velmordb.Handle.open_cache()
    before(committed)
    put_batches(committed, batches, "s")
    after(committed)

    stamps = sorted({item["timestamp"] for key in ["old"] + [batch[0][0] for batch in batches]
                     for item in envelope(committed, {"type": "kv_history", "space": "s", "key": b64(key)})["data"]["items"]})
    assert len(stamps) == 4  # the put before, and one per record batch
    stamps.append(stamps[0] - 1)
    keys += [key for batch in batches for key, _ in batch[:5]]
    assert reads(imported, "s", keys, stamps) == reads(committed, "s", keys, stamps)
    # Every row read out whole (the file it came from long gone), as an export does.
    path.unlink()
    exported = []
    for n, db in enumerate([imported, committed]):
        out = tmp_path / f"out{n}.parquet"
        envelope(db, {"type": "arrow_export", "primitive": "kv", "format": "parquet", "path": str(out), "space": "s"})
        exported.append(pyarrow.parquet.read_table(out).select(["key", "value"]).to_pylist())
    assert exported[0] == exported[1]
    imported.close()
    committed.close()


# A key's 0x00 bytes take two bytes each in its stored form, and keys of a
# group differ widely in length: the escaped keys, a short key beside the
# longest, and a key that is a prefix of the next must all come back, in key
# order and sorted alike.
@pytest.mark.parametrize("in_key_order", [False, True])
def test_keys_with_zero_bytes_and_of_any_length_read_back_as_after_batch_puts(tmp_path, in_key_order):
    rng = random.Random(41)
    batches = []
    for b in range(3):
        batch = [(f"z{b}" + "\x00" * (i % 3) + f"{i:04d}" + "\x00" * (i % 2), f"v{b}-{i}") for i in range(BATCH - 4)]
        batch += [(f"z{b}", "short"), (f"z{b}\x00", "zero"), (f"z{b}" + "y" * 300, "long"),
                  (f"z{b}" + "\x00y" * 150, "long zeros")]
        if in_key_order:
            batch.sort()
        else:
            rng.shuffle(batch)
        batches.append(batch)
    path = kv_file(tmp_path, batches)
    imported = _velmordb.Handle.open_cache()
    assert envelope(imported, {"type": "arrow_import", "target": "kv", "file_path": str(path), "space": "s"})["data"][
        "rows_imported"] == 3 * BATCH
    committed = _velmordb.Handle.open_cache()
    put_batches(committed, batches, "s")
    keys = [key for batch in batches for key, _ in batch[:6]] + ["z1", "z1\x00", "z2" + "\x00y" * 150, "z1\x00\x00"]
    assert reads(imported, "s", keys, []) == reads(committed, "s", keys, [])
    imported.close()
    committed.close()


@pytest.mark.parametrize("long_values", [False, True])
def test_a_failing_batch_after_bulk_batches_keeps_them_and_none_of_its_rows(db, tmp_path, long_values):
    envelope(db, {"type": "kv_put", "space": "s", "key": b64("k00-0000"), "value": b64("before")})
    value = (lambda b, i: f"v{b}-{i}" * 20) if long_values else (lambda b, i: f"v{b}-{i}")
    batches = batches_of(random.Random(3), 4, [], value=value)
    batches[2][7] = (batches[2][8][0], "repeated")  # a key twice in the third batch
    path = kv_file(tmp_path, batches)
    assert failure(db, {"type": "arrow_import", "target": "kv", "file_path": str(path), "space": "s"}) == (
        "invalid_argument.executor.kv_batch_duplicate_key", "KV batch contains duplicate keys")
    assert envelope(db, {"type": "kv_count", "space": "s"})["data"] == 2 * BATCH
    for b, batch in enumerate(batches):
        key, value = batch[0]
        assert value_of(db, "s", key) == (value.encode() if b < 2 else None)


def test_an_import_past_the_memory_pools_finishes(tmp_path, monkeypatch):
    # A small host gives the in-memory database a small budget (24 MiB): the
    # import's rows are several times its frozen pool, so its groups do not
    # fit whole and wait for flushes, as ordinary commits do.
    monkeypatch.setenv("VELMOR_HOST_MEMORY_BYTES", str(96 << 20))
    rows = 80 * BATCH
    value = "v" * 100
    table = pyarrow.table({"key": [f"k{i:07d}" for i in range(rows)], "value": [value] * rows})
    path = tmp_path / "big.parquet"
    pyarrow.parquet.write_table(table, path, row_group_size=BATCH)
    db = _velmordb.Handle.open_cache()
    envelope(db, {"type": "kv_put", "space": "s", "key": b64("k0000000"), "value": b64("older")})
    assert envelope(db, {"type": "arrow_import", "target": "kv", "file_path": str(path), "space": "s"})["data"][
        "rows_imported"] == rows
    assert envelope(db, {"type": "kv_count", "space": "s"})["data"] == rows
    for i in [0, 1, rows // 2, rows - 1]:
        assert value_of(db, "s", f"k{i:07d}") == value.encode()
    history = envelope(db, {"type": "kv_history", "space": "s", "key": b64("k0000000")})["data"]["items"]
    assert [base64.b64decode(item["value"]) for item in history] == [value.encode(), b"older"]
    db.close()


def test_a_durable_import_reopens_with_every_batch(tmp_path):
    path = kv_file(tmp_path, batches_of(random.Random(5), 3, ["shared"]))
    db = open_durable(tmp_path / "db")
    envelope(db, {"type": "kv_put", "space": "s", "key": b64("shared"), "value": b64("older")})
    envelope(db, {"type": "arrow_import", "target": "kv", "file_path": str(path), "space": "s"})
    expected = reads(db, "s", ["shared", "k01-0002"], [])
    db.close()
    db = open_durable(tmp_path / "db")
    assert reads(db, "s", ["shared", "k01-0002"], []) == expected
    assert len(expected[("history", "shared")]) == 4
    db.close()


def test_document_versions_follow_each_other_across_bulk_batches(db, tmp_path):
    # Document texts in stored form go in groups too: a document in every
    # record batch, and one written before the import, count their versions
    # on from the batch before, as one commit after another would.
    envelope(db, {"type": "json_batch_set", "space": "d", "entries": [
        {"key": "shared", "path": "$", "value": {"n": -1}}, {"key": "before", "path": "$", "value": {"n": -2}}]})
    ids, documents = [], []
    for b in range(3):
        batch = [(f"d{b}-{i:04d}", {"n": i}) for i in range(BATCH - 1)] + [("shared", {"n": 100 + b})]
        random.Random(b).shuffle(batch)
        ids += [i for i, _ in batch]
        documents += [json.dumps(d, separators=(",", ":")) for _, d in batch]
    path = tmp_path / "docs.parquet"
    pyarrow.parquet.write_table(pyarrow.table({"key": ids, "document": documents}), path, row_group_size=BATCH)
    assert envelope(db, {"type": "arrow_import", "target": "json", "file_path": str(path), "space": "d"})["data"][
        "rows_imported"] == 3 * BATCH

    def document(key):
        got = envelope(db, {"type": "json_get", "space": "d", "key": key, "path": "$"})["data"]["value"]
        return got["value"], got["document_version"]

    assert document("shared") == ({"n": 102}, 4)
    assert document("before") == ({"n": -2}, 1)
    assert document("d1-0007") == ({"n": 7}, 1)
    assert envelope(db, {"type": "json_count", "space": "d"})["data"] == 3 * (BATCH - 1) + 2


def test_documents_whose_ids_are_converted_from_number_cells_read_back_from_every_batch(db, tmp_path):
    # A key column of numbers gives ids made by converting each cell: they
    # are kept beside the batches of a group until it is written, and an id
    # in every batch counts its versions on from the batch before.
    keys, documents = [], []
    for b in range(3):
        batch = [(b * 10_000 + i, {"n": i, "b": b}) for i in range(BATCH - 1)] + [(99_999, {"n": 100 + b})]
        random.Random(b).shuffle(batch)
        keys += [k for k, _ in batch]
        documents += [json.dumps(d, separators=(",", ":"), sort_keys=True) for _, d in batch]
    path = tmp_path / "docs.parquet"
    pyarrow.parquet.write_table(pyarrow.table({"key": pyarrow.array(keys, pyarrow.int64()), "document": documents}),
                                path, row_group_size=BATCH)
    assert envelope(db, {"type": "arrow_import", "target": "json", "file_path": str(path), "space": "n"})["data"][
        "rows_imported"] == 3 * BATCH

    def document(key):
        got = envelope(db, {"type": "json_get", "space": "n", "key": key, "path": "$"})["data"]["value"]
        return got["value"], got["document_version"]

    assert document("99999") == ({"n": 102}, 3)
    assert document("5") == ({"b": 0, "n": 5}, 1)
    assert document("10003") == ({"b": 1, "n": 3}, 1)
    assert document("21022") == ({"b": 2, "n": 1022}, 1)
    assert envelope(db, {"type": "json_count", "space": "n"})["data"] == 3 * (BATCH - 1) + 1


def test_documents_whose_ids_need_escapes_read_back_from_every_batch(db, tmp_path):
    # A document's record writes its id escaped: ids made mostly of quotes
    # and backslashes take twice their length there, more than a group's
    # records are first given room for.
    ids, documents = [], []
    for b in range(3):
        for i in range(BATCH):
            ids.append('q"\\' * 40 + f"é-{b}-{i:04d}")
            documents.append(json.dumps({"b": b, "i": i, "s": "t" * (i % 7)}, separators=(",", ":")))
    path = tmp_path / "escaped.parquet"
    pyarrow.parquet.write_table(pyarrow.table({"key": ids, "document": documents}), path, row_group_size=BATCH)
    assert envelope(db, {"type": "arrow_import", "target": "json", "file_path": str(path), "space": "e"})["data"][
        "rows_imported"] == 3 * BATCH
    assert envelope(db, {"type": "json_count", "space": "e"})["data"] == 3 * BATCH
    for n in [0, 1, BATCH - 1, BATCH, 2 * BATCH + 5, 3 * BATCH - 1]:
        got = envelope(db, {"type": "json_get", "space": "e", "key": ids[n], "path": "$"})["data"]["value"]
        assert (got["value"], got["document_version"]) == (json.loads(documents[n]), 1)


@pytest.mark.parametrize("keyless_rows", [False, True])
def test_one_id_that_needs_escapes_after_plain_ones_reads_back_with_every_document(db, tmp_path, keyless_rows):
    # A group's record sizes are worked out from its ids without looking at
    # them again while every id so far is written as it stands; one id that
    # needs escapes, in the last batch of the group, must size every record
    # as its own id has it, the plain ones before and after it too. With
    # long documents in rows without a key (skipped), the group's records
    # are written whole into its table instead of kept as pieces, where a
    # size off by a byte would run into the next record.
    rows = 3 * BATCH
    ids = [f"p-{i:05d}" for i in range(rows)]
    documents = [json.dumps({"i": i, "s": "t" * (i % 5)}, separators=(",", ":")) for i in range(rows)]
    if keyless_rows:
        for i in range(1, rows, 2):
            ids[i], documents[i] = None, json.dumps({"long": "x" * 400}, separators=(",", ":"))
    odd = 2 * BATCH + 4
    ids[odd] = 'q"\\' * 30 + "-odd"
    kept = [n for n in range(rows) if ids[n] is not None]
    path = tmp_path / "one-escaped.parquet"
    pyarrow.parquet.write_table(pyarrow.table({"key": pyarrow.array(ids, pyarrow.string()), "document": documents}),
                                path, row_group_size=BATCH)
    result = envelope(db, {"type": "arrow_import", "target": "json", "file_path": str(path), "space": "m"})["data"]
    assert (result["rows_imported"], result["rows_skipped"]) == (len(kept), rows - len(kept))
    for n in [0, BATCH, odd - 2, odd, odd + 2, kept[-1]]:
        got = envelope(db, {"type": "json_get", "space": "m", "key": ids[n], "path": "$"})["data"]["value"]
        assert (got["value"], got["document_version"]) == (json.loads(documents[n]), 1)
    listed = envelope(db, {"type": "json_list", "space": "m", "limit": 4 * BATCH})["data"]
    assert listed["items"] == sorted(ids[n] for n in kept) and not listed["has_more"]


# Cells of a text key column are read as they stand when every one in the
# batch is short printable ASCII, told once per batch; a batch with any other
# cell is read cell by cell. One odd cell in a batch of plain ids must then
# be answered as json_batch_set answers it (skipped where the id rule refuses
# it), the plain batches beside it read as they stand, and a key that is not
# UTF-8 still refuses the import at its own batch.
ODD_IDS = [None, "", "a\nb", "a\x00b", "x" * 65, "é-1", "y" * 65536, "\x7f-del"]


def test_an_odd_id_in_a_batch_of_plain_ones_is_answered_as_the_batch_set_answers_it(db, tmp_path):
    ids, documents = [], []
    for b, odd in enumerate(ODD_IDS):
        batch = [f"p{b}-{i:04d}" for i in range(BATCH)]
        batch[(b * 131) % BATCH] = odd
        ids += batch
        documents += [json.dumps({"b": b, "i": i}, separators=(",", ":")) for i in range(BATCH)]
    kept = []
    for key in ids:
        if key is None:
            continue
        item = envelope(db, {"type": "json_batch_set", "space": "probe", "entries": [
            {"key": key, "path": "$", "value": {}}]})["data"]["items"][0]
        if item["error"] is None:
            kept.append(key)
    path = tmp_path / "odd.parquet"
    pyarrow.parquet.write_table(pyarrow.table({"key": pyarrow.array(ids, pyarrow.string()), "document": documents}),
                                path, row_group_size=BATCH)
    result = envelope(db, {"type": "arrow_import", "target": "json", "file_path": str(path), "space": "o"})["data"]
    assert (result["rows_imported"], result["rows_skipped"]) == (len(kept), len(ids) - len(kept))
    assert envelope(db, {"type": "json_count", "space": "o"})["data"] == len(kept)
    assert len(kept) == len(ids) - 5  # the null, empty, line feed, NUL and too long ids
    for key in ["é-1", "x" * 65, "\x7f-del", f"p0-{BATCH - 1:04d}", f"p{len(ODD_IDS) - 1}-0000"]:
        n = ids.index(key)
        got = envelope(db, {"type": "json_get", "space": "o", "key": key, "path": "$"})["data"]["value"]
        assert got["value"] == json.loads(documents[n])

    # Not UTF-8 in the third batch, after two of plain ids: those two stay.
    raw = [f"p{b}-{i:04d}".encode() for b in range(4) for i in range(BATCH)]
    raw[2 * BATCH + 7] = b"p-\xff"
    keys = pyarrow.array(raw, pyarrow.binary()).view(pyarrow.string())
    path = tmp_path / "not-utf8.parquet"
    pyarrow.parquet.write_table(pyarrow.table({"key": keys, "document": ["{}"] * len(raw)}), path,
                                row_group_size=BATCH)
    assert failure(db, {"type": "arrow_import", "target": "json", "file_path": str(path), "space": "u"}) == (
        "invalid_argument.executor.arrow_json_key",
        "JSON import key is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2")
    assert envelope(db, {"type": "json_count", "space": "u"})["data"] == 2 * BATCH


@pytest.mark.parametrize("keyless_rows", [False, True])
@pytest.mark.parametrize("odd_ids", [[], ['q"', "b\\", "t\t", "u\x1f", 'end"']])
def test_short_ascii_ids_a_record_escapes_read_back_beside_plain_batches(db, tmp_path, keyless_rows, odd_ids):
    # Short printable ASCII ids are read as they stand, and a batch of ids
    # json::plain_run takes whole has its records sized without a look at
    # them; a quote, a backslash or a control byte in one id of an
    # otherwise plain batch (after plain batches of the same group, and
    # last in its batch) must still be sized and written escaped. With long
    # documents in rows without a key, the records are written whole into
    # the table, where a size off by a byte runs into the next record; with
    # no odd id at all, every record there is sized from its id's length.
    ids, documents = [], []
    batches = len(odd_ids) + 2
    for b in range(batches):
        batch = [f"p{b}-{i:04d}" for i in range(BATCH)]
        docs = [json.dumps({"b": b, "i": i}, separators=(",", ":")) for i in range(BATCH)]
        if keyless_rows:
            for i in range(1, BATCH - 1, 2):
                batch[i], docs[i] = None, json.dumps({"long": "x" * 400}, separators=(",", ":"))
        if 2 <= b:
            batch[BATCH - 1 if b == batches - 1 else (b * 98) % BATCH] = odd_ids[b - 2]
        ids += batch
        documents += docs
    kept = [key for key in ids if key is not None]
    path = tmp_path / "short-escaped.parquet"
    pyarrow.parquet.write_table(pyarrow.table({"key": pyarrow.array(ids, pyarrow.string()), "document": documents}),
                                path, row_group_size=BATCH)
    result = envelope(db, {"type": "arrow_import", "target": "json", "file_path": str(path), "space": "s"})["data"]
    assert (result["rows_imported"], result["rows_skipped"]) == (len(kept), len(ids) - len(kept))
    for key in odd_ids + ["p0-0000", f"p{batches - 1}-0000", kept[-1]]:
        got = envelope(db, {"type": "json_get", "space": "s", "key": key, "path": "$"})["data"]["value"]
        assert (got["value"], got["document_version"]) == (json.loads(documents[ids.index(key)]), 1), key
    assert envelope(db, {"type": "json_count", "space": "s"})["data"] == len(kept)


def doc_batches(rng, count, shared, shuffled=True):
    """`count` record batches of (id, document text) pairs in stored form,
    shuffled within each batch (else in id order); `shared` ids appear in
    every batch."""
    out = []
    for b in range(count):
        batch = [(f"d{b}-{i:04d}", {"b": b, "i": i, "s": "t" * (i % 5)}) for i in range(BATCH - len(shared))]
        batch += [(key, {"again": b}) for key in shared]
        if shuffled:
            rng.shuffle(batch)
        else:
            batch.sort(key=lambda row: row[0])
        out.append([(key, json.dumps(doc, separators=(",", ":"), sort_keys=True)) for key, doc in batch])
    return out


def doc_file(tmp_path, batches, name="docs.parquet", use_dictionary=True):
    rows = [row for batch in batches for row in batch]
    path = tmp_path / name
    pyarrow.parquet.write_table(pyarrow.table({"key": [k for k, _ in rows], "document": [d for _, d in rows]}),
                                path, row_group_size=BATCH, use_dictionary=use_dictionary)
    return path


def doc_reads(db, space, ids, stamps):
    """What the document reads answer, at the head and back in time at each of `stamps`."""
    out = {}
    for at in [None] + stamps:
        when = {} if at is None else {"as_of": at}
        out[("count", at)] = envelope(db, {"type": "json_count", "space": space, **when})["data"]
        out[("list", at)] = envelope(db, {"type": "json_list", "space": space, **when})["data"]
        for key in ids:
            out[("get", key, at)] = envelope(db, {"type": "json_get", "space": space, "key": key, "path": "$", **when})
    out["scan"] = envelope(db, {"type": "json_scan", "space": space, "limit": 10 * BATCH})["data"]
    for key in ids:
        items = envelope(db, {"type": "json_history", "space": space, "key": key})["data"] or []
        out[("history", key)] = [{k: v for k, v in item.items() if k != "committed_at"} for item in items]
    return out


def imported_and_committed(path, batches, before):
    """Two databases after `before`: one that imported the file of
    `batches` into space "d", one that set the same batches one by one."""
    imported = _velmordb.Handle.open_cache()
    before(imported)
    assert envelope(imported, {"type": "arrow_import", "target": "json", "file_path": str(path), "space": "d"})[
        "data"]["rows_imported"] == sum(len(batch) for batch in batches)
    committed = _velmordb.Handle.open_cache()
    before(committed)
    for batch in batches:
        envelope(committed, {"type": "json_batch_set", "space": "d", "entries": [
            {"key": key, "path": "$", "value": json.loads(doc)} for key, doc in batch]})
    return imported, committed


@pytest.mark.parametrize("in_key_order", [False, True])
def test_document_reads_after_a_bulk_import_equal_those_after_batch_sets(tmp_path, in_key_order):
    # Each document's record is written by storage straight into the packed
    # table: every read must answer as after the same batches set one by one.
    shared = [] if in_key_order else ["shared", "old", "gone"]
    batches = doc_batches(random.Random(41), 3, shared, shuffled=not in_key_order)
    path = doc_file(tmp_path, batches)
    ids = ["shared", "old", "gone", "untouched", "d1-0005", "d2-0100", "absent"]

    def before(db):
        envelope(db, {"type": "json_batch_set", "space": "d", "entries": [
            {"key": "old", "path": "$", "value": {"first": 1}}, {"key": "untouched", "path": "$", "value": {"k": 1}},
            {"key": "gone", "path": "$", "value": {"x": 1}}]})
        envelope(db, {"type": "json_delete", "space": "d", "key": "gone", "path": "$"})

    imported, committed = imported_and_committed(path, batches, before)

    stamps = sorted({item["timestamp"] for key in ["old"] + [batch[0][0] for batch in batches]
                     for item in envelope(committed, {"type": "json_history", "space": "d", "key": key})["data"]})
    assert len(stamps) == 4  # the set before, and one per record batch
    stamps.append(stamps[0] - 1)
    assert doc_reads(imported, "d", ids, stamps) == doc_reads(committed, "d", ids, stamps)
    imported.close()
    committed.close()


def test_a_failing_document_batch_after_bulk_batches_keeps_them_and_none_of_its_rows(db, tmp_path):
    envelope(db, {"type": "json_set", "space": "d", "key": "d0-0000", "path": "$", "value": {"before": 1}})
    batches = doc_batches(random.Random(4), 4, [])
    batches[2][7] = (batches[2][8][0], '{"repeated":1}')  # an id twice in the third batch
    path = doc_file(tmp_path, batches)
    assert failure(db, {"type": "arrow_import", "target": "json", "file_path": str(path), "space": "d"}) == (
        "invalid_argument.executor.json_batch_duplicate_key", "JSON batch contains duplicate document targets")
    assert envelope(db, {"type": "json_count", "space": "d"})["data"] == 2 * BATCH  # d0-0000 among them
    for b, batch in enumerate(batches):
        key, doc = batch[0]
        got = envelope(db, {"type": "json_get", "space": "d", "key": key, "path": "$"})["data"]
        assert (got["value"]["value"] if got["found"] else None) == (json.loads(doc) if b < 2 else None)


VARIED = [
    {}, [], 1, -7, 2.5, "s", True, None, [1, [2, [3]]], {"a": {"b": {"c": "deep"}}},
    {"text": "é✓ 漢字 \U0001f600", "n": 18446744073709551615}, {"long": "x" * 3000, "tags": ["a"] * 40},
    {"mixed": [None, False, 0.001, -0.5, "q"], "z": {}},
]


def varied_doc_batches(rng, count, shared):
    """Record batches of documents of every shape and size, ids among them
    that a record writes escaped; `shared` ids in every batch."""
    out = []
    for b in range(count):
        batch = [(f"v{b}-{i:04d}" if i % 9 else f'q"\\é-{b}-{i}', VARIED[(b + i) % len(VARIED)])
                 for i in range(BATCH - len(shared))]
        batch += [(key, VARIED[(b * 5 + n) % len(VARIED)]) for n, key in enumerate(shared)]
        rng.shuffle(batch)
        out.append([(key, json.dumps(doc, separators=(",", ":"), sort_keys=True, ensure_ascii=False))
                    for key, doc in batch])
    return out


def document_export(db, tmp_path, name):
    out = tmp_path / f"{name}.parquet"
    envelope(db, {"type": "arrow_export", "primitive": "json", "format": "parquet", "path": str(out), "space": "d"})
    return pyarrow.parquet.read_table(out).to_pylist()


def test_varied_documents_read_back_after_an_import_as_after_batch_sets(tmp_path):
    # An import's packed table keeps each document's text where the reader
    # decoded it and makes the record on every read: documents of every shape
    # and id read back as the same batches set one by one do, also once the
    # file is gone, and export the same rows.
    shared = ["shared", "old"]
    batches = varied_doc_batches(random.Random(42), 3, shared)
    # Each text its own (no dictionary), as a reader then holds little beside them.
    path = doc_file(tmp_path, batches, use_dictionary=False)
    ids = shared + ["untouched", "absent"] + [key for batch in batches for key, _ in batch[:12]]

    def before(db):
        envelope(db, {"type": "json_batch_set", "space": "d", "entries": [
            {"key": "old", "path": "$", "value": {"first": 1}}, {"key": "untouched", "path": "$", "value": [1]}]})

    imported, committed = imported_and_committed(path, batches, before)
    stamps = sorted({item["timestamp"] for item in envelope(committed, {"type": "json_history", "space": "d",
                                                                        "key": "old"})["data"]})
    assert len(stamps) == 4
    path.unlink()
    assert doc_reads(imported, "d", ids, stamps) == doc_reads(committed, "d", ids, stamps)
    assert document_export(imported, tmp_path, "imported") == document_export(committed, tmp_path, "committed")
    imported.close()
    committed.close()


def test_documents_of_one_long_row_group_read_back_from_every_group(tmp_path):
    # One row group of the whole file: the reader's runs run on across the
    # import's groups, so every group's batches are slices of buffers the
    # groups beside it share, and each group's table keeps the texts of its
    # rows in them. Every document reads back, and exports, as the same
    # batches set one by one, also once the file is gone and after another
    # import has let go of its own runs.
    batches = varied_doc_batches(random.Random(44), 24, ["shared"])
    rows = [row for batch in batches for row in batch]
    path = tmp_path / "long.parquet"
    pyarrow.parquet.write_table(pyarrow.table({"key": [k for k, _ in rows], "document": [d for _, d in rows]}),
                                path, row_group_size=len(rows), use_dictionary=False)
    imported, committed = imported_and_committed(path, batches, lambda db: None)
    path.unlink()
    other = doc_file(tmp_path, varied_doc_batches(random.Random(45), 6, []), name="other.parquet",
                     use_dictionary=False)
    envelope(imported, {"type": "arrow_import", "target": "json", "file_path": str(other), "space": "e"})
    ids = ["shared", "absent"] + [key for batch in batches for key, _ in batch[::97]]
    assert doc_reads(imported, "d", ids, []) == doc_reads(committed, "d", ids, [])
    assert document_export(imported, tmp_path, "imported") == document_export(committed, tmp_path, "committed")
    imported.close()
    committed.close()


def test_documents_out_of_stored_form_in_later_runs_read_back_as_their_rows(tmp_path):
    # The document cells are checked for stored form ahead of the rows being
    # committed, over runs of the file decoded ahead of them: a text out of
    # stored form (spaces, members out of order, a number written long, and
    # texts laid out as the rows around them but for a number's form) in
    # the first batch, at a batch's first and last row, and far past the
    # first runs and the rows checked ahead, must turn its own batch into
    # trees and no other; every row reads back and exports as the same
    # batches set one by one.
    count = 80  # 81,920 rows: runs of 8,192 to 65,536 rows, and more rows than are checked ahead
    batches = doc_batches(random.Random(46), count, ["shared"])
    loose = ['{"b": 1, "a": [1, 2]}', '{"z":1,"a":2}', '{"n":1.50}', ' {"pad":true} ', '{"b":1,"i":1.50,"s":"t"}',
             '{"b":2,"i":1e2,"s":""}']
    for b, row in [(0, 3), (9, 0), (31, BATCH - 1), (64, 0), (65, 500), (79, BATCH - 1), (20, 3), (21, 1)]:
        key, _ = batches[b][row]
        batches[b][row] = (key, loose[(b + row) % len(loose)])
    rows = [row for batch in batches for row in batch]
    path = tmp_path / "loose.parquet"
    pyarrow.parquet.write_table(pyarrow.table({"key": [k for k, _ in rows], "document": [d for _, d in rows]}),
                                path, row_group_size=20_000, use_dictionary=False)
    imported, committed = imported_and_committed(path, batches, lambda db: None)
    ids = ["shared"] + [batches[b][row][0] for b, row in [(0, 3), (9, 0), (31, BATCH - 1), (64, 0), (65, 500),
                                                          (79, BATCH - 1), (20, 3), (21, 1), (40, 7), (78, 1)]]
    assert doc_reads(imported, "d", ids, []) == doc_reads(committed, "d", ids, [])
    assert document_export(imported, tmp_path, "imported") == document_export(committed, tmp_path, "committed")
    imported.close()
    committed.close()
    # A cell that is no JSON text at all, at the first row of a batch far
    # into the file, is a document of that text, as a batch set of the
    # string stores it.
    broken = tmp_path / "broken.parquet"
    key = rows[70 * BATCH][0]
    rows[70 * BATCH] = (key, '{"a":')
    pyarrow.parquet.write_table(pyarrow.table({"key": [k for k, _ in rows], "document": [d for _, d in rows]}),
                                broken, row_group_size=20_000, use_dictionary=False)
    db = _velmordb.Handle.open_cache()
    envelope(db, {"type": "arrow_import", "target": "json", "file_path": str(broken)})
    assert envelope(db, {"type": "json_get", "key": key, "path": "$"})["data"]["value"]["value"] == '{"a":'
    db.close()


def test_imported_documents_read_back_after_their_tables_are_flushed(tmp_path, monkeypatch):
    # A small budget: the import's first group is packed as it came, then a
    # larger import pushes it on through the flushes and merges the budget
    # forces, whose rows are the records the packed table makes.
    monkeypatch.setenv("VELMOR_HOST_MEMORY_BYTES", str(96 << 20))
    batches = varied_doc_batches(random.Random(43), 3, ["shared"])
    first = doc_file(tmp_path, batches, use_dictionary=False)
    rows = 60 * BATCH
    second = tmp_path / "more.parquet"
    pyarrow.parquet.write_table(pyarrow.table({"key": [f"m{i:07d}" for i in range(rows)],
                                               "document": [f'{{"n":{i},"pad":"{"p" * 120}"}}' for i in range(rows)]}),
                                second, row_group_size=BATCH)
    ids = ["shared"] + [key for batch in batches for key, _ in batch[:20]]
    db = _velmordb.Handle.open_cache()
    envelope(db, {"type": "arrow_import", "target": "json", "file_path": str(first), "space": "d"})
    expected = doc_reads(db, "d", ids, [])
    exported = document_export(db, tmp_path, "before")
    first.unlink()
    envelope(db, {"type": "arrow_import", "target": "json", "file_path": str(second), "space": "d"})
    second.unlink()
    envelope(db, {"type": "json_delete", "space": "d", "key": f"m{rows - 1:07d}", "path": "$"})
    after = doc_reads(db, "d", ids, [])
    assert after[("count", None)] == expected[("count", None)] + rows - 1
    for key in ids:
        assert after[("get", key, None)] == expected[("get", key, None)]
        assert after[("history", key)] == expected[("history", key)]
    assert [row for row in document_export(db, tmp_path, "after") if not row["key"].startswith("m")] == exported
    db.close()


# The tables of a CSV or JSON Lines import keep only the value bytes of the
# reader's text cells; the offsets and the rest of each batch go once its
# group is written. Every value must still read back after the file's other
# buffers were freed and their memory taken again (a second import, into
# another space, of rows of other lengths), from tables in several groups.
@pytest.mark.parametrize("fmt", ["csv", "jsonl"])
@pytest.mark.parametrize("target", ["kv", "json"])
def test_values_kept_from_text_readers_read_back_after_the_readers_memory_is_reused(tmp_path, fmt, target):
    rows = 40_000
    keys = [f"key-{i:07d}" for i in range(rows)]
    if target == "kv":
        cells = [f"{i}-" + "v" * (60 + i % 7) for i in range(rows)]
    else:
        cells = [json.dumps({"n": i, "name": f"name {i}", "pad": "p" * (i % 9)}, separators=(",", ":")) for i in range(rows)]
    column = "value" if target == "kv" else "document"

    def write(path, names, texts):
        if fmt == "csv":
            pyarrow.csv.write_csv(pyarrow.table({"key": names, column: texts}), path)
        else:
            with open(path, "w") as out:
                for name, text in zip(names, texts):
                    out.write(json.dumps({"key": name, column: text}) + "\n")

    first, second = tmp_path / f"first.{fmt}", tmp_path / f"second.{fmt}"
    write(first, keys, cells)
    write(second, [f"other-{i:06d}" for i in range(rows)], [json.dumps({"o": "w" * (i % 200)}) for i in range(rows)])
    db = _velmordb.Handle.open_cache()
    for path, space in [(first, "s"), (second, "t")]:
        assert envelope(db, {"type": "arrow_import", "target": target, "file_path": str(path), "space": space})[
            "data"]["rows_imported"] == rows
    first.unlink()
    second.unlink()
    out = tmp_path / "back.parquet"
    envelope(db, {"type": "arrow_export", "primitive": target, "format": "parquet", "path": str(out), "space": "s"})
    back = pyarrow.parquet.read_table(out)
    if target == "kv":
        assert back.column("key").to_pylist() == keys
        assert back.column("value").to_pylist() == cells
        assert envelope(db, {"type": "kv_count", "space": "s"})["data"] == rows
    else:
        assert back.column("key").to_pylist() == keys
        assert back.column("document").to_pylist() == cells
        assert envelope(db, {"type": "json_count", "space": "s"})["data"] == rows
    db.close()


# A packed table keeps a document's id once, in its row key, and makes the
# record's id from the key's last bytes on every read; ids too long for that
# stay in the table's piece. Ids of every length about that bound, of
# several bytes a character and with escapes in the record, must read back
# whole from a JSON Lines file (the reader's texts kept), in one table with
# short ids whose keys share most of their bytes, by every read and export.
def test_document_ids_of_every_length_read_back_from_their_row_keys(tmp_path):
    ids = [f"{n:04d}" + "i" * (n - 4) for n in (4, 5, 63, 64, 65, 127, 128, 255, 256, 257, 300, 4000)]
    ids += ["é" * 128, "é" * 129, 'q"\\' * 90, "ü-" + "x" * 254, "d", "d-1", "d-10", "d-2", "\x7f"]
    ids += [f"doc-{i:08d}" for i in range(3 * BATCH)]
    # Texts in stored form (no escapes), which the table keeps where the reader decoded them.
    documents = [json.dumps({"i": i, "pad": "p" * (i % 5)}, separators=(",", ":")) for i in range(len(ids))]
    path = tmp_path / "ids.jsonl"
    with open(path, "w") as out:
        for key, document in zip(ids, documents):
            out.write(json.dumps({"key": key, "document": document}) + "\n")
    db = _velmordb.Handle.open_cache()
    assert envelope(db, {"type": "arrow_import", "target": "json", "file_path": str(path), "space": "d"})[
        "data"]["rows_imported"] == len(ids)
    path.unlink()
    assert envelope(db, {"type": "json_count", "space": "d"})["data"] == len(ids)
    for n in list(range(21)) + list(range(21, len(ids), 97)):
        got = envelope(db, {"type": "json_get", "space": "d", "key": ids[n], "path": "$"})["data"]["value"]
        assert (got["value"], got["document_version"]) == (json.loads(documents[n]), 1), ids[n][:20]
    scanned = envelope(db, {"type": "json_scan", "space": "d", "limit": len(ids) + 1})["data"]
    assert sorted(ids) == sorted(item["key"] for item in scanned["items"])
    exported = {row["key"]: json.loads(row["document"]) for row in document_export(db, tmp_path, "ids")}
    assert exported == {key: json.loads(document) for key, document in zip(ids, documents)}
    db.close()


def test_records_of_edge_sizes_and_two_digit_versions_read_back_as_after_batch_sets(tmp_path):
    # The piece the packed table keeps of each document's record is sized
    # before it is written, its numbers' varints told apart by length: texts
    # and ids of lengths at the edges of one and two byte varints, and a
    # document in each of 12 record batches, whose versions count past 9
    # within one import. Every document reads back as the same batches set
    # one by one give.
    def text_of(size, tag=""):
        head = '{"p":"' + tag + '"}'
        return '{"p":"' + tag + "t" * (size - len(head)) + '"}'

    sizes = [8, 126, 127, 128, 129, 16383, 16384, 16385]
    ids_of_edge_length = [f"{n:03d}" + "i" * (n - 3) for n in (62, 63, 64, 65)]
    batches = []
    for b in range(12):
        batch = [(f"d{b:02d}-{i:04d}", text_of(sizes[i % 3] + 8, f"{b}-{i}")) for i in range(BATCH - 2 - len(sizes))]
        batch += [(f"e{b:02d}-{n}", text_of(size)) for n, size in enumerate(sizes)]
        # One document in every batch (its versions run 1 to 12), and each id
        # of an edge length in every fourth.
        batch += [("again", text_of(sizes[b % len(sizes)])), (ids_of_edge_length[b % 4], text_of(127 + b % 2))]
        random.Random(b).shuffle(batch)
        batches.append(batch)
    rows = [row for batch in batches for row in batch]
    path = tmp_path / "docs.parquet"
    pyarrow.parquet.write_table(pyarrow.table({"key": [k for k, _ in rows], "document": [d for _, d in rows]}),
                                path, row_group_size=BATCH, use_dictionary=False)
    imported, committed = imported_and_committed(path, batches, lambda db: None)
    path.unlink()
    got = envelope(imported, {"type": "json_get", "space": "d", "key": "again", "path": "$"})["data"]["value"]
    assert got["document_version"] == 12
    ids = ["again", "absent"] + ids_of_edge_length + [key for batch in batches for key, _ in batch if key[0] == "e"]
    ids += [key for batch in batches for key, _ in batch[::61]]
    assert doc_reads(imported, "d", ids, []) == doc_reads(committed, "d", ids, [])
    assert document_export(imported, tmp_path, "imported") == document_export(committed, tmp_path, "committed")
    imported.close()
    committed.close()
