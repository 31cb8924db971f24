"""The generated character tables: lib/unicode_tables.h is exactly what
lib/unicode_tables.py makes of the installed Unicode data, and the generator
refuses data of another version."""

import importlib.util
import os
import shutil
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DATA_DIR = Path(os.environ.get("QV_UNICODE_DATA_DIR", "/usr/share/unicode"))
FILES = ["UnicodeData.txt", "CaseFolding.txt", "DerivedNormalizationProps.txt",
         "CompositionExclusions.txt", "DerivedAge.txt",
         "auxiliary/WordBreakProperty.txt", "emoji/emoji-data.txt"]

pytestmark = pytest.mark.skipif(
    not all((DATA_DIR / f).exists() for f in FILES),
    reason=f"the Unicode data files are not under {DATA_DIR} (Debian package unicode-data)")


@pytest.fixture(scope="module")
def generator():
    found = importlib.util.spec_from_file_location("unicode_tables", ROOT / "lib" / "unicode_tables.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_committed_header_is_regenerated_exactly(generator):
    committed = (ROOT / "lib" / "unicode_tables.h").read_text(encoding="utf-8")
    assert generator.generate(str(DATA_DIR)) == committed


def test_header_stays_compact():
    assert (ROOT / "lib" / "unicode_tables.h").stat().st_size < 512 * 1024


@pytest.fixture
def data_copy(tmp_path):
    """A copy of the data files that a test may change."""
    for f in FILES:
        (tmp_path / f).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(DATA_DIR / f, tmp_path / f)
    return tmp_path


def rewrite(path, old, new):
    text = path.read_text(encoding="utf-8")
    assert old in text
    path.write_text(text.replace(old, new, 1), encoding="utf-8")


@pytest.mark.parametrize("name, old, new", [
    ("CaseFolding.txt", "CaseFolding-15.0.0.txt", "CaseFolding-15.1.0.txt"),
    ("DerivedNormalizationProps.txt", "DerivedNormalizationProps-15.0.0.txt",
     "DerivedNormalizationProps-14.0.0.txt"),
    ("auxiliary/WordBreakProperty.txt", "WordBreakProperty-15.0.0.txt", "WordBreakProperty-15.1.0.txt"),
    ("emoji/emoji-data.txt", "Emoji Version 15.0", "Emoji Version 15.1"),
])
def test_refuses_another_version(generator, data_copy, name, old, new):
    rewrite(data_copy / name, old, new)
    with pytest.raises(generator.DataError, match="not 15.0.0"):
        generator.generate(str(data_copy))


def test_refuses_unicode_data_of_another_version(generator, data_copy):
    # UnicodeData.txt states no version: a character that DerivedAge.txt
    # does not date (here one it dates is taken away) gives it away.
    rewrite(data_copy / "UnicodeData.txt", "11F50;KAWI DIGIT ZERO;Nd;0;L;;0;0;0;N;;;;;\n", "")
    with pytest.raises(generator.DataError, match="UnicodeData.txt"):
        generator.generate(str(data_copy))


def test_command_line_writes_the_header(generator, tmp_path):
    out = tmp_path / "tables.h"
    assert generator.main([str(DATA_DIR), "-o", str(out)]) == 0
    assert out.read_text(encoding="utf-8") == (ROOT / "lib" / "unicode_tables.h").read_text(encoding="utf-8")
    assert generator.main([str(tmp_path / "nothing here"), "-o", str(out)]) == 1
