"""Kernels shared by the live runtimes: pictures fitted to the output size, BGR order, samples
cleaned and converted, and the compose path's test for a new utterance."""

import numpy as np
import pytest

from velmoria._runtimes import _frames, frames

ONE = 2048  # weight of a whole pixel in the 11-bit fixed-point interpolation


def _fit(sw, sh, dw, dh):
    """Independent formulation: the largest uniform scale, rounded to whole pixels, centred."""
    if dw * sh <= dh * sw:
        w, h = dw, int(np.floor(sh * dw / sw + 0.5))
    else:
        w, h = int(np.floor(sw * dh / sh + 0.5)), dh
    w, h = min(max(w, 1), dw), min(max(h, 1), dh)
    return (dw - w) // 2, (dh - h) // 2, w, h


def _taps(src, dst):
    f = np.maximum((np.arange(dst) + 0.5) * (src / dst) - 0.5, 0.0)
    lo = np.minimum(np.floor(f).astype(np.int64), src - 1)
    hi = np.minimum(lo + 1, src - 1)
    w = np.clip(np.round((f - lo) * ONE).astype(np.int64), 0, ONE)
    w[hi == lo] = 0
    return lo, hi, w


def _reference(src, dw, dh, swap):
    sh, sw = src.shape[:2]
    x, y, w, h = _fit(sw, sh, dw, dh)
    img = src[..., ::-1] if swap else src
    out = np.zeros((dh, dw, 3), np.uint8)
    if (w, h) == (sw, sh):
        out[y:y + h, x:x + w] = img
        return out
    img = img.astype(np.int64)
    xlo, xhi, xw = _taps(sw, w)
    ylo, yhi, yw = _taps(sh, h)
    rows = img[:, xlo] * (ONE - xw)[None, :, None] + img[:, xhi] * xw[None, :, None]
    blend = rows[ylo] * (ONE - yw)[:, None, None] + rows[yhi] * yw[:, None, None]
    out[y:y + h, x:x + w] = ((blend + (1 << 21)) >> 22).astype(np.uint8)
    return out


@pytest.mark.parametrize(
    "src_hw, out_wh",
    [
        ((720, 416), (1280, 720)),  # the mirovex-2 picture: same height, bars left and right
        ((416, 720), (1280, 720)),  # upscaled to the full height
        ((48, 64), (1280, 720)),  # a small fixture picture, upscaled 15 times
        ((720, 1280), (640, 360)),  # downscaled, no bars
        ((1, 1), (5, 3)),
        ((37, 23), (23, 37)),  # odd sizes, bars above and below
        ((10, 10), (10, 10)),
    ],
)
@pytest.mark.parametrize("swap", [False, True])
def test_compose_matches_a_numpy_formulation(src_hw, out_wh, swap):
    rng = np.random.default_rng(sum(src_hw) + sum(out_wh))
    src = rng.integers(0, 256, (*src_hw, 3), dtype=np.uint8)
    got = frames.compose(src, *out_wh, swap_rb=swap)
    assert got.shape == (out_wh[1], out_wh[0], 3) and got.dtype == np.uint8
    assert got.flags.c_contiguous and got.flags.writeable
    assert _frames.fit_rect(src_hw[1], src_hw[0], *out_wh) == _fit(src_hw[1], src_hw[0], *out_wh)
    np.testing.assert_array_equal(got, _reference(src, *out_wh, swap))


def test_compose_keeps_flat_colours_and_takes_views():
    src = np.empty((48, 64, 3), np.uint8)
    src[...] = (10, 20, 30)
    out = frames.compose(src[::-1, ::-1], 640, 360, swap_rb=True)  # a view: made contiguous first
    x, y, w, h = _fit(64, 48, 640, 360)
    assert (out[y:y + h, x:x + w] == (30, 20, 10)).all()
    assert out[:, :x].max() == 0 and out[:, x + w:].max() == 0


def test_to_bgr_is_a_new_reversed_copy():
    rgb = np.arange(2 * 3 * 3, dtype=np.uint8).reshape(2, 3, 3)
    rgb.setflags(write=False)
    bgr = frames.to_bgr(rgb)
    np.testing.assert_array_equal(bgr, rgb[..., ::-1])
    assert bgr.flags.writeable and not np.shares_memory(bgr, rgb)


@pytest.mark.parametrize(
    "call, err, fragment",
    [
        (lambda: frames.compose(np.zeros((4, 4, 3), np.float32), 8, 8), TypeError, "8-bit"),
        (lambda: frames.compose(np.zeros((4, 4), np.uint8), 8, 8), ValueError, "height x width x 3"),
        (lambda: frames.compose(np.zeros((0, 4, 3), np.uint8), 8, 8), ValueError, "picture height"),
        (lambda: frames.compose(np.zeros((4, 4, 3), np.uint8), 0, 8), ValueError, "output width"),
        (lambda: frames.compose(np.zeros((4, 4, 3), np.uint8), 8, 20000), ValueError, "output height"),
        (lambda: frames.output_size(0, 720), ValueError, "bad output size 0x720"),
        (lambda: frames.to_bgr(np.zeros((4, 4, 4), np.uint8)), ValueError, "height x width x 3"),
        (lambda: frames.samples_arg(np.zeros((2, 2)), "push_audio"), ValueError, "one-dimensional"),
    ],
)
def test_bad_arguments(call, err, fragment):
    with pytest.raises(err, match=fragment):
        call()


def test_samples_are_cleaned_and_converted():
    x = np.array([np.nan, np.inf, -np.inf, 0.25, 2.0, -3.0, 1e-6], np.float32)
    clean = frames.samples_arg(x, "push_audio")
    np.testing.assert_array_equal(clean, np.array([0, 1, -1, 0.25, 2.0, -3.0, 1e-6], np.float32))
    assert clean.dtype == np.float32 and not np.shares_memory(clean, x)
    assert frames.samples_arg(np.array([0.5, -0.5]), "push_audio").dtype == np.float32  # float64 in
    pcm = np.frombuffer(_frames.f32_to_pcm16(x), "<i2")
    np.testing.assert_array_equal(pcm, [0, 32767, -32767, 8192, 32767, -32767, 0])
    # Every 16-bit sample the live session turned into s / 32767 comes back as itself.
    every = np.arange(-32768, 32768, dtype=np.int32)
    back = np.frombuffer(_frames.f32_to_pcm16((every / np.float32(32767)).astype(np.float32)), "<i2")
    np.testing.assert_array_equal(back, np.clip(every, -32767, 32767))


def test_compose_track_tells_a_new_utterance():
    spt = 4
    tr = frames.ComposeTrack(spt)
    a = np.arange(20, dtype=np.float32)
    assert not tr.continues(a)  # nothing taken yet
    tr.note(a[:10], 10)
    assert tr.seen == 10 and tr.continues(a[:10]) and tr.continues(a)
    assert not tr.continues(a[:9])  # shorter than what was taken
    b = a.copy()
    b[0] = -1  # another first tick
    assert not tr.continues(b)
    b = a.copy()
    b[8] = -1  # another last tick taken
    assert not tr.continues(b)
    b = a.copy()
    b[12] = np.nan  # samples not yet taken may be anything
    assert tr.continues(b)
    nan = np.full(8, np.nan, np.float32)
    tr.clear()
    tr.note(nan, 8)
    assert tr.continues(nan) and not tr.continues(np.zeros(8, np.float32))
