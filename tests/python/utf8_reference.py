"""The words of a utf-8 collection, found here again in plain Python from
the Unicode 15.0.0 data files, without anything of qvindexer, so that the
tests can hold the library's words against a second reading of the rule.

    decode(data)           bytes -> str; a well-formed UTF-8 sequence is its
                           code point, every other byte b is U+DC00+b (a lone
                           surrogate, which no well-formed text decodes to)
    encode(text)           the inverse of decode
    word_breaks(text)      the UAX #29 word boundaries of a str, 0 and len(text)
                           included
    segments(text)         [(segment, is_word_segment)]
    text_tokens(doc)       the text passes' tokens: (first_is_word, [bytes]),
                           word and non-word alternating, 15-byte pieces
    word_pieces(doc, n)    a document's word pieces (str) at an n-byte limit
    fold(piece)            a piece's key (bytes): NFKC, full case folding,
                           NFKC, cut to 255 bytes
    keys(doc)              the inversion's keys of a document, in order
    query_keys(query)      the keys a query (str or bytes) parses to
    labels(doc, n)         a document's class labels (str) at an n-byte limit
    label_keys(doc)        their keys; also the keys a query of labels (str
                           or bytes) parses to

The data files come from the directory QV_UNICODE_DATA_DIR names, by default
Debian's /usr/share/unicode (auxiliary/WordBreakProperty.txt,
emoji/emoji-data.txt, UnicodeData.txt, CaseFolding.txt). NFKC is Python's
unicodedata.normalize, which knows Unicode 14.0 only: normalization is
stable across versions for assigned characters, so on text without
characters new in 15.0 it is the 15.0 NFKC; the corpus tests check that.
Stemming is not here: the tests compare stemmed collections by queries.
"""
import bisect
import functools
import itertools
import os
import re
import unicodedata
from pathlib import Path

UNICODE_VERSION = "15.0.0"
TEXT_LIMIT = 15      # bytes of a piece in the text passes
INDEX_LIMIT = 255    # bytes of a piece in the inversion passes and queries
MAX_DIGITS = 4       # decimal digits of a piece


def data_directory():
    return Path(os.environ.get("QV_UNICODE_DATA_DIR", "/usr/share/unicode"))


def data_version():
    """The Unicode version that the data files name in their first line."""
    versions = set()
    for name in ("auxiliary/WordBreakProperty.txt", "CaseFolding.txt", "auxiliary/WordBreakTest.txt"):
        with open(data_directory() / name, encoding="utf-8") as f:
            versions.update(re.findall(r"-(\d+\.\d+\.\d+)\.txt", f.readline()))
    return versions.pop() if len(versions) == 1 else sorted(versions)


def _records(name):
    """(first, last, fields) of each data line of a UCD file; fields are
    the ';'-separated values after the code point column, stripped."""
    with open(data_directory() / name, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            head, *fields = [x.strip() for x in line.split(";")]
            first, _, last = head.partition("..")
            yield int(first, 16), int(last or first, 16), fields


# ---- Word_Break values ---------------------------------------------------------

(OTHER, CR, LF, NEWLINE, EXTEND, ZWJ, REGIONAL, FORMAT, KATAKANA, HEBREW, ALETTER,
 SINGLE_QUOTE, DOUBLE_QUOTE, MIDNUMLET, MIDLETTER, MIDNUM, NUMERIC, EXTENDNUMLET,
 WSEGSPACE) = range(19)
NOTHING = -1  # before the start or past the end of the text

_VALUES = {"Other": OTHER, "CR": CR, "LF": LF, "Newline": NEWLINE, "Extend": EXTEND,
           "ZWJ": ZWJ, "Regional_Indicator": REGIONAL, "Format": FORMAT,
           "Katakana": KATAKANA, "Hebrew_Letter": HEBREW, "ALetter": ALETTER,
           "Single_Quote": SINGLE_QUOTE, "Double_Quote": DOUBLE_QUOTE,
           "MidNumLet": MIDNUMLET, "MidLetter": MIDLETTER, "MidNum": MIDNUM,
           "Numeric": NUMERIC, "ExtendNumLet": EXTENDNUMLET, "WSegSpace": WSEGSPACE}

AHLETTER = frozenset({ALETTER, HEBREW})
MIDLETTER_Q = frozenset({MIDLETTER, MIDNUMLET, SINGLE_QUOTE})
MIDNUM_Q = frozenset({MIDNUM, MIDNUMLET, SINGLE_QUOTE})
IGNORED = frozenset({EXTEND, FORMAT, ZWJ})     # WB4
BREAKS_LINE = frozenset({CR, LF, NEWLINE})
BEFORE_EXTENDNUMLET = AHLETTER | {NUMERIC, KATAKANA, EXTENDNUMLET}
AFTER_EXTENDNUMLET = AHLETTER | {NUMERIC, KATAKANA}


class _Tables:
    def __init__(self):
        self.word_break = {}
        for first, last, (value,) in _records("auxiliary/WordBreakProperty.txt"):
            for cp in range(first, last + 1):
                self.word_break[chr(cp)] = _VALUES[value]
        self.pictographic = frozenset(
            chr(cp) for first, last, (prop,) in _records("emoji/emoji-data.txt")
            if prop == "Extended_Pictographic" for cp in range(first, last + 1))
        categories = self._categories()
        self.digits = frozenset(chr(cp) for a, b, gc in categories if gc == "Nd"
                                for cp in range(a, b + 1))
        self.letter_or_number = _Membership((a, b) for a, b, gc in categories if gc[0] in "LN")
        # Class labels: the ASCII label bytes, then every assigned code
        # point above ASCII outside Z* and C*.
        ascii_label = [(ord(c), ord(c)) for c in " \"&'()+,-./:_`~"] + \
            [(0x30, 0x39), (0x41, 0x5A), (0x61, 0x7A)]
        self.label_char = _Membership(ascii_label + [
            (max(a, 0x80), b) for a, b, gc in categories if gc[0] not in "ZC" and b >= 0x80])
        # Full case folding: the common and full mappings (status C, F).
        self.case_folding = {cp: "".join(chr(int(h, 16)) for h in mapping.split())
                             for cp, _, (status, mapping, *_) in _records("CaseFolding.txt")
                             if status in ("C", "F")}

    @staticmethod
    def _categories():
        """(first, last, general category) of every assigned code point,
        the <..., First> / <..., Last> pairs of UnicodeData.txt as one range."""
        out, opened = [], None
        for cp, _, fields in _records("UnicodeData.txt"):
            name, gc = fields[0], fields[1]
            if name.endswith(", First>"):
                opened = cp
            elif name.endswith(", Last>"):
                out.append((opened, cp, gc))
            else:
                out.append((cp, cp, gc))
        return out


class _Membership(dict):
    """character -> whether it lies in one of the code point ranges; each
    character is looked up in the ranges once, then remembered."""

    def __init__(self, ranges):
        super().__init__()
        self.ranges = sorted(ranges)
        self.firsts = [a for a, _ in self.ranges]

    def __missing__(self, ch):
        k = bisect.bisect_right(self.firsts, ord(ch)) - 1
        inside = k >= 0 and ord(ch) <= self.ranges[k][1]
        self[ch] = inside
        return inside


@functools.lru_cache(maxsize=None)
def tables():
    return _Tables()


# ---- decoding --------------------------------------------------------------------

# The well-formed byte sequences of Table 3-7 (Unicode ch. 3): no overlong
# forms, no surrogates, nothing above U+10FFFF.
_WELL_FORMED_RUN = re.compile(rb"""(?:
      [\x00-\x7f]
    | [\xc2-\xdf][\x80-\xbf]
    | \xe0[\xa0-\xbf][\x80-\xbf]
    | [\xe1-\xec\xee\xef][\x80-\xbf]{2}
    | \xed[\x80-\x9f][\x80-\xbf]
    | \xf0[\x90-\xbf][\x80-\xbf]{2}
    | [\xf1-\xf3][\x80-\xbf]{3}
    | \xf4[\x80-\x8f][\x80-\xbf]{2}
    )+""", re.X)
ILL_FORMED = re.compile("[\udc80-\udcff]")


def decode(data):
    out, pos = [], 0
    for m in _WELL_FORMED_RUN.finditer(data):
        out.extend(chr(0xDC00 + b) for b in data[pos:m.start()])
        out.append(m.group().decode("utf-8"))  # strict: the run was checked
        pos = m.end()
    out.extend(chr(0xDC00 + b) for b in data[pos:])
    return "".join(out)


def encode(text):
    return text.encode("utf-8", "surrogateescape")


def utf8_length(ch):
    cp = ord(ch)
    if 0xDC80 <= cp <= 0xDCFF:
        return 1  # an ill-formed byte
    return 1 if cp < 0x80 else 2 if cp < 0x800 else 3 if cp < 0x10000 else 4


# ---- UAX #29 word boundaries -----------------------------------------------------


def word_breaks(text):
    """The boundary positions of `text` by the default word boundary rules
    WB1 to WB999. Characters that WB4 attaches to the one before (Extend,
    Format, ZWJ not after sot, CR, LF, Newline) are skipped by the rules
    after WB4: `left` and `before_left` are the last two characters left
    standing, `regional` how many Regional_Indicators end there."""
    n = len(text)
    if n == 0:
        return [0]
    get = tables().word_break.get
    pictographic = tables().pictographic
    cls = [get(ch, OTHER) for ch in text]

    def after(i):  # the first character past i that WB4 leaves standing
        j = i + 1
        while j < n and cls[j] in IGNORED:
            j += 1
        return cls[j] if j < n else NOTHING

    breaks = [0]
    left, before_left = cls[0], NOTHING
    regional = int(left == REGIONAL)
    for i in range(1, n):
        prev, right = cls[i - 1], cls[i]
        if prev == right == ALETTER:  # WB5 between letters, the bulk of text
            before_left = ALETTER
            continue
        if prev == CR and right == LF:                                       # WB3
            joined = True
        elif prev in BREAKS_LINE or right in BREAKS_LINE:                    # WB3a, WB3b
            joined = False
        elif prev == ZWJ and text[i] in pictographic:                        # WB3c
            joined = True
        elif prev == WSEGSPACE and right == WSEGSPACE:                       # WB3d
            joined = True
        elif right in IGNORED:                                               # WB4
            joined = True
        elif left in AHLETTER and right in AHLETTER:                         # WB5
            joined = True
        elif left in AHLETTER and right in MIDLETTER_Q and after(i) in AHLETTER:  # WB6
            joined = True
        elif before_left in AHLETTER and left in MIDLETTER_Q and right in AHLETTER:  # WB7
            joined = True
        elif left == HEBREW and right == SINGLE_QUOTE:                       # WB7a
            joined = True
        elif left == HEBREW and right == DOUBLE_QUOTE and after(i) == HEBREW:  # WB7b
            joined = True
        elif before_left == HEBREW and left == DOUBLE_QUOTE and right == HEBREW:  # WB7c
            joined = True
        elif left == NUMERIC and right == NUMERIC:                           # WB8
            joined = True
        elif left in AHLETTER and right == NUMERIC:                          # WB9
            joined = True
        elif left == NUMERIC and right in AHLETTER:                          # WB10
            joined = True
        elif before_left == NUMERIC and left in MIDNUM_Q and right == NUMERIC:  # WB11
            joined = True
        elif left == NUMERIC and right in MIDNUM_Q and after(i) == NUMERIC:  # WB12
            joined = True
        elif left == KATAKANA and right == KATAKANA:                         # WB13
            joined = True
        elif left in BEFORE_EXTENDNUMLET and right == EXTENDNUMLET:          # WB13a
            joined = True
        elif left == EXTENDNUMLET and right in AFTER_EXTENDNUMLET:           # WB13b
            joined = True
        elif left == REGIONAL and right == REGIONAL and regional % 2 == 1:   # WB15, WB16
            joined = True
        else:                                                                # WB999
            joined = False
        if not joined:
            breaks.append(i)
        if right in IGNORED and prev not in BREAKS_LINE:
            continue  # attached by WB4: the characters left standing stay
        before_left, left = left, right
        regional = regional + 1 if right == REGIONAL else 0
    breaks.append(n)
    return breaks


def segments(text):
    """[(segment, is_word_segment)]: a word segment holds a letter or a
    number (general category L* or N*) and no ill-formed byte."""
    letter_or_number = tables().letter_or_number.__getitem__
    breaks = word_breaks(text)
    out = []
    for a, b in zip(breaks, breaks[1:]):
        s = text[a:b]
        out.append((s, any(map(letter_or_number, s)) and not ILL_FORMED.search(s)))
    return out


# ---- pieces ----------------------------------------------------------------------


def _cut(text, limit, digits_too):
    """`text` in pieces from the left: each ends before the code point that
    would take it past `limit` bytes or, with `digits_too`, before a fifth
    decimal digit."""
    digit_set = tables().digits
    if len(encode(text)) <= limit and not (digits_too and not digit_set.isdisjoint(text)):
        return [text]
    pieces, start, size, digits = [], 0, 0, 0
    for k, ch in enumerate(text):
        width = utf8_length(ch)
        is_digit = digits_too and ch in digit_set
        if k > start and (size + width > limit or (is_digit and digits == MAX_DIGITS)):
            pieces.append(text[start:k])
            start, size, digits = k, 0, 0
        size += width
        digits += is_digit
    pieces.append(text[start:])
    return pieces


@functools.lru_cache(maxsize=2)
def _document_segments(doc):
    # Remembered for the text passes' tokens and the words of one document.
    return segments(decode(doc))


def _pieces(doc, limit):
    """(is_word, str) of a document: word segments cut at `limit` bytes and
    four digits; each run of non-word segments joined and cut at 15 bytes."""
    out, run = [], []
    for s, is_word in _document_segments(doc):
        if not is_word:
            run.append(s)
            continue
        if run:
            out.extend((False, p) for p in _cut("".join(run), TEXT_LIMIT, False))
            run = []
        out.extend((True, p) for p in _cut(s, limit, True))
    if run:
        out.extend((False, p) for p in _cut("".join(run), TEXT_LIMIT, False))
    return out


def text_tokens(doc):
    """(first_is_word, tokens): the document as the text passes see it,
    word, non-word, word, ... (bytes) whose concatenation is `doc`; an empty
    token of the other kind lies between two pieces of one kind."""
    pieces = _pieces(doc, TEXT_LIMIT)
    if not pieces:
        return True, []
    tokens, kind = [], pieces[0][0]
    for is_word, p in pieces:
        if tokens and is_word == kind:
            tokens.append(b"")
            kind = not kind
        tokens.append(encode(p))
        kind = is_word
    return pieces[0][0], tokens


def word_pieces(doc, limit=INDEX_LIMIT):
    return [p for is_word, p in _pieces(doc, limit) if is_word]


# ---- keys ------------------------------------------------------------------------


def _cut_utf8(data, limit=INDEX_LIMIT):
    """`data` (well-formed UTF-8) cut at the last code point boundary
    within `limit` bytes."""
    if len(data) <= limit:
        return data
    end = limit
    while end > 0 and data[end] & 0xC0 == 0x80:
        end -= 1
    return data[:end]


@functools.lru_cache(maxsize=1 << 20)
def fold(piece):
    once = unicodedata.normalize("NFKC", piece)
    folded = once.translate(tables().case_folding)
    return _cut_utf8(unicodedata.normalize("NFKC", folded).encode("utf-8"))


def keys(doc):
    return [k for k in map(fold, word_pieces(doc)) if k]


def query_keys(query):
    return keys(query.encode("utf-8") if isinstance(query, str) else query)


# ---- class labels ----------------------------------------------------------------


def labels(doc, limit=INDEX_LIMIT):
    """The class labels of a document: maximal runs of label characters
    that start with a non-blank, at most four decimal digits and `limit`
    bytes each, their trailing blanks given back."""
    out = []
    for is_label, chars in itertools.groupby(decode(doc), tables().label_char.__getitem__):
        if not is_label:
            continue
        run, pos = "".join(chars), 0
        while pos < len(run):
            if run[pos] == " ":
                pos += 1
                continue
            piece = _cut(run[pos:], limit, True)[0]
            label = piece.rstrip(" ")
            out.append(label)
            pos += len(label)
    return out


def label_keys(doc):
    if isinstance(doc, str):
        doc = doc.encode("utf-8")
    return [k for k in map(fold, labels(doc)) if k]
