"""The intSet type: search, growth, updates, merges, the sequence protocol."""
import ctypes
import random
import sys

import pytest

import intSet
import qvindexer
from qvindexer import _qvindexer

I32_MIN, I32_MAX = -(2**31), 2**31 - 1


def make(*ids):
    s = intSet.makeIntSet()
    for i in ids:
        s.insert(i)
    return s


def capacity(s):
    """Elements the set's array holds, from its memory size."""
    return (sys.getsizeof(s) - sys.getsizeof(intSet.makeIntSet())) // 4


def test_module_surface():
    assert qvindexer.intSet.makeIntSet is intSet.makeIntSet
    assert qvindexer.intSet.intSet is intSet.intSet
    import qvindexer.intSet as submodule

    assert submodule is qvindexer.intSet
    assert intSet.intSet.__name__ == "intSet"
    assert intSet.makeIntSet.__doc__ == "Create a new int set"
    assert qvindexer.intSet.__doc__.startswith("$Id: ")
    assert type(make()) is intSet.intSet
    docs = {
        "has_key": "has_key(id) -- Test whether the set has the given id",
        "insert": "insert(id,[ignored]) -- Add an id to the set",
        "remove": "remove(id) -- Remove an id from the set",
        "clear": "clear() -- Remove all of the ids from the set",
        "union": "union(other) -- Return the union of the set with another set",
        "intersection": "intersection(other) -- Return the intersection of the set with another set",
        "difference": "difference(other) -- Return the difference of the set with another set",
    }
    for name, doc in docs.items():
        assert getattr(intSet.intSet, name).__doc__ == doc


@pytest.mark.parametrize("call", [intSet.makeIntSet, lambda: intSet.makeIntSet([1, 2]),
                                  lambda: intSet.makeIntSet(values=[1, 2])])
def test_makeIntSet_gives_an_empty_set_whatever_values_say(call):
    s = call()
    assert len(s) == 0 and list(s) == [] and s.has_key(1) == 0


def test_makeIntSet_argument_errors():
    with pytest.raises(TypeError):
        intSet.makeIntSet(1, 2)
    with pytest.raises(TypeError):
        intSet.makeIntSet(ids=[1])


def test_search_finds_every_member_and_places_every_gap():
    # Odd and even lengths, keys before, between and after the members.
    for n in range(0, 12):
        members = [3 * k for k in range(n)]
        s = make(*reversed(members))
        assert list(s) == members
        for key in range(-2, 3 * n + 2):
            assert s.has_key(key) == (1 if key in members else 0), (n, key)
        # An insert at each gap lands in order.
        for key in range(-1, 3 * n + 1, 3):
            t = make(*members)
            t.insert(key)
            assert list(t) == sorted(members + [key]), (n, key)


def test_has_key_results_are_the_integers_1_and_0():
    s = make(7)
    assert type(s.has_key(7)) is int and s.has_key(7) == 1 and s.has_key(8) == 0
    assert make().has_key(0) == 0


def test_growth_eight_then_doubling():
    s = make()
    assert capacity(s) == 0
    s.insert(1)
    assert capacity(s) == 8
    for i in range(2, 9):
        s.insert(i)
    assert capacity(s) == 8
    s.insert(9)
    assert capacity(s) == 16
    for i in range(10, 18):
        s.insert(i)
    assert capacity(s) == 32
    s.clear()
    assert len(s) == 0 and capacity(s) == 32
    s.insert(5)
    assert list(s) == [5] and capacity(s) == 32, "clear keeps the array"


def test_insert_and_remove():
    s = make(4, 2, 4, -7, 2)
    assert list(s) == [-7, 2, 4]
    assert s.insert(10) is None and s.remove(99) is None
    s.remove(2)
    assert list(s) == [-7, 4, 10]
    s.remove(-7)
    s.remove(10)
    s.remove(4)
    assert list(s) == [] and capacity(s) == 8, "remove keeps the capacity"


def test_random_updates_match_a_python_set():
    rng = random.Random(5)
    s, truth = make(), set()
    for _ in range(5000):
        key = rng.randrange(-300, 300)
        if rng.random() < 0.6:
            s.insert(key)
            truth.add(key)
        else:
            s.remove(key)
            truth.discard(key)
    assert list(s) == sorted(truth)
    assert all(s.has_key(k) == (k in truth) for k in range(-310, 310))


def test_ids_are_signed_32_bit():
    s = make(I32_MAX, I32_MIN, 0)
    assert list(s) == [I32_MIN, 0, I32_MAX]
    for bad in (I32_MAX + 1, I32_MIN - 1, 2**40, 2**70):
        for method in (s.has_key, s.insert, s.remove):
            with pytest.raises(OverflowError, match="^intSet ids must fit in a signed 32-bit integer$"):
                method(bad)
    assert list(s) == [I32_MIN, 0, I32_MAX]


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.insert(1, 2),  # despite its documentation string
        lambda s: s.insert(),
        lambda s: s.has_key("1"),
        lambda s: s.has_key(1.5),
        lambda s: s.remove(None),
        lambda s: s.union(),
        lambda s: s.has_key(id=1),
    ],
)
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call(make(1))


def test_clear_takes_any_arguments():
    s = make(1, 2)
    assert s.clear(1, "x") is None and len(s) == 0


A, B = (1, 3, 5), (2, 3, 4)
MERGES = [
    # a, b, union, intersection, a - b
    (A, B, [1, 2, 3, 4, 5], [3], [1, 5]),
    (B, A, [1, 2, 3, 4, 5], [3], [2, 4]),
    ((), B, [2, 3, 4], [], []),
    (A, (), [1, 3, 5], [], [1, 3, 5]),
    ((), (), [], [], []),
    (A, A, [1, 3, 5], [1, 3, 5], []),
    ((1, 2), (5, 6, 7, 8, 9, 10, 11, 12, 13, 14), [1, 2] + list(range(5, 15)), [], [1, 2]),
    (tuple(range(0, 40, 2)), (1, 39, 41), sorted(set(range(0, 40, 2)) | {1, 39, 41}), [], list(range(0, 40, 2))),
]


@pytest.mark.parametrize("a,b,union,intersection,difference", MERGES)
def test_set_operations(a, b, union, intersection, difference):
    x, y = make(*a), make(*b)
    assert list(x.union(y)) == union
    assert list(x + y) == union
    assert list(x.intersection(y)) == intersection
    assert list(x.difference(y)) == difference
    assert list(x) == sorted(a) and list(y) == sorted(b), "operands unchanged"
    r = x.union(y)
    assert r is not x and r is not y and type(r) is intSet.intSet


def test_set_operations_match_python_sets_on_random_data():
    rng = random.Random(9)
    for _ in range(50):
        a = set(rng.sample(range(-500, 500), rng.randrange(0, 200)))
        b = set(rng.sample(range(-500, 500), rng.randrange(0, 200)))
        x, y = make(*a), make(*b)
        assert list(x.union(y)) == sorted(a | b)
        assert list(x.intersection(y)) == sorted(a & b)
        assert list(x.difference(y)) == sorted(a - b)


def test_result_sets_grow_and_update_like_any_other():
    r = make(1).union(make(2))
    assert capacity(r) == 8
    for i in range(3, 10):
        r.insert(i)
    assert list(r) == list(range(1, 10)) and capacity(r) == 16
    # A tail copied in one block sizes the array to what it needs.
    big = make(*range(100)).union(make())
    assert len(big) == 100 and capacity(big) >= 100


@pytest.mark.parametrize("other", [5, None, [1, 3], {3}, "ab"])
def test_set_operations_need_an_intSet(other):
    s = make(1, 3)
    for op in (s.union, s.intersection, s.difference, lambda o: s + o):
        with pytest.raises(TypeError, match="^intSet set operations require same-type operands$"):
            op(other)


def test_items_and_index_errors():
    s = make(10, 20, 30)
    assert [s[0], s[1], s[2], s[-1], s[-3]] == [10, 20, 30, 30, 10]
    for index, carried in ((len(s), 3), (100, 100), (-4, -1)):
        with pytest.raises(IndexError) as e:
            s[index]
        assert e.value.args == (carried,)
    with pytest.raises(IndexError) as e:
        make()[0]
    assert e.value.args == (0,)
    with pytest.raises(TypeError):
        s["0"]


@pytest.mark.parametrize(
    "operation,message",
    [
        (lambda s: s * 2, "intSet objects do not support repetition"),
        (lambda s: 2 * s, "intSet objects do not support repetition"),
        (lambda s: s[0:1], "intSet objects do not support slicing"),
        (lambda s: s[:], "intSet objects do not support slicing"),
        (lambda s: s.__setitem__(0, 1), "intSet objects do not support item assignment"),
        (lambda s: s.__delitem__(0), "intSet objects do not support item assignment"),
        (lambda s: s.__setitem__(slice(0, 1), [1]), "intSet objects do not support slice assignment"),
        (lambda s: s.__delitem__(slice(None)), "intSet objects do not support slice assignment"),
    ],
)
def test_unsupported_sequence_operations(operation, message):
    s = make(1, 2)
    with pytest.raises(TypeError) as e:
        operation(s)
    assert str(e.value) == message
    assert list(s) == [1, 2]


def test_iteration_and_membership():
    s = make(5, -1, 3)
    assert list(s) == [-1, 3, 5] and tuple(s) == (-1, 3, 5) and len(s) == 3
    assert [x for x in s] == [-1, 3, 5]
    assert 3 in s and 4 not in s and -1 in s
    assert 3.0 in s and True not in s and "3" not in s and 2**40 not in s
    assert True in make(1)


# The native functions, called as other native code would call them.
native = ctypes.PyDLL(_qvindexer.__file__)
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]


def native_function(name, restype, *argtypes):
    f = getattr(native, name)
    f.restype, f.argtypes = restype, list(argtypes)
    return f


intSet_new = native_function("intSet_new", ctypes.py_object)
intSet_fromarray = native_function("intSet_fromarray", ctypes.py_object, ctypes.c_void_p, ctypes.c_ssize_t)
intSet_load = native_function("intSet_load", ctypes.py_object, ctypes.c_char_p)


def test_native_new_and_fromarray_sorts_and_keeps_duplicates():
    s = intSet_new()
    assert type(s) is intSet.intSet and len(s) == 0
    values = [9, -4, 7, 7, 0, I32_MIN]
    block = libc.malloc(4 * len(values))
    (ctypes.c_int32 * len(values)).from_address(block)[:] = values
    s = intSet_fromarray(block, len(values))
    assert list(s) == sorted(values) and capacity(s) == len(values)
    s.insert(8)
    assert list(s) == [I32_MIN, -4, 0, 7, 7, 8, 9]
    long_values = [random.Random(1).randrange(I32_MIN, I32_MAX) for _ in range(2000)]
    block = libc.malloc(4 * len(long_values))
    (ctypes.c_int32 * len(long_values)).from_address(block)[:] = long_values
    assert list(intSet_fromarray(block, len(long_values))) == sorted(long_values)


def test_native_load_reads_an_integer_array_file(tmp_path):
    source = tmp_path / "src"
    source.write_bytes(b"30;10\x0220\x02")
    qvindexer.makeNumIndex(str(source), str(tmp_path), "n")
    s = intSet_load(str(tmp_path / "n.numidx").encode())
    assert list(s) == [10, 20, 30] and s.has_key(20) == 1
    # File order is kept as it is.
    assert list(intSet_load(str(source).encode())) == [30, 10, 20]
    (tmp_path / "empty").write_bytes(b"")
    assert len(intSet_load(str(tmp_path / "empty").encode())) == 0

    missing = str(tmp_path / "missing")
    with pytest.raises(qvindexer.Error) as e:
        intSet_load(missing.encode())
    assert str(e.value) == f"Couldn't open file {missing}" and e.value.status == 1
