#!/usr/bin/env python3
"""Writes lib/unicode_tables.h, the character tables of lib/unicode.cpp.

    python3 lib/unicode_tables.py [DATA_DIR] [-o OUTPUT]

DATA_DIR is a copy of the Unicode Character Database as Debian's
unicode-data package installs it (default /usr/share/unicode); OUTPUT is
the header to write (default lib/unicode_tables.h beside this script, "-"
for standard output). Only Unicode 15.0.0 is accepted: every file read must
say so, and UnicodeData.txt, which states no version, must assign exactly
the code points that DerivedAge.txt dates to 15.0 or earlier.

Files read: UnicodeData.txt (general category, canonical combining class,
decomposition mappings), CaseFolding.txt (statuses C and F),
DerivedNormalizationProps.txt (Full_Composition_Exclusion, NFC_QC,
NFKC_QC), CompositionExclusions.txt (checked against the derived
exclusions), auxiliary/WordBreakProperty.txt, emoji/emoji-data.txt
(Extended_Pictographic) and DerivedAge.txt.

The tables are multi-stage lookups: the code point's high bits pick a block
of the next stage, identical blocks are stored once, and the block sizes are
the ones that give the fewest bytes. The output depends on the data alone.
"""

import argparse
import os
import re
import sys
from fractions import Fraction

VERSION = "15.0.0"
MAX_CP = 0x110000
DEFAULT_DATA_DIR = "/usr/share/unicode"

# Hangul syllables decompose and compose by arithmetic (Unicode ch. 3.12).
S_BASE, L_BASE, V_BASE, T_BASE = 0xAC00, 0x1100, 0x1161, 0x11A7
L_COUNT, V_COUNT, T_COUNT = 19, 21, 28
S_COUNT = L_COUNT * V_COUNT * T_COUNT

# General categories in the order of the C++ enum GeneralCategory.
CATEGORIES = ["Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No",
              "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So",
              "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co"]
# Word_Break values in the order of the C++ enum WordBreak.
WORD_BREAKS = ["Other", "CR", "LF", "Newline", "Extend", "ZWJ", "Regional_Indicator", "Format",
               "Katakana", "Hebrew_Letter", "ALetter", "Single_Quote", "Double_Quote",
               "MidNumLet", "MidLetter", "MidNum", "Numeric", "ExtendNumLet", "WSegSpace"]

# Bits of the word property byte beside the Word_Break value (bits 0-4).
WORD_LETTER_OR_NUMBER = 0x20
WORD_EXTENDED_PICTOGRAPHIC = 0x40

# Bits of the normalization flags (the high byte of the normalization
# property; the low byte is the canonical combining class).
NORM_NFC_NO, NORM_NFC_MAYBE, NORM_NFKC_NO, NORM_NFKC_MAYBE = 0x01, 0x02, 0x04, 0x08
NORM_KEY_SELF = 0x10      # the key of the character alone is itself, and stays so beside any such
NORM_KEY_FOLDED = 0x20    # likewise, but its key is its case folding
NORM_DECOMPOSES = 0x40    # has a decomposition mapping (Hangul syllables aside)
NORM_FOLDS = 0x80         # its case folding is not itself


class DataError(Exception):
    pass


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        return f.read().split("\n")


def require_version(path, pattern):
    """The file's header must state Unicode 15.0.0 (`pattern` finds the version)."""
    head = "\n".join(read_lines(path)[:12])
    m = re.search(pattern, head)
    if not m:
        raise DataError(f"{path}: no version line found")
    found = m.group(1)
    if found not in (VERSION, VERSION.rsplit(".", 1)[0]):
        raise DataError(f"{path}: Unicode {found}, not {VERSION}")


def data_fields(path):
    """The ';'-separated fields of each data line, comments removed."""
    for line in read_lines(path):
        line = line.split("#", 1)[0].strip()
        if line:
            yield [f.strip() for f in line.split(";")]


def code_range(text):
    if ".." in text:
        a, b = text.split("..")
        return range(int(a, 16), int(b, 16) + 1)
    return range(int(text, 16), int(text, 16) + 1)


class Ucd:
    def __init__(self, data_dir):
        self.dir = data_dir
        path = lambda *p: os.path.join(data_dir, *p)
        for name in ["UnicodeData.txt", "CaseFolding.txt", "DerivedNormalizationProps.txt",
                     "CompositionExclusions.txt", "DerivedAge.txt",
                     os.path.join("auxiliary", "WordBreakProperty.txt"),
                     os.path.join("emoji", "emoji-data.txt")]:
            if not os.path.exists(path(name)):
                raise DataError(f"{path(name)} is missing")
        for name in ["CaseFolding", "DerivedNormalizationProps", "CompositionExclusions", "DerivedAge"]:
            require_version(path(name + ".txt"), name + r"-(\d+\.\d+\.\d+)\.txt")
        require_version(path("auxiliary", "WordBreakProperty.txt"), r"WordBreakProperty-(\d+\.\d+\.\d+)\.txt")
        require_version(path("emoji", "emoji-data.txt"), r"Emoji Version (\d+\.\d+)")
        self._read_unicode_data(path("UnicodeData.txt"))
        self._check_ages(path("DerivedAge.txt"))
        self._read_case_folding(path("CaseFolding.txt"))
        self._read_normalization_props(path("DerivedNormalizationProps.txt"))
        self._check_exclusions(path("CompositionExclusions.txt"))
        self.word_break = [0] * MAX_CP
        for fields in data_fields(path("auxiliary", "WordBreakProperty.txt")):
            value = WORD_BREAKS.index(fields[1])
            for cp in code_range(fields[0]):
                self.word_break[cp] = value
        self.pictographic = [False] * MAX_CP
        for fields in data_fields(path("emoji", "emoji-data.txt")):
            if fields[1] == "Extended_Pictographic":
                for cp in code_range(fields[0]):
                    self.pictographic[cp] = True

    def _read_unicode_data(self, path):
        self.category = [0] * MAX_CP
        self.ccc = [0] * MAX_CP
        self.decomposition = {}   # cp -> (is_compatibility, mapping)
        self.assigned = set()
        first = None
        for fields in data_fields(path):
            cp = int(fields[0], 16)
            if fields[1].endswith(", First>"):
                first = cp
                continue
            cps = range(first, cp + 1) if fields[1].endswith(", Last>") else [cp]
            first = None
            for c in cps:
                self.category[c] = CATEGORIES.index(fields[2])
                self.ccc[c] = int(fields[3])
                self.assigned.add(c)
            if fields[5]:
                parts = fields[5].split()
                compat = parts[0].startswith("<")
                self.decomposition[cp] = (compat, [int(x, 16) for x in parts[1 if compat else 0:]])

    def _check_ages(self, path):
        """UnicodeData.txt states no version: it must assign what DerivedAge.txt
        dates to 15.0 or earlier, less the noncharacters, and nothing else."""
        dated = set()
        for fields in data_fields(path):
            major, minor = (int(x) for x in fields[1].split("."))
            if (major, minor) > (15, 0):
                raise DataError(f"{path}: holds characters of Unicode {fields[1]}")
            dated.update(code_range(fields[0]))
        dated = {c for c in dated if not ((c & 0xFFFE) == 0xFFFE or 0xFDD0 <= c <= 0xFDEF)}
        if dated != self.assigned:
            raise DataError("UnicodeData.txt does not assign the characters of Unicode " + VERSION)

    def _read_case_folding(self, path):
        self.folding = {}
        for fields in data_fields(path):
            if fields[1] in ("C", "F"):
                cp = int(fields[0], 16)
                if cp in self.folding:
                    raise DataError(f"{path}: two C/F foldings of {cp:04X}")
                self.folding[cp] = [int(x, 16) for x in fields[2].split()]

    def _read_normalization_props(self, path):
        self.exclusion = set()
        self.nfc_qc = {}
        self.nfkc_qc = {}
        for fields in data_fields(path):
            if fields[1] == "Full_Composition_Exclusion":
                self.exclusion.update(code_range(fields[0]))
            elif fields[1] in ("NFC_QC", "NFKC_QC"):
                table = self.nfc_qc if fields[1] == "NFC_QC" else self.nfkc_qc
                for cp in code_range(fields[0]):
                    table[cp] = fields[2]

    def _check_exclusions(self, path):
        """The derived exclusions are the listed ones, the singletons and the
        non-starter decompositions (UAX #44)."""
        listed = set()
        for fields in data_fields(path):
            listed.update(code_range(fields[0]))
        derived = set(listed)
        for cp, (compat, m) in self.decomposition.items():
            if not compat and (len(m) == 1 or self.ccc[cp] != 0 or self.ccc[m[0]] != 0):
                derived.add(cp)
        if derived != self.exclusion:
            raise DataError("CompositionExclusions.txt disagrees with Full_Composition_Exclusion")


# ---- derived mappings --------------------------------------------------------

def canonical_order(ucd, seq):
    """Stable sort of each run of non-starters by combining class."""
    out = list(seq)
    for i in range(1, len(out)):
        j = i
        while j > 0 and ucd.ccc[out[j]] != 0 and ucd.ccc[out[j - 1]] > ucd.ccc[out[j]]:
            out[j - 1], out[j] = out[j], out[j - 1]
            j -= 1
    return out


def full_decomposition(ucd, cp, compat):
    if S_BASE <= cp < S_BASE + S_COUNT:
        s = cp - S_BASE
        out = [L_BASE + s // (V_COUNT * T_COUNT), V_BASE + (s % (V_COUNT * T_COUNT)) // T_COUNT]
        if s % T_COUNT:
            out.append(T_BASE + s % T_COUNT)
        return out
    d = ucd.decomposition.get(cp)
    if d is None or (d[0] and not compat):
        return [cp]
    out = []
    for c in d[1]:
        out.extend(full_decomposition(ucd, c, compat))
    return out


def utf8_length(cp):
    return 1 if cp < 0x80 else 2 if cp < 0x800 else 3 if cp < 0x10000 else 4


def compositions(ucd):
    """(first, second) -> composite for every primary composite."""
    pairs = {}
    for cp, (compat, m) in ucd.decomposition.items():
        if not compat and len(m) == 2 and cp not in ucd.exclusion:
            pairs[(m[0], m[1])] = cp
    return pairs


# ---- tables ----------------------------------------------------------------------

class StagedTable:
    """values[cp] as stages: stage 0 is indexed by the top bits, each later
    stage by the next bits within the block the previous stage picked."""

    def __init__(self, shifts, bottom):
        self.shifts = shifts  # bits below each stage's index, highest first
        self.stages = [bottom[1]]
        level = bottom[0]
        for upper, lower in zip(reversed(shifts[:-1]), reversed(shifts[1:])):
            level, data = dedupe(level, 1 << (upper - lower))
            self.stages.insert(0, data)
        self.stages.insert(0, level)

    def bytes(self):
        return sum(len(s) * element_size(s) for s in self.stages)


def dedupe(values, size):
    """values cut into blocks of `size`: (block number of each, the distinct blocks in order)."""
    blocks, index, data = {}, [], []
    for start in range(0, len(values), size):
        block = tuple(values[start:start + size])
        number = blocks.get(block)
        if number is None:
            number = blocks[block] = len(blocks)
            data.extend(block)
        index.append(number)
    return index, data


def element_size(values):
    top = max(values) if values else 0
    return 1 if top < 0x100 else 2 if top < 0x10000 else 4


def c_type(values):
    return {1: "uint8_t", 2: "uint16_t", 4: "uint32_t"}[element_size(values)]


def best_table(values):
    """The two- or three-stage split with the fewest bytes (ties: fewer stages, then larger shifts)."""
    bottoms = {b: dedupe(values, 1 << b) for b in range(4, 10)}
    best = None
    candidates = [[s] for s in range(5, 10)] + [[a, b] for a in (10, 11, 12) for b in (4, 5, 6)]
    for shifts in candidates:
        t = StagedTable(shifts, bottoms[shifts[-1]])
        key = (t.bytes(), len(shifts), [-s for s in shifts])
        if best is None or key < best[0]:
            best = (key, t)
    return best[1]


def format_array(name, values, ctype=None, per_line=24):
    ctype = ctype or c_type(values)
    lines = [f"inline constexpr {ctype} {name}[{len(values)}] = {{"]
    for i in range(0, len(values), per_line):
        lines.append("    " + ",".join(str(v) for v in values[i:i + per_line]) + ",")
    lines.append("};")
    return "\n".join(lines)


def format_table(name, table):
    """A staged table as arrays plus its lookup function."""
    out = []
    names = [f"{name}Stage{i}" for i in range(len(table.stages))]
    for n, stage in zip(names, table.stages):
        out.append(format_array(n, stage))
    ctype = c_type(table.stages[-1])
    shifts = table.shifts
    expr = f"{names[0]}[cp >> {shifts[0]}]"
    for i in range(1, len(table.stages)):
        shift = shifts[i] if i < len(shifts) else 0
        upper = shifts[i - 1]
        mask = (1 << (upper - shift)) - 1
        low = f"(cp >> {shift}) & {mask}" if shift else f"cp & {mask}"
        expr = f"{names[i]}[({expr} << {upper - shift}) | ({low})]"
    fn = re.sub(r"(?<!^)([A-Z])", r"_\1", name[1:]).lower()
    out.append(f"inline {ctype} {fn}(char32_t cp) {{ return {expr}; }}")
    return "\n".join(out)


def generate(data_dir=DEFAULT_DATA_DIR):
    ucd = Ucd(data_dir)
    pairs = compositions(ucd)

    seconds = {b for (_, b) in pairs} | set(range(V_BASE, V_BASE + V_COUNT)) | \
        set(range(T_BASE + 1, T_BASE + T_COUNT))
    if seconds != {cp for cp, v in ucd.nfc_qc.items() if v == "M"}:
        raise DataError("NFC_QC=Maybe is not the set of second characters of the compositions")

    # Word properties.
    word = []
    for cp in range(MAX_CP):
        v = ucd.word_break[cp]
        if CATEGORIES[ucd.category[cp]][0] in "LN":
            v |= WORD_LETTER_OR_NUMBER
        if ucd.pictographic[cp]:
            v |= WORD_EXTENDED_PICTOGRAPHIC
        word.append(v)

    # Decompositions and foldings share one pool of code points. A
    # decomposition record is offset << 11 | nfd_length << 6 | separate << 5
    # | nfkd_length: the full canonical decomposition starts at the offset,
    # and the full compatibility one follows it when `separate` is set, else
    # starts at the offset too. nfd_length 0: no canonical decomposition.
    # A folding record is offset << 2 | length.
    pool, pool_index = [], {}

    def intern(seq):
        key = tuple(seq)
        if key not in pool_index:
            pool_index[key] = len(pool)
            pool.extend(seq)
        return pool_index[key]

    decomp_records, fold_records = [0], [0]
    decomp_index, fold_index = [0] * MAX_CP, [0] * MAX_CP
    max_decomposition = 1
    for cp in sorted(ucd.decomposition):
        nfkd = canonical_order(ucd, full_decomposition(ucd, cp, True))
        compat = ucd.decomposition[cp][0]
        nfd = [] if compat else canonical_order(ucd, full_decomposition(ucd, cp, False))
        max_decomposition = max(max_decomposition, len(nfkd), len(nfd))
        if nfd and nfd != nfkd:
            offset = intern(nfd + nfkd)
            record = offset << 11 | len(nfd) << 6 | 1 << 5 | len(nfkd)
        else:
            offset = intern(nfkd)
            record = offset << 11 | len(nfd) << 6 | len(nfkd)
        decomp_index[cp] = len(decomp_records)
        decomp_records.append(record)
    max_folding = 1
    for cp in sorted(ucd.folding):
        f = ucd.folding[cp]
        max_folding = max(max_folding, len(f))
        fold_index[cp] = len(fold_records)
        fold_records.append(intern(f) << 2 | len(f))
    if len(pool) >= 1 << 21 or max_decomposition >= 32 or max_folding >= 4:
        raise DataError("the records' fields are too narrow for this data")

    def qc_y_starter(cp):
        return ucd.nfkc_qc.get(cp, "Y") == "Y" and ucd.ccc[cp] == 0

    def norm_property(cp):
        flags = 0
        flags |= {"Y": 0, "N": NORM_NFC_NO, "M": NORM_NFC_MAYBE}[ucd.nfc_qc.get(cp, "Y")]
        flags |= {"Y": 0, "N": NORM_NFKC_NO, "M": NORM_NFKC_MAYBE}[ucd.nfkc_qc.get(cp, "Y")]
        folded = ucd.folding.get(cp, [cp])
        if qc_y_starter(cp) and all(qc_y_starter(c) for c in folded):
            flags |= NORM_KEY_SELF if folded == [cp] else NORM_KEY_FOLDED
        if cp in ucd.decomposition:
            flags |= NORM_DECOMPOSES
        if cp in ucd.folding:
            flags |= NORM_FOLDS
        return flags << 8 | ucd.ccc[cp]

    # A character with none of these properties is its own key.
    special = set(ucd.nfc_qc) | set(ucd.nfkc_qc) | set(ucd.decomposition) | set(ucd.folding) | \
        {cp for cp in range(MAX_CP) if ucd.ccc[cp]}
    norm = [NORM_KEY_SELF << 8] * MAX_CP
    for cp in special:
        norm[cp] = norm_property(cp)

    # Room for the key folder's scratch: a piece of at most 255 bytes has
    # a compatibility decomposition of at most 255 * r1 code points, and
    # its folded form's decomposition at most 255 * r2, where r1 and r2 are
    # the largest such counts per byte of a single character. The second
    # bound needs a composed character to expand no more than its parts.
    def nfkd(cp):
        return full_decomposition(ucd, cp, True)

    def fold_expansion(cp):
        return sum(len(nfkd(c)) for c in ucd.folding.get(cp, [cp]))

    # A character without decomposition or folding counts 1 per byte at most.
    r1 = r2 = Fraction(1)
    hangul = range(S_BASE, S_BASE + S_COUNT)
    for cp in sorted(set(ucd.decomposition) | set(ucd.folding) | set(hangul)):
        parts = nfkd(cp)
        parts_expansion = sum(fold_expansion(c) for c in parts)
        if fold_expansion(cp) > parts_expansion:
            raise DataError(f"{cp:04X} expands more by folding than its decomposition does")
        r1 = max(r1, Fraction(len(parts), utf8_length(cp)))
        r2 = max(r2, Fraction(parts_expansion, utf8_length(cp)))
    key_decomposed_max = int(255 * r1)
    key_refolded_max = int(255 * r2)

    composition_keys = sorted(pairs)
    composition_pairs = [a << 21 | b for (a, b) in composition_keys]
    composition_results = [pairs[k] for k in composition_keys]

    parts = [
        "// Generated by lib/unicode_tables.py from the Unicode 15.0.0 data files",
        "// (UnicodeData.txt, CaseFolding.txt, DerivedNormalizationProps.txt,",
        "// CompositionExclusions.txt, auxiliary/WordBreakProperty.txt,",
        "// emoji/emoji-data.txt, DerivedAge.txt). Do not edit: run the script again.",
        "//",
        "// Lookups by code point (cp < 0x110000):",
        "//   word_property(cp)  Word_Break value (bits 0-4, enum WordBreak) | 0x20 letter or",
        "//                      number (L*, N*) | 0x40 Extended_Pictographic",
        "//   general_category(cp)  enum GeneralCategory",
        "//   norm_property(cp)  canonical combining class (bits 0-7) | flags << 8:",
        "//                      0x01 NFC_QC=N, 0x02 NFC_QC=M, 0x04 NFKC_QC=N, 0x08 NFKC_QC=M,",
        "//                      0x10 key is the character itself, 0x20 key is its case",
        "//                      folding (both: NFKC_QC=Y starters whose folding is made of",
        "//                      such), 0x40 has a decomposition mapping, 0x80 folds",
        "//   decomposition_index(cp), folding_index(cp)  index into kDecompositions /",
        "//                      kFoldings (0: none)",
        "// kDecompositions[i]: offset << 11 | nfd_length << 6 | separate << 5 | nfkd_length",
        "//   into kSequences; the full canonical decomposition (nfd_length 0: none)",
        "//   starts at offset, the full compatibility one follows it when `separate`",
        "//   is set and starts at offset too otherwise. Both are in canonical order.",
        "//   Hangul syllables are not listed: they decompose by arithmetic.",
        "// kFoldings[i]: offset << 2 | length into kSequences (statuses C and F).",
        "// kCompositionPairs[i] = first << 21 | second, ascending, composes to",
        "//   kCompositionResults[i] (primary composites; Hangul by arithmetic).",
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        "namespace qv::unicode::tables {",
        "",
        f'inline constexpr char kDataVersion[] = "{VERSION}";',
        f"inline constexpr unsigned kMaxDecomposition = {max_decomposition};  // code points of one character's",
        f"inline constexpr unsigned kMaxFolding = {max_folding};",
        f"inline constexpr unsigned kKeyDecomposedMax = {key_decomposed_max};  // NFKD of 255 bytes, code points",
        f"inline constexpr unsigned kKeyRefoldedMax = {key_refolded_max};  // NFKD(fold(NFKC)) of 255 bytes",
        "",
        format_table("kWordProperty", best_table(word)),
        "",
        format_table("kGeneralCategory", best_table(ucd.category)),
        "",
        format_table("kNormProperty", best_table(norm)),
        "",
        format_table("kDecompositionIndex", best_table(decomp_index)),
        "",
        format_table("kFoldingIndex", best_table(fold_index)),
        "",
        format_array("kDecompositions", decomp_records, "uint32_t", 12),
        "",
        format_array("kFoldings", fold_records, "uint32_t", 12),
        "",
        format_array("kSequences", pool, "char32_t", 16),
        "",
        format_array("kCompositionPairs", composition_pairs, "uint64_t", 8),
        "",
        format_array("kCompositionResults", composition_results, "char32_t", 16),
        "",
        "}  // namespace qv::unicode::tables",
        "",
    ]
    return "\n".join(parts)


def main(argv=None):
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("data_dir", nargs="?", default=DEFAULT_DATA_DIR)
    ap.add_argument("-o", "--output", default=os.path.join(here, "unicode_tables.h"))
    args = ap.parse_args(argv)
    try:
        text = generate(args.data_dir)
    except DataError as e:
        print(f"unicode_tables.py: {e}", file=sys.stderr)
        return 1
    if args.output == "-":
        sys.stdout.write(text)
    else:
        with open(args.output, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
