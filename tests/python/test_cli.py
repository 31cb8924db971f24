"""The command line, run as `python -m qvindexer` in a child process: what
build, build --from-dir, show, search and stats print and write, and how
every expected failure ends."""
import os
import subprocess
import sys

import pytest

import qvindexer
from qvindexer import cli

SEP = qvindexer.SEPARATOR.encode()


def run_cli(*args, cwd=None, input=None):
    """(status, stdout bytes, stderr text) of `python -m qvindexer args`."""
    env = dict(os.environ, PYTHONIOENCODING="utf-8")
    p = subprocess.run([sys.executable, "-m", "qvindexer", *(a if isinstance(a, (str, bytes)) else os.fspath(a) if isinstance(a, os.PathLike) else str(a) for a in args)],
                       cwd=cwd, input=input, capture_output=True, timeout=300, env=env)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def assert_one_error_line(stderr):
    lines = stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("qvindexer: "), stderr
    assert "Traceback" not in stderr


@pytest.fixture
def folder(tmp_path):
    """A tree of files with the awkward cases of a folder walk, and the
    documents that --from-dir should make of it, by relative path."""
    root = tmp_path / "tree"
    (root / "sub" / "deeper").mkdir(parents=True)
    (root / "b").mkdir()
    files = {
        "a.txt": b"\n   \n  Alpha line one, with zebra.  \nsecond line\n",
        "b/sep.txt": b"before" + SEP + b"after zebra",
        "sub/deeper/z.txt": b"deep zebra zebra zebra",
        "sub/\xe9t\xe9.txt".encode("latin-1").decode("utf-8", "surrogateescape"):
            b"latin-1 name, caf\xe9 text",
        "sub/utf8-\u00e9.txt": "unicode name \u00e9t\u00e9".encode(),
        "B-upper.txt": b"upper sorts before lower",
        "zz-empty": b"",  # the last document is empty
    }
    for rel, data in files.items():
        path = os.path.join(os.fsencode(root), os.fsencode(rel))
        with open(path, "wb") as f:
            f.write(data)
    os.symlink(root / "a.txt", root / "link-to-file.txt")
    os.symlink(root / "sub", root / "sub" / "deeper" / "loop")  # a directory: not followed
    os.symlink(root / "missing", root / "dangling")
    os.mkfifo(root / "b" / "fifo")
    files["link-to-file.txt"] = files["a.txt"]
    expected = [(rel, files[rel].replace(SEP, b" ")) for rel in sorted(files)]
    return root, expected


@pytest.fixture
def from_dir(tmp_path, folder):
    root, expected = folder
    out = tmp_path / "coll"
    status, stdout, stderr = run_cli("build", "--from-dir", root, out, "tree", "--stem")
    assert status == 0, stderr
    return out, expected, stdout


def test_from_dir_documents_and_docnames(from_dir):
    out, expected, stdout = from_dir
    names = (out / "tree.docnames").read_bytes().split(b"\n")
    assert names[-1] == b""
    assert [n.decode("utf-8", "surrogateescape") for n in names[:-1]] == [r for r, _ in expected]
    c = qvindexer.Collection(out, "tree")
    assert [doc for _, doc in c] == [d for _, d in expected]
    assert stdout.decode().startswith(f"built tree in {out}: {len(expected)} documents")
    # The joined source was temporary; only the collection and its names stay.
    assert not [f for f in os.listdir(out) if f.endswith(".src")]


def test_from_dir_include_and_exclude(tmp_path, folder):
    root, expected = folder
    out = tmp_path / "chosen"
    status, _, stderr = run_cli("build", "--from-dir", root, out, "t", "--include", "*.txt",
                                "--include", "B-*", "--exclude", "deeper", "--exclude", "link-*")
    assert status == 0, stderr
    want = [(r, d) for r, d in expected
            if r.endswith(".txt") and "deeper" not in r and not r.startswith("link-")]
    assert (out / "t.docnames").read_bytes().decode("utf-8", "surrogateescape").splitlines() == \
        [r for r, _ in want]
    assert [d for _, d in qvindexer.Collection(out, "t")] == [d for _, d in want]


def test_from_dir_skips_names_with_line_breaks(tmp_path):
    root = tmp_path / "t"
    root.mkdir()
    (root / "good").write_bytes(b"good text")
    (root / "bad\nname").write_bytes(b"bad text")
    status, stdout, stderr = run_cli("build", "--from-dir", root, tmp_path / "c", "t")
    assert status == 0
    assert stderr == f"qvindexer: skipping {root}/bad?name: its name holds a line break\n"
    assert stdout.decode().endswith(" s; skipped 1 with a line break in its name\n")
    assert (tmp_path / "c" / "t.docnames").read_bytes() == b"good\n"
    assert len(qvindexer.Collection(tmp_path / "c", "t")) == 1


def test_show_writes_each_document_byte_for_byte(from_dir):
    out, expected, _ = from_dir
    for n, (_, doc) in enumerate(expected, 1):
        status, stdout, stderr = run_cli("show", out, "tree", n)
        assert (status, stdout, stderr) == (0, doc, "")


def parse_result_lines(stdout, with_score):
    rows = []
    for line in stdout.decode().splitlines():
        parts = line.split("  ")
        parts = [p.strip() for p in parts if p.strip()] if parts else []
        n = int(parts[0])
        rows.append((n, parts[1], float(parts[2]) if with_score else None,
                     parts[-1] if len(parts) > 2 + with_score else ""))
    return rows


def test_ranked_search_lines(from_dir):
    out, expected, _ = from_dir
    c = qvindexer.Collection(out, "tree")
    want = c.search("zebra", 3, ranking="bm25")
    assert len(want) == 3
    status, stdout, stderr = run_cli("search", out, "tree", "zebra", "-k", "3")
    assert status == 0, stderr
    rows = parse_result_lines(stdout, True)
    assert [(n, round(s, 4)) for n, _, s, _ in rows] == [(n, round(s, 4)) for n, s in want]
    for n, path, _, snippet in rows:
        assert path == expected[n - 1][0]
        # The text around the word, on one line, unmarked off a terminal.
        assert "zebra" in snippet and snippet in " ".join(expected[n - 1][1].decode().split())


def test_boolean_search_prints_count_then_documents(from_dir):
    out, expected, _ = from_dir
    c = qvindexer.Collection(out, "tree")
    query = "zebra AND NOT deep"
    want = list(c.boolean(query))
    assert want
    status, stdout, stderr = run_cli("search", out, "tree", query, "--boolean")
    assert status == 0, stderr
    head, *rest = stdout.decode().splitlines()
    assert head == f"{len(want)} document{'s' if len(want) != 1 else ''}"
    assert [int(line.split()[0]) for line in rest] == want
    assert [line.split()[1] for line in rest] == [expected[n - 1][0] for n in want]
    # The snippets are those of the query's terms, without its operators.
    for line, n in zip(rest, want):
        assert line.split("  ")[-1] == cli.snippet_line(c, n, "zebra deep", cli.SNIPPET_WIDTH)


def test_boolean_prefixes_and_queries_it_cannot_answer(from_dir):
    out, _, _ = from_dir
    c = qvindexer.Collection(out, "tree")
    want = list(c.boolean("zeb* OR secon*"))
    assert want
    status, stdout, stderr = run_cli("search", out, "tree", "zeb* OR secon*", "--boolean")
    assert status == 0, stderr
    assert [int(line.split()[0]) for line in stdout.decode().splitlines()[1:]] == want
    for query, message in [("z*", "qvindexer: prefix 'z*' is too short: at least 2 characters"),
                           ('zebra "deep', "qvindexer: malformed query: unclosed '\"' at position 6")]:
        status, stdout, stderr = run_cli("search", out, "tree", query, "--boolean")
        assert (status, stdout) == (2, b""), query
        assert_one_error_line(stderr)
        assert stderr.strip() == message


def test_result_lines_on_a_terminal_fit_it_and_show_the_words_bold(from_dir):
    out, _, _ = from_dir
    c = qvindexer.Collection(out, "tree")
    n = c.search("zebra", 1)[0][0]
    line = cli._document_line(c, None, n, "zebra", 1.5, terminal=40)
    assert line.startswith(f"{n:7d}  1.5000  ") and "\x1b[1mzebra\x1b[0m" in line
    assert len(line.replace("\x1b[1m", "").replace("\x1b[0m", "")) <= 40
    assert cli.boolean_snippet_query('(a OR "b NOT c") AND NOT(d)') == 'a "b NOT c" d'


def test_search_without_docnames_and_awkward_snippets(tmp_path):
    long_line = "zebra " + "x" * 200
    # (A fourth document without the word, so that it weighs above 0.)
    docs = [b"\x1b[31m zebra in red\t\x07bell", long_line.encode(), b"\xff\xfe zebra bytes",
            b"no such word"]
    source = tmp_path / "s.src"
    source.write_bytes(SEP.join(docs))
    out = tmp_path / "c"
    assert run_cli("build", source, out, "s")[0] == 0
    status, stdout, _ = run_cli("search", out, "s", "zebra")
    assert status == 0
    text = stdout.decode()
    assert "\x1b" not in text and "\x07" not in text and "\t" not in text
    firsts = {int(line.split()[0]): line for line in text.splitlines()}
    assert set(firsts) == {1, 2, 3}
    # Control characters and line breaks as blanks, a word wider than the
    # line left out.
    assert firsts[1].endswith("  [31m zebra in red bell") and firsts[2].endswith("  zebra")
    assert "\ufffd\ufffd zebra bytes" in firsts[3]
    status, stdout, stderr = run_cli("search", out, "s", "absentword")
    assert (status, stdout) == (0, b"") and "no documents match" in stderr


def test_plain_build_drops_old_docnames(from_dir, tmp_path):
    out, _, _ = from_dir
    source = tmp_path / "plain.src"
    source.write_bytes(b"zebra one" + SEP + b"two")
    assert run_cli("build", source, out, "tree", "-q") == (0, b"", "")
    assert not (out / "tree.docnames").exists()
    status, stdout, _ = run_cli("search", out, "tree", "zebra")
    number, score, *first = stdout.decode().split()
    assert (status, number, first) == (0, "1", ["zebra", "one"]) and float(score) > 0


@pytest.mark.parametrize("flags, build", [
    ([], lambda s, d: qvindexer.makeindex(s, d, "n", encoding="utf-8")),
    (["--stem"], lambda s, d: qvindexer.makeindex(s, d, "n", stem=1, encoding="utf-8")),
    (["--class"], lambda s, d: qvindexer.makeClassIndex(s, d, "n", encoding="utf-8")),
    (["--encoding", "latin-1"], lambda s, d: qvindexer.makeindex(s, d, "n")),
    (["--class", "--encoding", "latin-1"], lambda s, d: qvindexer.makeClassIndex(s, d, "n")),
])
def test_flags_choose_the_build_call(tmp_path, stdlib_source, flags, build):
    source, _ = stdlib_source
    qvindexer.verbose(0)
    build(source, tmp_path / "api")
    assert run_cli("build", source, tmp_path / "cli", "n", *flags)[0] == 0
    api = qvindexer.Collection(tmp_path / "api", "n")
    cli = qvindexer.Collection(tmp_path / "cli", "n")
    assert api.encoding == cli.encoding == ("latin-1" if "latin-1" in flags else "utf-8")
    # The same rule, table and stemming: every word finds the same stem and list.
    for word in ["Returns", "returning", "self", "def", "import os", "a;b", "os.path"]:
        assert api.lookup(word) == cli.lookup(word), word
        assert api.postings(word) == cli.postings(word), word
    assert (tmp_path / "api" / "n.chartab").read_bytes() == (tmp_path / "cli" / "n.chartab").read_bytes()


def test_stats_is_the_qvstat_report(from_dir, build_dir):
    out, _, _ = from_dir
    for flags in ([], ["-E"]):
        status, stdout, stderr = run_cli("stats", out, "tree", *flags)
        assert status == 0, stderr
        native = subprocess.run([build_dir / "qvstat", "-d", out, "-f", "tree", *flags],
                                capture_output=True, check=True).stdout
        assert stdout == native
        assert qvindexer.stats(out, "tree", exact=bool(flags)) == native.decode()
    assert b"Documents                          :          8" in stdout


def test_stats_of_no_collection_is_an_error(tmp_path):
    with pytest.raises(qvindexer.Error, match='no collection "nothing"'):
        qvindexer.stats(tmp_path, "nothing")


def test_stats_report_lines(from_dir):
    out, expected, _ = from_dir
    report = qvindexer.stats(out, "tree", exact=True)
    assert f"Documents                          : {len(expected):10d}\n" in report
    size = (out / "tree.text").stat().st_size
    assert any(line.startswith("tree.text ") and f"{size:10d} bytes" in line
               for line in report.splitlines())


@pytest.mark.parametrize("args, status, words", [
    ([], 2, "required"),
    (["frobnicate"], 2, "invalid choice"),
    (["build", "only-two", "args"], 2, "SOURCE DIR NAME"),
    (["build", "--from-dir", "{tmp}", "a", "b", "c"], 2, "DIR NAME"),
    (["build", "{tmp}/missing.src", "{tmp}/c", "n"], 1, "missing.src: No such file"),
    (["build", "--from-dir", "{tmp}/missing", "{tmp}/c", "n"], 2, "not a directory"),
    (["build", "--from-dir", "{tmp}/empty", "{tmp}/c", "n"], 1, "no regular files"),
    (["build", "{tmp}/src", "{tmp}/c", "a/b"], 2, "plain file name"),
    (["build", "{tmp}/src", "{tmp}/c", "n", "--include", "*.py"], 2, "go with --from-dir"),
    (["build", "{tmp}/src", "{tmp}/c", "n", "--stem", "--class"], 2, "not go with --class"),
    (["search", "{tmp}/none", "n", "word"], 1, "Unable to open"),
    (["search", "{coll}", "n", "word", "-k", "0"], 2, "at least 1"),
    (["search", "{coll}", "n", "(word AND", "--boolean"], 2, "position"),
    (["show", "{coll}", "n", "x"], 2, "invalid int"),
    (["show", "{coll}", "n", "3"], 1, "no document 3"),
    (["show", "{coll}", "n", "0"], 1, "no document 0"),
    (["stats", "{tmp}/none", "n"], 1, "no collection n"),
])
def test_errors_are_one_line(tmp_path, args, status, words):
    (tmp_path / "empty").mkdir()
    (tmp_path / "src").write_bytes(b"one" + SEP + b"two")
    coll = tmp_path / "coll"
    qvindexer.verbose(0)
    qvindexer.makeindex(tmp_path / "src", coll, "n")
    args = [a.format(tmp=tmp_path, coll=coll) for a in args]
    got, stdout, stderr = run_cli(*args)
    assert got == status and stdout == b""
    assert_one_error_line(stderr)
    assert words in stderr


def test_library_failure_is_reported_once(tmp_path):
    (tmp_path / "src").write_bytes(b"x" * (4 << 20))  # one document past the driver's buffer
    status, _, stderr = run_cli("build", tmp_path / "src", tmp_path / "c", "n")
    assert status == 1
    assert_one_error_line(stderr)
    assert "qv_passes : " in stderr


def test_console_script_and_help():
    scripts = os.path.dirname(sys.executable)
    script = os.path.join(scripts, "qvindexer")
    if not os.path.exists(script):
        pytest.skip("the console script is not installed beside this interpreter")
    p = subprocess.run([script, "build", "--help"], capture_output=True, text=True)
    assert p.returncode == 0
    assert "--from-dir" in p.stdout and "replaced by a blank" in p.stdout


def test_version():
    status, stdout, _ = run_cli("--version")
    assert status == 0 and stdout.decode().strip() == f"qvindexer {qvindexer.__version__}"
    tomllib = pytest.importorskip("tomllib")  # 3.11 on; the package itself runs on 3.9
    from pathlib import Path
    project = tomllib.loads((Path(__file__).resolve().parents[2] / "pyproject.toml").read_text())
    assert qvindexer.__version__ == project["project"]["version"]
