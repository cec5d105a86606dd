"""The eye generators over a generated pack and identity, with the real AR(2) noise source."""

import numpy as np
import pytest

from velmoria._s2u.host import AR2Noise, E3COpen, E3XBOpen, EyeMap, Identity, Pack, XCal


@pytest.fixture(scope="module")
def parts(s2u_pack, s2u_identity):
    pk = Pack(s2u_pack)
    idn = Identity(s2u_identity, None)
    return pk, idn, EyeMap(idn.e_img, pk.P)


def _feeds(T, seed=4):
    rng = np.random.default_rng(seed)
    rows = (rng.standard_normal((T, 69)) * 0.05).astype(np.float32)
    return rows, rng.standard_normal((T, 1)), np.abs(rng.standard_normal(T))


@pytest.mark.parametrize("calibrated", [False, True])
def test_stream_over_the_generated_pack(parts, calibrated):
    pk, idn, emap = parts
    args = (pk.e3, emap, pk.P, pk.d, pk.c, 1234, idn.shift)

    def make():
        noise = AR2Noise(pk.e3.res, 99)
        if calibrated:
            return E3XBOpen(*args, noise, xc=XCal(idn.xcal_m, pk.P))
        return E3COpen(*args, noise)

    rows, fp, fe = _feeds(4000)
    gens = [make(), make()]
    outs = [[], []]
    for gen, out, blocks in zip(gens, outs, ([4000], [25] * 160)):
        i = 0
        for T in blocks:
            gen.add(rows[i : i + T], fp[i : i + T], fe[i : i + T])
            out.append(gen.pop(pk.EYE4))
            i += T
    a, b = gens
    # The generated hazard blinks every few seconds at 25 frames a second, cut as it may be.
    assert 10 < a.n_on < 200 and 10 < b.n_on < 200
    sl = np.concatenate([o[1] for o in outs[0]])
    assert sl.shape == (4000,) and sl.min() == 0 and sl.max() > 0
    assert sl.max() < len(pk.P)
    out = np.concatenate([o[0] for o in outs[0]])
    other = np.setdiff1d(np.arange(69), pk.EYE4)
    np.testing.assert_array_equal(out[:, other], rows[:, other])
    assert np.isfinite(out).all() and out.dtype == np.float32
    if calibrated:
        np.testing.assert_array_equal(outs[0][0][1], outs[0][0][2])
    assert b.done == a.done == 4000
