"""Queries per second of BM25, phrase and prefix queries: qvindexer beside
tantivy on the same collection, side by side in one run.

Sources: the Python standard library's .py files (one document a file,
long documents), ../shared/corpora/fortunes.src and jargon.src (short
ones). Each is built by qvindexer (stem=0, positions=True, one thread) and
by tantivy (one writer thread; a text field with positions, which the
"default" tokenizer records, and stored text; BM25 as tantivy scores by
default). Both builds are timed and sized: ours with its positions file,
and that file alone, beside tantivy's index directory.

The same queries go to both engines, drawn with a fixed seed from the
documents:
- BM25: 1,000 queries of 1 to 4 words (drawn as bench/search.py draws its
  ranked queries), top 10: Collection.search(q, 10, ranking="bm25")
  against searcher.search(parse_query(q), 10).
- phrases: 500 runs of 2 or 3 consecutive words of a document, quoted
  ("a b"), as a ranked top 10 (search) against tantivy's phrase query
  (the query parser's "a b"), and every match (Collection.boolean, an
  intSet) against tantivy's count of the same phrase query.
- prefixes: 500 prefixes of 3 to 6 letters of words of the documents,
  "pre*" as a ranked top 10 against tantivy's Query.regex_query(schema,
  "body", "pre.*"), since tantivy's query parser reads "pre*" as the term
  "pre"; a regex query scores every match alike (1.0), so tantivy's top 10
  are its first ten matches. Prefixes that qvindexer refuses (ValueError:
  standing for more keys than it expands) are counted and left out of
  both engines' timing.

Agreement, where it means something (the tokenisers differ: a qvindexer
word holds at most 15 bytes and 4 digits, a tantivy word ends at any
character that is not alphanumeric): the mean overlap of the two top 10s
(|both| / the larger), and the mean number of matching documents of a
phrase or prefix on each side, with the share of queries where they agree.

What the collection cannot do yet (positions, BM25, phrases, prefixes are
each probed on a tiny collection first) is printed as "not available".

    .venv/bin/python -P bench/queries.py [--quick] [--sources stdlib,fortunes,jargon]
        [--rounds 3] [--seed 1] [--encoding latin-1|utf-8]
"""
import argparse
import os
import random
import re
import shutil
import sys
import tempfile
import time
from importlib import metadata
from pathlib import Path

import qvindexer

sys.path.insert(0, str(Path(__file__).resolve().parent))
from build_scaling import dir_size  # noqa: E402
from peers import num, ratio, table  # noqa: E402
from real_text import SEPARATOR as SEP, named_corpora, stdlib_documents  # noqa: E402
from search import best_rate, make_queries  # noqa: E402

SOURCES = ("stdlib", "fortunes", "jargon")
POSITIONS_SUFFIX = ".invf.positions"
TANTIVY_ONE_THREAD_HEAP = 200_000_000
NOT_AVAILABLE = "not available"
# Words both tokenisers keep whole: letters only, no longer than
# qvindexer's longest word, with no letter, digit, '_' or apostrophe next
# to them.
WORD = r"[A-Za-z]{2,15}"
EDGE_BEFORE, EDGE_AFTER = r"(?<![A-Za-z0-9_'])", r"(?![A-Za-z0-9_'])"
# Every run of n words apart by blanks only, overlapping ones too (a
# lookahead matches at each start).
PHRASE_PATTERNS = {n: re.compile(rf"(?={EDGE_BEFORE}({WORD}(?:[ \t]+{WORD}){{{n - 1}}}){EDGE_AFTER})")
                   for n in (2, 3)}
CAUGHT = (TypeError, ValueError, qvindexer.Error)


def log(*what):
    print(*what, file=sys.stderr, flush=True)


# ---- what the collection can do --------------------------------------------------

def probe_features(tmp):
    """Which of positions, BM25, phrases and prefixes (ranked and boolean)
    this qvindexer offers, tried on a collection of three documents."""
    docs = [b"new york city", b"york new city", b"new big york"]
    source = tmp / "probe.src"
    source.write_bytes(SEP.join(docs))
    features = {}
    try:
        qvindexer.makeindex(str(source), str(tmp / "probe"), "probe", 0, positions=True)
        features["positions"] = True
    except CAUGHT:
        qvindexer.makeindex(str(source), str(tmp / "probe"), "probe", 0)
        features["positions"] = False
    c = qvindexer.Collection(tmp / "probe", "probe")
    features["bm25"] = attempt(lambda: c.search("york", 10, ranking="bm25")) is not None
    ranked = {"ranking": "bm25"} if features["bm25"] else {}

    def ranked_docs(q):
        found = c.search(q, 10, **ranked)
        return {d for d, _ in found}

    # Without their support a phrase is read as its words and a prefix as
    # the word before the '*', so the answers tell, not just the errors.
    features["phrase_ranked"] = attempt(lambda: ranked_docs('"new york"')) == {1}
    features["phrase_boolean"] = attempt(lambda: set(c.boolean('"new york"'))) == {1}
    features["prefix_ranked"] = attempt(lambda: ranked_docs("yor*")) == {1, 2, 3}
    features["prefix_boolean"] = attempt(lambda: set(c.boolean("yor*"))) == {1, 2, 3}
    shutil.rmtree(tmp / "probe")
    return features


def attempt(call):
    try:
        return call()
    except CAUGHT:
        return None


# ---- query sets --------------------------------------------------------------------

def make_phrases(docs, count, seed):
    """Runs of 2 or 3 consecutive words of a document, separated by blanks
    only (so that both engines see them next to each other), lower case,
    each a random run of a random document."""
    rng = random.Random(seed + 2)
    phrases = []
    for _ in range(count * 50):
        if len(phrases) == count:
            break
        doc = rng.choice(docs).decode("latin-1")
        runs = [m.group(1) for m in PHRASE_PATTERNS[rng.randint(2, 3)].finditer(doc)]
        if runs:
            phrases.append(" ".join(rng.choice(runs).lower().split()))
    return phrases


def make_prefixes(docs, count, seed):
    """Prefixes of 3 to 6 letters, each of a random word occurrence of the
    source (drawn as make_queries draws its words) long enough for it."""
    rng = random.Random(seed + 3)
    occurrences = []
    for d in rng.sample(docs, min(len(docs), 400)):
        occurrences.extend(w.lower().decode() for w in re.findall(rb"[A-Za-z]{3,}", d))
    prefixes = []
    while occurrences and len(prefixes) < count:
        length = rng.randint(3, 6)
        word = rng.choice(occurrences)
        if len(word) >= length:
            prefixes.append(word[:length])
    return prefixes


# ---- builds ------------------------------------------------------------------------

def build_qvindexer(source, out, positions, encoding):
    kwargs = {"threads": 1, **({"positions": True} if positions else {}),
              **({"encoding": encoding} if encoding else {})}
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    start = time.perf_counter()
    qvindexer.makeindex(str(source), str(out), "bench", 0, **kwargs)
    return time.perf_counter() - start


def build_tantivy(tantivy, docs, out):
    schema_builder = tantivy.SchemaBuilder()
    schema_builder.add_text_field("body", stored=True, index_option="position")
    schema = schema_builder.build()
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    start = time.perf_counter()
    index = tantivy.Index(schema, path=str(out))
    writer = index.writer(heap_size=TANTIVY_ONE_THREAD_HEAP, num_threads=1)
    for d in docs:
        writer.add_document(tantivy.Document(body=d.decode("utf-8", "replace")))
    writer.commit()
    writer.wait_merging_threads()
    seconds = time.perf_counter() - start
    index.reload()
    return seconds, index, schema


def tantivy_numbering(tantivy, searcher, docs):
    """A function from a tantivy DocAddress to the number qvindexer gives
    the same document (from 1). One segment holds the documents in the
    order they were added, which a sample confirms; otherwise hits are
    matched by their text."""
    if searcher.num_segments == 1:
        sample = sorted(set(range(0, len(docs), max(1, len(docs) // 20))) | {len(docs) - 1})
        if all(searcher.doc(tantivy.DocAddress(0, d)).get_first("body") == docs[d].decode("utf-8", "replace")
               for d in sample):
            return lambda address: address.doc + 1
    numbers = {}
    for n, d in enumerate(docs, 1):
        numbers.setdefault(d.decode("utf-8", "replace"), n)
    return lambda address: numbers.get(searcher.doc(address).get_first("body"), -1)


# ---- one source ----------------------------------------------------------------------

def measure_source(label, docs, tmp, features, args, tantivy):
    row = {"source": label, "docs": len(docs)}
    source = tmp / "source.src"
    source.write_bytes(SEP.join(docs))
    row["bytes"] = source.stat().st_size
    log(f"{label}: {len(docs)} documents, {row['bytes'] / 2**20:.1f} MB")

    # Small sources build in a fraction of a second: the best of a few builds.
    qv_dir, tv_dir = tmp / "qv", tmp / "tv"
    row["qv_build_s"] = min(build_qvindexer(source, qv_dir, features["positions"], args.encoding)
                            for _ in range(args.rounds))
    row["qv_size"] = dir_size(qv_dir)
    positions = qv_dir / ("bench" + POSITIONS_SUFFIX)
    row["qv_positions_size"] = positions.stat().st_size if positions.exists() else None
    if tantivy:
        row["tv_build_s"] = float("inf")
        for _ in range(args.rounds):
            index = None  # the last build's index, before its directory goes
            seconds, index, schema = build_tantivy(tantivy, docs, tv_dir)
            row["tv_build_s"] = min(row["tv_build_s"], seconds)
        row["tv_size"] = dir_size(tv_dir)
    log(f"{label}: built")

    sets = {"bm25": make_queries(docs, args.queries, args.seed),
            "phrase": make_phrases(docs, args.phrases, args.seed),
            "prefix": make_prefixes(docs, args.prefixes, args.seed)}
    row["counts"] = {kind: len(qs) for kind, qs in sets.items()}
    c = qvindexer.Collection(qv_dir, "bench")
    ranked = {"ranking": "bm25"} if features["bm25"] else {}

    def qv_top(q):
        return c.search(q, 10, **ranked)

    quoted = [f'"{p}"' for p in sets["phrase"]]
    starred = [f"{p}*" for p in sets["prefix"]]
    if features["prefix_ranked"] or features["prefix_boolean"]:
        # The prefixes qvindexer refuses (too many keys) leave both sets.
        check = qv_top if features["prefix_ranked"] else c.boolean
        answered = [attempt(lambda q=q: check(q)) is not None for q in starred]
        row["prefix_refused"] = answered.count(False)
        sets["prefix"] = [p for p, ok in zip(sets["prefix"], answered) if ok]
        starred = [s for s, ok in zip(starred, answered) if ok]
    row["counts"]["prefix_timed"] = len(starred)

    qv = row["qv"] = {}
    if features["bm25"]:
        qv["bm25_qps"] = best_rate(qv_top, sets["bm25"], args.rounds)
    if features["phrase_ranked"]:
        qv["phrase_top_qps"] = best_rate(qv_top, quoted, args.rounds)
    if features["phrase_boolean"]:
        qv["phrase_all_qps"] = best_rate(c.boolean, quoted, args.rounds)
        qv["phrase_matches"] = [len(c.boolean(q)) for q in quoted]
    if features["prefix_ranked"] and starred:
        qv["prefix_top_qps"] = best_rate(qv_top, starred, args.rounds)
    if features["prefix_boolean"] and starred:
        qv["prefix_matches"] = [len(c.boolean(q)) for q in starred]
    log(f"{label}: qvindexer queries done")

    if tantivy:
        tv = row["tv"] = {}
        searcher = index.searcher()
        row["tv_segments"] = searcher.num_segments
        parse = index.parse_query

        def tv_top(q):
            return searcher.search(parse(q, ["body"]), 10).hits

        def prefix_query(p):
            return tantivy.Query.regex_query(schema, "body", re.escape(p) + ".*")

        tv["bm25_qps"] = best_rate(tv_top, sets["bm25"], args.rounds)
        tv["phrase_top_qps"] = best_rate(tv_top, quoted, args.rounds)
        tv["phrase_all_qps"] = best_rate(lambda q: searcher.search(parse(q, ["body"]), 1, count=True).count,
                                         quoted, args.rounds)
        tv["phrase_matches"] = [searcher.search(parse(q, ["body"]), 1, count=True).count for q in quoted]
        if sets["prefix"]:
            tv["prefix_top_qps"] = best_rate(lambda p: searcher.search(prefix_query(p), 10).hits,
                                             sets["prefix"], args.rounds)
            tv["prefix_matches"] = [searcher.search(prefix_query(p), 1, count=True).count for p in sets["prefix"]]
        log(f"{label}: tantivy queries done")

        number_of = tantivy_numbering(tantivy, searcher, docs)

        def overlap(ours, queries):
            """The mean of |both top 10s| / the larger, over the queries
            either engine answers."""
            shares = []
            for q in queries:
                mine = {d for d, _ in ours(q)}
                theirs = {number_of(a) for _, a in tv_top(q)}
                if mine or theirs:
                    shares.append(len(mine & theirs) / max(len(mine), len(theirs)))
            return sum(shares) / len(shares) if shares else None

        if features["bm25"]:
            row["bm25_overlap"] = overlap(qv_top, sets["bm25"])
        if features["phrase_ranked"]:
            row["phrase_overlap"] = overlap(qv_top, quoted)
    return row


# ---- tables ------------------------------------------------------------------------

def matches_cells(row, kind):
    """Mean matching documents a query on each side, and the share of
    queries where the two agree exactly."""
    mine, theirs = row["qv"].get(f"{kind}_matches"), row.get("tv", {}).get(f"{kind}_matches")

    def mean(counts):
        return sum(counts) / len(counts) if counts else None

    agree = mean([a == b for a, b in zip(mine, theirs)]) if mine and theirs else None
    return (num(mean(mine), ".1f") if mine is not None else NOT_AVAILABLE, num(mean(theirs or []), ".1f"),
            "-" if agree is None else f"{agree:.0%}")


def report(rows, features, args):
    ranking = "BM25" if features["bm25"] else "cosine (this qvindexer has no BM25)"
    rounds = f"best of {args.rounds} round{'s' if args.rounds > 1 else ''}"
    positions = "positions=True" if features["positions"] else "no positions (this qvindexer has none)"
    out = [f"Builds on one thread each, {rounds} (qvindexer threads=1, stem=0, {positions}; tantivy"
           f" num_threads=1, positions, stored text); sizes: every file of the collection, and its positions"
           f" file alone; tantivy's index directory. Queries per second on one thread, {rounds}; qvindexer ranks by"
           f" {ranking}. Tantivy's prefix is Query.regex_query(\"pre.*\") (its query parser reads \"pre*\" as"
           f" the term \"pre\"), whose matches all score alike, so its top 10 are its first ten matches."
           f" qv/tantivy: seconds and sizes over tantivy's (below 1: qvindexer smaller or faster to build),"
           f" queries/s over tantivy's (above 1: qvindexer faster)."]
    for r in rows:
        n, qv, tv = r["counts"], r["qv"], r.get("tv", {})
        refused = r.get("prefix_refused")
        out.append(f"\n### {r['source']}: {r['docs']} documents, {r['bytes'] / 2**20:.1f} MB"
                   + (f", tantivy in {r['tv_segments']} segment{'s' if r['tv_segments'] > 1 else ''}"
                      if "tv_segments" in r else "")
                   + f"; {n['bm25']} BM25 queries of 1-4 words, {n['phrase']} phrases of 2-3 words,"
                   f" {n['prefix']} prefixes of 3-6 letters"
                   + (f" (qvindexer refuses {refused}, too many keys; both engines time the other"
                      f" {n['prefix_timed']})" if refused else "") + "\n")

        def speed(key):
            mine = qv.get(key)
            return [num(mine, ".0f") if mine is not None else NOT_AVAILABLE, num(tv.get(key), ".0f"),
                    ratio(mine, tv.get(key))]

        def overlap(key):
            return f"top-10 overlap {num(r.get(key))}"

        def matches(kind):
            mine, theirs, agree = matches_cells(r, kind)
            return f"docs a query: qv {mine}, tantivy {theirs}; equal in {agree} of queries"

        positions = r["qv_positions_size"]
        out.append(table(
            ["figure", "qvindexer", "tantivy", "qv/tantivy", "agreement"],
            [["build s", num(r["qv_build_s"]), num(r.get("tv_build_s")), ratio(r["qv_build_s"], r.get("tv_build_s")),
              ""],
             ["size MB", f"{r['qv_size'] / 2**20:.2f}", num(r.get("tv_size") and r["tv_size"] / 2**20),
              ratio(r["qv_size"], r.get("tv_size")), ""],
             ["positions MB", f"{positions / 2**20:.2f}" if positions is not None else NOT_AVAILABLE, "-", "-", ""],
             ["BM25 top 10, q/s", *speed("bm25_qps"), overlap("bm25_overlap")],
             ["phrase top 10, q/s", *speed("phrase_top_qps"), overlap("phrase_overlap")],
             ["phrase every match, q/s (qv boolean, tantivy count)", *speed("phrase_all_qps"), matches("phrase")],
             ["prefix top 10, q/s", *speed("prefix_top_qps"), matches("prefix")]]))
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true",
                    help="a fifth of the queries, one round, every fourth file of the standard library")
    ap.add_argument("--sources", default=",".join(SOURCES), help=", ".join(SOURCES))
    ap.add_argument("--queries", type=int, default=1000, help="BM25 queries a source")
    ap.add_argument("--phrases", type=int, default=500)
    ap.add_argument("--prefixes", type=int, default=500)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--encoding", choices=("latin-1", "utf-8"), help="qvindexer's (default: makeindex's)")
    args = ap.parse_args()
    wanted = args.sources.split(",")
    if set(wanted) - set(SOURCES):
        ap.error(f"unknown sources: {', '.join(sorted(set(wanted) - set(SOURCES)))}")
    if args.quick:
        args.queries, args.phrases, args.prefixes = (max(1, x // 5) for x in
                                                     (args.queries, args.phrases, args.prefixes))
        args.rounds = 1
    try:
        import tantivy
    except ImportError:
        tantivy = None
        log("tantivy is not installed (make bench installs it): qvindexer alone")

    qvindexer.verbose(0)
    corpora = dict(named_corpora())
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        features = probe_features(Path(tmp))
        log("qvindexer offers: " + ", ".join(f"{k} {'yes' if v else 'no'}" for k, v in features.items()))
        for label in wanted:
            if label == "stdlib":
                docs = stdlib_documents()
                if args.quick:
                    docs = docs[::4]
            elif label in corpora:
                docs = corpora[label]
            else:
                log(f"{label}: not found, left out")
                continue
            work = Path(tmp) / label
            work.mkdir()
            rows.append(measure_source(label, docs, work, features, args, tantivy))
            shutil.rmtree(work)

    versions = f"qvindexer {qvindexer.__version__}" + (f", tantivy {metadata.version('tantivy')}" if tantivy else "")
    print(f"## BM25, phrase and prefix queries beside tantivy ({versions}; {os.cpu_count()} cores;"
          f" {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())})\n")
    print(report(rows, features, args))


if __name__ == "__main__":
    main()
