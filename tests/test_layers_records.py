"""Record types of the live session and the s2u engine front."""

import dataclasses
import json

import numpy as np
import pytest

from tools.avatars import make_solvane2
from velmoria import _models
from velmoria._s2u import engine as s2u


def test_from_audio_copies_samples_and_names_the_message():
    buf = bytearray(np.array([1, -2, 32767], "<i2").tobytes())
    a = _models.VideoControl.from_audio(buf, 48000, False)
    b = _models.VideoControl.from_audio(b"", 0, True)
    buf[:] = bytes(len(buf))
    assert a.audio.data.dtype == np.int16 and list(a.audio.data) == [1, -2, 32767]
    assert (a.audio.sample_rate, a.audio.last_chunk, a.end_of_speech) == (48000, False, False)
    assert b.audio.data.size == 0 and b.audio.sample_rate == 0 and b.audio.last_chunk is True
    assert a.message_id and b.message_id and a.message_id != b.message_id
    arr = np.array([5, 6], np.int16)
    c = _models.VideoControl.from_audio(arr, 16000)
    arr[0] = 0
    assert list(c.audio.data) == [5, 6] and c.audio.last_chunk is True


@pytest.mark.parametrize(
    "data, error",
    [(b"\x01\x02\x03", ValueError), (np.zeros(3, np.float32), TypeError), ("text", TypeError)],
)
def test_from_audio_refuses_bad_audio(data, error):
    with pytest.raises(error):
        _models.VideoControl.from_audio(data, 16000, True)


def test_frame_copies_drop_extra_marks():
    f = _models.VideoFrame(bgr_image=np.zeros((2, 2, 3), np.uint8), frame_index=4)
    f._vl_resting = True
    g = dataclasses.replace(f, audio_chunk=None, end_of_speech=False)
    assert g.bgr_image is f.bgr_image and g.frame_index == 4
    assert not hasattr(g, "_vl_resting")
    assert _models.VideoControl(end_of_speech=True).audio is None
    assert _models.INT16_MAX == 32767


def test_s2u_engine_refusals(tmp_path):
    # It names the engine but holds no model pack.
    no_pack = make_solvane2(tmp_path / "u", "dir", engine="solvane2-unified")
    with pytest.raises(s2u.S2UInvalid, match="model pack") as ei:
        s2u.S2UEngine(no_pack)
    assert isinstance(ei.value.__cause__, FileNotFoundError)
    wrong = make_solvane2(tmp_path / "l", "dir")
    with pytest.raises(s2u.S2UInvalid, match="solvane2-light"):
        s2u.S2UEngine(wrong)
    with pytest.raises(s2u.S2UInvalid) as ei:
        s2u.S2UEngine(str(tmp_path / "nowhere"))
    assert isinstance(ei.value.__cause__, FileNotFoundError)
