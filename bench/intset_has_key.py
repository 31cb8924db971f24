"""A million has_key calls on an intSet of a million ids, beside the same
membership tests ("in") on a Python set of the same ids.

Half the probes are members, half are not; both containers see the same
probes in the same random order. Prints the time per call of each and
their ratio (intSet / set). Run with the package installed:

    .venv/bin/python bench/intset_has_key.py
"""
import random
import time

import intSet

N = 1_000_000
CALLS = 1_000_000
ROUNDS = 5


def best_of(rounds, run):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    rng = random.Random(42)
    ids = rng.sample(range(0, 4 * N), N)  # spread over 4N: about 1 in 4 of the range
    members = set(ids)
    probes = [rng.choice(ids) if i % 2 else rng.randrange(0, 4 * N) for i in range(CALLS)]

    s = intSet.makeIntSet()
    for i in sorted(ids):  # ascending: every insert appends
        s.insert(i)
    assert len(s) == N

    has_key = s.has_key

    def intset_calls():
        for p in probes:
            has_key(p)

    def set_calls():
        for p in probes:
            p in members

    def empty_loop():
        for p in probes:
            pass

    found = sum(has_key(p) for p in probes)
    assert found == sum(p in members for p in probes)

    loop = best_of(ROUNDS, empty_loop)
    t_intset = best_of(ROUNDS, intset_calls)
    t_set = best_of(ROUNDS, set_calls)
    print(f"{CALLS} probes ({found} hits) on {N} ids, best of {ROUNDS}")
    print(f"intSet.has_key : {t_intset / CALLS * 1e9:7.1f} ns/call")
    print(f"set  'in'      : {t_set / CALLS * 1e9:7.1f} ns/call")
    print(f"empty loop     : {loop / CALLS * 1e9:7.1f} ns/iteration")
    print(f"ratio intSet/set: {t_intset / t_set:.2f}")


if __name__ == "__main__":
    main()
