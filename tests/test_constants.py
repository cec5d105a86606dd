from velmoria._mirovex2 import _reelhost as rh


def test_geometry_relations():
    assert rh.PLANE == 4680 and rh.FRAME36 == 168480 and rh.HWPX == 299520
    assert rh.LC * rh.PLANE == 74880
    assert rh.SPF * rh.FPS == rh.SR == 16000
    assert rh.SPC == rh.STEADY_PX * rh.SPF == 32 * 800
    assert rh.STEADY_PX == 4 * rh.STEADY_LAT
    assert rh.FH * rh.FW * 3 == 898560
    assert rh._SIGS == ("enc", "tok14", "step", "dec16", "dec8")
