"""The README's Python examples run as written, top to bottom, in a fresh
process and an empty directory."""
import re
import subprocess
import sys
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"


def test_readme_examples_run_as_written(tmp_path):
    blocks = re.findall(r"^```python\n(.*?)^```", README.read_text(encoding="utf-8"), re.S | re.M)
    assert len(blocks) >= 2
    script = tmp_path / "readme_examples.py"
    script.write_text("\n".join(blocks), encoding="utf-8")
    run = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert "build failed" not in run.stdout
    import qvindexer
    coll = qvindexer.Collection(tmp_path / "collections", "docs")
    assert coll.encoding == "utf-8" and len(coll) == 2
    assert [d for d, _ in coll.postings("CAFÉ")] == [2]
    labels = qvindexer.Collection(tmp_path / "collections", "labels")
    assert [d for d, _ in labels.postings("white wine")] == [1, 2]
    assert (tmp_path / "collections" / "numbers.numidx").exists()
