"""Bank retrieval: nearest entry, hysteresis across rows and calls, first-index ties."""

from types import SimpleNamespace

import numpy as np
import pytest

from velmoria._s2u.host import Retr


def _idn(key, sd, proj=None, mu=None):
    f = lambda a: None if a is None else np.asarray(a, dtype=np.float64)  # noqa: E731
    return SimpleNamespace(bank_key=f(key), bank_sd=f(sd), bank_proj=f(proj), bank_mu=f(mu))


def _reference(idn, blocks, hyst):
    # Row by row in Python: scaled Euclidean distances, lowest index on ties, then the
    # earlier choice kept while it is within the best distance over hyst.
    kb = idn.bank_key
    if idn.bank_proj is not None:
        kb = (kb - idn.bank_mu) @ idn.bank_proj
    prev, out = None, []
    for keys in blocks:
        q = np.asarray(keys, dtype=np.float64)
        if idn.bank_proj is not None:
            q = (q - idn.bank_mu) @ idn.bank_proj
        res = []
        for row in q:
            d = np.linalg.norm((row[None, :] - kb) / idn.bank_sd, axis=-1)
            b = min(range(len(d)), key=lambda i: (d[i], i))
            if prev is not None and d[prev] <= d[b] / hyst:
                b = prev
            res.append(b)
            prev = b
        out.append(res)
    return out


@pytest.mark.parametrize("kind", ["plain", "scalar_sd", "per_entry_sd", "projected"])
def test_random_banks_match_the_reference(kind):
    rng = np.random.default_rng(5)
    N, d, dp = 40, 6, 3
    key = rng.normal(size=(N, d))
    sd = rng.uniform(0.5, 2.0, size=d)
    kw = {}
    if kind == "scalar_sd":
        sd = np.array(1.7)
    elif kind == "per_entry_sd":
        sd = rng.uniform(0.5, 2.0, size=(N, d))
    elif kind == "projected":
        kw = {"proj": rng.normal(size=(d, dp)), "mu": rng.normal(size=d)}
        sd = rng.uniform(0.5, 2.0, size=dp)
    idn = _idn(key, sd, **kw)
    # A slow walk through key space, so hysteresis has work to do.
    walk = np.cumsum(rng.normal(scale=0.15, size=(120, d)), axis=0)
    blocks = [walk[:4], walk[4:5], walk[5:5], walk[5:64], walk[64:]]
    r = Retr(idn)
    got = [r(b).tolist() for b in blocks]
    assert got == _reference(idn, blocks, 0.85)
    flat = sum(got, [])
    assert 1 < len(set(flat)) and sum(a != b for a, b in zip(flat, flat[1:])) >= 2
    # One call over the whole walk gives the same choices.
    assert Retr(idn)(walk).tolist() == flat


def test_hysteresis_keeps_then_releases():
    idn = _idn([[0.0], [1.0]], [1.0])
    r = Retr(idn)
    assert r([[0.2]]).tolist() == [0]
    # 0.52 is nearer entry 1 (0.48) but entry 0 (0.52) is within 0.48 / 0.85 = 0.5647.
    assert r([[0.52]]).tolist() == [0]
    # 0.55: 0.55 > 0.45 / 0.85 = 0.529: the nearest takes over and becomes prev.
    assert r([[0.55], [0.47]]).tolist() == [1, 1]
    assert r.prev == 1
    out = r(np.empty((0, 1)))
    assert out.dtype == np.int64 and out.shape == (0,) and r.prev == 1


def test_hyst_one_keeps_only_a_tie():
    r = Retr(_idn([[0.0], [1.0]], [1.0]), hyst=1)
    assert r([[0.0], [0.5], [0.51], [0.5], [0.49]]).tolist() == [0, 0, 1, 1, 0]


def test_ties():
    r = Retr(_idn([[-1.0], [1.0], [1.0]], [1.0]))
    assert r([[0.0]]).tolist() == [0]  # first row: lowest index
    r = Retr(_idn([[-1.0], [1.0], [1.0]], [1.0]))
    assert r([[0.9], [0.0]]).tolist() == [1, 1]  # later: the earlier choice wins a tie


def test_projection_is_applied_to_bank_and_queries():
    key = np.array([[1.0, 0.0, 5.0], [0.0, 1.0, -5.0]])
    proj = np.array([[1.0], [-1.0], [0.0]])  # the third column does not count
    idn = _idn(key, [1.0], proj=proj, mu=[0.5, 0.5, 0.0])
    r = Retr(idn)
    np.testing.assert_array_equal(r.Kb, [[1.0], [-1.0]])
    assert r([[0.9, 0.0, -5.0], [0.0, 0.9, 5.0]]).tolist() == [0, 1]


def test_zero_scale_dimension_is_left_out():
    # Dimension 1 has no scale: it must not make every distance infinite or NaN.
    key = np.array([[0.0, 0.0], [1.0, 7.0], [3.0, 0.0]])
    r = Retr(_idn(key, [0.5, 0.0]))
    q = np.array([[0.9, 0.0], [2.9, 7.0], [0.1, 7.0]])
    want = _reference(_idn(key[:, :1], [0.5]), [q[:, :1]], 0.85)[0]
    assert r(q).tolist() == want == [1, 2, 0]
    # Per entry: entry 0 has no scale in dimension 1, so only dimension 0 counts for it.
    sd = np.array([[1.0, 0.0], [1.0, 1.0], [1.0, 1.0]])
    r = Retr(_idn(key, sd))
    assert r([[0.4, 100.0]]).tolist() == [0]
    assert r([[1.0, 7.0]]).tolist() == [1]


@pytest.mark.parametrize("hyst", [0, 0.0, -0.5, float("nan")])
def test_hyst_must_be_positive(hyst):
    with pytest.raises(ValueError, match="hyst"):
        Retr(_idn([[0.0]], [1.0]), hyst=hyst)


def test_refusals():
    with pytest.raises(TypeError):
        Retr(_idn([[0.0, 1.0]], [1.0], proj=np.eye(2)))  # a projection needs a mean
    r = Retr(_idn([[0.0, 1.0], [1.0, 0.0]], [1.0]))
    r([[1.0, 0.0]])
    with pytest.raises(ValueError):
        r([[1.0, 0.0, 0.0]])
    assert r.prev == 1
    empty = Retr(_idn(np.empty((0, 2)), [1.0]))
    assert empty(np.empty((0, 2))).shape == (0,)
    with pytest.raises(ValueError):
        empty([[0.0, 0.0]])
