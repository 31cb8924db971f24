"""Sharded collections: the documents of one source built as several
ordinary collections, in parallel, and read and searched as one.

A build cuts the source at document boundaries into ranges of about equal
bytes and builds range K as the collection "NAME.sK" in `dir`, each in a
process of its own (a build holds process-wide state) or as a task on the
workers of a Dask cluster. It then merges the shards' stem counts and
weights every shard again with the whole's N and f_t, so that each W_d,
and so each score, is the one that a single collection of all the
documents would give. Last, the manifest "NAME.shards" (JSON: the shards
in document order, the first document number of each, the whole's N) is
published by one rename; until then the sharded collection of that name,
if any, is the old one, and its shards, which the new build does not
reuse, go after the switch.
"""

import bisect
import contextlib
import fcntl
import heapq
import json
import mmap
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import uuid
from concurrent.futures import ThreadPoolExecutor, wait

from . import _qvindexer as _native

MANIFEST_SUFFIX = ".shards"
MANIFEST_FORMAT = 1
SEPARATOR = _native.SEPARATOR.encode("latin-1")


def error(message):
    """A qvindexer.Error of status 1, as the library raises one."""
    e = _native.Error(message)
    e.message, e.status, e.errno, e.filename = message, 1, None, None
    return e


def manifest_path(dir, name):
    return os.path.join(os.fspath(dir), os.fsdecode(name) + MANIFEST_SUFFIX)


def is_sharded(dir, name):
    """True when `dir` holds a sharded collection `name`."""
    return os.path.isfile(manifest_path(dir, name))


def read_manifest(dir, name):
    path = manifest_path(dir, name)
    try:
        with open(path, "rb") as f:
            manifest = json.loads(f.read())
        if manifest.get("format") != MANIFEST_FORMAT or not manifest.get("shards"):
            raise ValueError("unknown format")
    except (ValueError, KeyError, AttributeError) as e:
        raise error(f"\"{path}\" is not a manifest of shards ({e})") from None
    return manifest


# ---- building ----------------------------------------------------------------------


def cut_points(source, shards):
    """The offsets [0, c1, ..., size] that cut `source` into at most
    `shards` non-empty ranges of about equal bytes, each but the last
    ending just after a SEPARATOR."""
    size = os.path.getsize(source)
    points = [0]
    if size:
        with open(source, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
            for k in range(1, shards):
                at = m.find(SEPARATOR, max(points[-1], size * k // shards))
                if at < 0 or at + 1 >= size:
                    break
                if at + 1 > points[-1]:
                    points.append(at + 1)
    points.append(size)
    return points


def _build_range(source, start, end, dir, shard, stem, encoding, positions=False):
    """One shard: bytes [start, end) of `source`, copied into the build's
    own staging area, built as the collection `shard`. Returns its
    (documents, N of its inverted file)."""
    _native.verbose(0)

    def stage(area):
        path = os.path.join(area, "range-source")  # no NAME.ext can be this name
        with open(source, "rb") as f, open(path, "wb") as out:
            at, left = start, end - start
            while left:
                try:
                    # In the kernel, without passing through this process.
                    copied = os.copy_file_range(f.fileno(), out.fileno(), min(left, 1 << 30), at)
                except (AttributeError, OSError):  # no such call here, or not between these files
                    f.seek(at)
                    block = f.read(min(left, 1 << 22))
                    out.write(block)
                    copied = len(block)
                if not copied:
                    raise error(f"\"{source}\" ended early: it changed during the build")
                at += copied
                left -= copied
        return path

    _native.makeindex(source, dir, shard, stem, encoding=encoding, stage=stage, positions=positions)
    collection = _native.Collection(dir, shard)
    return len(collection), collection.num_of_docs


def _reweight(dir, shard):
    _native.verbose(0)
    _native._reweight_shard(dir, shard)


def _merge(dir, shards):
    _native.verbose(0)
    _native._merge_shard_counts(dir, shards)


def _shard_names(dir, name, count):
    """`count` shard names for a new build: numbers after those of the
    present manifest, and of no file or staging area in `dir`."""
    first = 0
    with contextlib.suppress(OSError, _native.Error):
        for s in read_manifest(dir, name)["shards"]:
            first = max(first, int(s["name"].rsplit(".s", 1)[1]) + 1)
    names = []
    k = first
    while len(names) < count:
        shard = f"{name}.s{k}"
        k += 1
        if _shard_files(dir, shard) or \
                os.path.exists(os.path.join(dir, f".{shard}.staging")):
            continue
        names.append(shard)
    return names


def _shard_files(dir, shard):
    """The files of the collection `shard` in `dir`: those with one of a
    collection's suffixes, never another collection whose name only starts
    with the shard's."""
    base = os.path.join(dir, shard)
    return [base + s for s in _native._COLLECTION_SUFFIXES if os.path.lexists(base + s)]


def _remove_shard(dir, shard):
    for path in _shard_files(dir, shard):
        with contextlib.suppress(FileNotFoundError):
            os.remove(path)
    shutil.rmtree(os.path.join(dir, f".{shard}.staging"), ignore_errors=True)


def _fsync_dir(dir):
    fd = os.open(dir, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class _LocalRunner:
    """Tasks in local processes of a fresh interpreter each (never threads,
    since a build holds process-wide state; and nothing of the caller's
    main module is run again, as a pool of spawned processes would). Each
    thread of the pool hands its tasks to a process of its own, which
    stays for the build's later steps."""

    def __init__(self, workers):
        self.threads = ThreadPoolExecutor(workers)
        self.mine = threading.local()
        self.processes = []
        self.lock = threading.Lock()

    def map(self, function, calls):
        return _gather([self.threads.submit(self._run, function.__name__, call) for call in calls],
                       wait)

    def _run(self, function, call):
        process = getattr(self.mine, "process", None)
        if process is None or process.poll() is not None:
            # Its library messages go to a file: a pipe nobody reads could fill.
            messages = tempfile.TemporaryFile()
            process = self.mine.process = subprocess.Popen(
                [sys.executable, "-m", __name__], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=messages)
            process.messages = messages
            with self.lock:
                self.processes.append(process)
        try:
            process.stdin.write(json.dumps({"function": function, "args": list(call)}).encode()
                                + b"\n")
            process.stdin.flush()
            answer = json.loads(process.stdout.readline())
        except (OSError, ValueError):
            process.kill()
            status = process.wait()
            process.messages.seek(0)
            said = process.messages.read().decode(errors="replace").strip().splitlines()
            raise error(f"a build process ended with status {status}"
                        + (f": {said[-1]}" if said else "")) from None
        if "result" in answer:
            return answer["result"]
        failure = answer["error"]
        e = _native.Error(failure["message"])
        e.message, e.status = failure["message"], failure["status"]
        e.errno, e.filename = failure["errno"], failure["filename"]
        raise e

    def close(self):
        self.threads.shutdown(wait=True, cancel_futures=True)
        # Every task has answered: the processes only have to end, which
        # they do at the end of their input, reaped aside so that the
        # caller need not wait for their interpreters to close.
        for process in self.processes:
            with contextlib.suppress(OSError):
                process.stdin.close()
        threading.Thread(target=_reap, args=(self.processes,), daemon=True).start()


def _reap(processes):
    for process in processes:
        process.wait()
        process.stdout.close()
        process.messages.close()


def _serve():
    """The process side of _LocalRunner: a request a line on standard
    input, its answer a line on standard output."""
    for line in sys.stdin.buffer:
        request = json.loads(line)
        try:
            answer = {"result": globals()[request["function"]](*request["args"])}
        except _native.Error as e:
            answer = {"error": {"message": getattr(e, "message", str(e)),
                                "status": getattr(e, "status", 1),
                                "errno": getattr(e, "errno", None),
                                "filename": getattr(e, "filename", None)}}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


class _DaskRunner:
    def __init__(self, client):
        self.client = client

    def map(self, function, calls):
        from dask.distributed import wait as dask_wait
        futures = [self.client.submit(function, *call, pure=False) for call in calls]
        return _gather(futures, dask_wait)

    def close(self):
        pass


def _gather(futures, wait_all):
    """The results of `futures` in order; when one fails, waits for every
    other (so that none is still writing) and raises the first failure."""
    try:
        return [f.result() for f in futures]
    except BaseException:
        with contextlib.suppress(BaseException):
            wait_all(futures)
        raise


def build_shards(source, dir, name, shards, *, stem=0, encoding="latin-1", client=None,
                 progress=None, workers=None, docnames=None, positions=False):
    """Builds the sharded collection `name` in `dir` from the documents of
    `source` in `shards` ranges (fewer when it holds fewer documents).
    Without `client` the shards are built by `workers` local processes
    (default: one a shard, at most the cores); with a dask.distributed
    Client they are tasks on its workers, which must all see `dir` and
    `source` at the same paths. `progress`, when given, is called as
    progress(done_steps, total_steps). `docnames`, when given, is a file of
    the documents' names, one a line in document order: each shard gets the
    lines of its documents as its .docnames. `positions=True` gives every
    shard the word positions that phrases need, as makeindex does. A
    failure raises the failing task's
    qvindexer.Error after removing everything the build made; the sharded
    collection of that name, if any, is then as it was."""
    dir, name, source = os.fspath(dir), os.fsdecode(name), os.fspath(source)
    if shards < 1:
        raise ValueError("shards must be at least 1")
    if not name or "/" in name:
        raise ValueError(f"name must be a plain file name, not {name!r}")
    if not os.path.isfile(source):
        raise error(f"Cannot build from \"{source}\": it is not a regular file")
    created = not os.path.isdir(dir)
    os.makedirs(dir, exist_ok=True)
    # One build of a name at a time: the lock of its staging area.
    area = os.path.join(dir, f".{name}.shards.staging")
    os.makedirs(area, exist_ok=True)
    lock = os.open(area, os.O_RDONLY)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(lock)
        raise error(f"another build of {name} in {dir} is running") from None
    try:
        _build_locked(source, dir, name, shards, stem, encoding, client, progress, workers, area,
                      docnames, positions)
        created = False
    finally:
        shutil.rmtree(area, ignore_errors=True)
        os.close(lock)
        if created:  # a failed build leaves no directory that it made
            with contextlib.suppress(OSError):
                os.rmdir(dir)


def _write_docnames(docnames, dir, names, made):
    """Each shard's lines of the file `docnames`, as its .docnames."""
    with open(docnames, "rb") as f:
        lines = f.read().split(b"\n")[:-1]
    if len(lines) != sum(documents for documents, _ in made):
        raise error(f"\"{docnames}\" does not name every document once")
    first = 0
    for shard, (documents, _) in zip(names, made):
        with open(os.path.join(dir, shard + ".docnames"), "wb") as out:
            out.write(b"".join(line + b"\n" for line in lines[first:first + documents]))
            out.flush()
            os.fsync(out.fileno())
        first += documents


def _build_locked(source, dir, name, shards, stem, encoding, client, progress, workers, area,
                  docnames, positions):
    points = cut_points(source, shards)
    count = len(points) - 1
    names = _shard_names(dir, name, count)
    total_steps = 2 * count + 2
    done = 0

    def step(n=1):
        nonlocal done
        done += n
        if progress:
            progress(done, total_steps)

    runner = _DaskRunner(client) if client is not None else \
        _LocalRunner(workers or max(1, min(count, os.cpu_count() or 1)))
    try:
        made = runner.map(_build_range, [(source, points[k], points[k + 1], dir, names[k], stem,
                                          encoding, positions) for k in range(count)])
        step(count)
        runner.map(_merge, [(dir, names)])
        step()
        runner.map(_reweight, [(dir, shard) for shard in names])
        step(count)
        if docnames is not None:
            _write_docnames(docnames, dir, names, made)
        manifest = {"format": MANIFEST_FORMAT, "name": name, "build": uuid.uuid4().hex,
                    "shards": []}
        first_document = first_number = 1
        for shard, (documents, num_of_docs) in zip(names, made):
            manifest["shards"].append({"name": shard, "first_document": first_document,
                                       "documents": documents, "first_number": first_number,
                                       "num_of_docs": num_of_docs})
            first_document += documents
            first_number += num_of_docs
        manifest["documents"] = first_document - 1
        manifest["num_of_docs"] = first_number - 1
        old = []
        with contextlib.suppress(OSError, _native.Error):
            old = [s["name"] for s in read_manifest(dir, name)["shards"]]
        staged = os.path.join(area, name + MANIFEST_SUFFIX)
        with open(staged, "w") as f:
            json.dump(manifest, f, indent=1)
            f.write("\n")
            f.flush()
            os.fsync(f.fileno())
        os.rename(staged, manifest_path(dir, name))
        _fsync_dir(dir)
    except BaseException:
        runner.close()
        for shard in names:
            _remove_shard(dir, shard)
        raise
    runner.close()
    for shard in old:
        if shard not in names:
            _remove_shard(dir, shard)
    step()
    return None


# ---- reading -----------------------------------------------------------------------


def query_bytes(text, encoding):
    """A query as a collection reads it: bytes as they are; a str in UTF-8,
    or in Latin-1 for a Latin-1 collection when it fits."""
    if isinstance(text, bytes):
        return text
    if not isinstance(text, str):
        raise TypeError("the query must be str or bytes")
    if encoding == "latin-1":
        with contextlib.suppress(UnicodeEncodeError):
            return text.encode("latin-1")
    return text.encode("utf-8")


# Shards opened by a worker process of a Dask cluster, kept between queries.
_worker_shards = {}
_worker_lock = threading.Lock()


def check_ranking(ranking, k1, b):
    """ValueError unless the ranking and its parameters are ones search takes."""
    if ranking not in ("cosine", "bm25"):
        raise ValueError(f'ranking must be "cosine" or "bm25", not {ranking!r}')
    if not k1 >= 0:
        raise ValueError("k1 must be at least 0")
    if not 0 <= b <= 1:
        raise ValueError("b must be between 0 and 1")


def average_words(parts, num_of_docs):
    """The whole's mean document length in index words, from its shards."""
    total = sum(p.index.words()[1] for p in parts)
    return total / num_of_docs if num_of_docs else 0.0


def phrase_documents(parts, query):
    """The whole's documents of each phrase of the query, from its shards."""
    found = {}
    for p in parts:
        for key, documents in p.index.phrase_documents(query).items():
            found[key] = found.get(key, 0) + documents
    return found


def _worker_search(dir, shard, build, query, k, ranking="cosine", k1=1.2, b=0.75,
                   average=0.0, phrases=None):
    key = (dir, shard, build)
    with _worker_lock:
        opened = _worker_shards.get(key)
        if opened is None:
            opened = _worker_shards[key] = _native._Shard(dir, shard)
    return opened.search(query, k, ranking, k1, b, average, phrases)


class _Part:
    def __init__(self, dir, entry):
        self.name = entry["name"]
        self.first_document = entry["first_document"]
        self.documents = entry["documents"]
        self.first_number = entry["first_number"]
        self.num_of_docs = entry["num_of_docs"]
        self.collection = _native.Collection(dir, self.name)
        self.index = _native._Shard(dir, self.name)


def open_parts(dir, name):
    """The manifest and the opened shards. A build that replaces the
    collection meanwhile may remove the shards of the manifest read: the
    new one is then read and opened."""
    for attempt in range(3):
        manifest = read_manifest(dir, name)
        try:
            return manifest, [_Part(dir, entry) for entry in manifest["shards"]]
        except _native.Error:
            if attempt == 2 or read_manifest(dir, name) == manifest:
                raise
    raise AssertionError("not reached")


def part_of(parts, firsts, n, documents):
    """The shard holding document `n` of a sharded collection of `documents`
    documents (`firsts`: each part's first document number), and n's
    number in it; IndexError outside 1..documents."""
    n = n.__index__()
    if not 1 <= n <= documents:
        raise IndexError(f"document number out of range 1..{documents}")
    part = parts[bisect.bisect_right(firsts, n) - 1]
    return part, n - part.first_document + 1


def merge_ranked(lists, k):
    """The k best of (document, score) lists, by score and then by the
    smaller document."""
    return heapq.nsmallest(k, (r for found in lists for r in found), key=lambda r: (-r[1], r[0]))


def sharded_stats(dir, name, exact=False):
    """The statistics report of every shard and a closing total."""
    manifest = read_manifest(dir, name)
    parts, total = [], 0
    for entry in manifest["shards"]:
        last = entry["first_document"] + entry["documents"] - 1
        parts.append(f"Shard {entry['name']}: documents {entry['first_document']} to {last}\n")
        parts.append(_native.stats(dir, entry["name"], exact=exact))
        for path in _shard_files(dir, entry["name"]):
            with contextlib.suppress(OSError):
                total += os.path.getsize(path)
    size = f"{total} bytes" if exact else f"{total / 1048576:.2f} Mb"
    parts.append(f"Total: {len(manifest['shards'])} shards, {manifest['documents']} documents, "
                 f"N = {manifest['num_of_docs']}, {size} in their files\n")
    return "".join(parts)


if __name__ == "__main__":
    _serve()
