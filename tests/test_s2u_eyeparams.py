"""Eye-model parameters read from a parsed e3fit.json, and the generated document."""

import copy
import json

import numpy as np
import pytest

from tools.s2u_e3fit import feature_len, minimal_e3fit
from velmoria._s2u.host import E3Params


def _doc(**over):
    d = {
        "hazard": {
            "w": [0.5] * 28,
            "b": -3.0,
            "cal": {"eo": {"delta": 0.25, "note": "x"}, "alt": {"delta": -1.0}},
            "mu_x": [0.0] * 28,
            "sd_x": [1.0] * 28,
            "extra": 1,
        },
        "lib_rel": [[0.0, 0.5, 0.05], [0.0, 0.7, 0.0501], [0.0, 0.9, -0.05], [0.0, 0.2, 0.0]],
        "lib_pre": [0.1, 0.2, 0.3, 0.4],
        "lib_flut": [0, 1, 1, 0],
        "q_flut_val": 0.2,
        "u": [0.01] * 12,
        "resid": {"B": [[0.0] * 12] * 3, "V": [[0.0] * 12], "ar": [], "more": "kept"},
        "REFRACT": 2.9,
        "causal": {"AWIN": [[-5, 0], [0, 2]], "other": True},
        "unread": None,
    }
    d.update(over)
    return d


def test_reads_every_attribute():
    doc = _doc()
    g = E3Params(doc)
    assert g.b == -2.75 and isinstance(g.b, np.float64)
    np.testing.assert_array_equal(g.w, [0.5] * 28)
    assert g.mu_x.shape == g.sd_x.shape == (28,)
    # End test: |last| <= 0.05 passes (both signs), 0.0501 is dropped with its pre and flutter
    # entries; the others keep their order.
    np.testing.assert_array_equal(g.lib, [[0.0, 0.5, 0.05], [0.0, 0.9, -0.05], [0.0, 0.2, 0.0]])
    assert g.lib.dtype == np.float64
    np.testing.assert_array_equal(g.pre, [0.1, 0.3, 0.4])
    assert g.flut.dtype == bool and g.flut.tolist() == [False, True, False]
    assert g.q == 0.2 and g.k == 150
    np.testing.assert_array_equal(g.u, [0.01] * 12)
    assert g.res is doc["resid"]
    assert g.REF == 2 and isinstance(g.REF, int)
    assert g.aw == [(-5, 0), (0, 2)] and all(isinstance(p, tuple) for p in g.aw)
    assert E3Params(doc, "alt").b == -4.0


@pytest.mark.parametrize("refract, ref", [(2.9, 2), (-1.5, -1), (6, 6), (0.0, 0)])
def test_refract_truncates_toward_zero(refract, ref):
    assert E3Params(_doc(REFRACT=refract)).REF == ref


def test_no_shape_passes_the_end_test():
    g = E3Params(_doc(lib_rel=[[0.0, 1.0, 0.5]], lib_pre=[0.1], lib_flut=[True]))
    assert g.lib.shape == (0, 3) and g.pre.shape == (0,) and g.flut.shape == (0,)


def test_single_u_and_k_fixed():
    d = _doc(u=0.5)
    d["k"] = 3
    g = E3Params(d)
    assert float(g.u) == 0.5 and g.k == 150


def _drop(path):
    d = _doc()
    node = d
    for k in path[:-1]:
        node = node[k]
    del node[path[-1]]
    return d


@pytest.mark.parametrize(
    "path",
    [
        ("hazard",),
        ("hazard", "w"),
        ("hazard", "b"),
        ("hazard", "cal"),
        ("hazard", "cal", "eo", "delta"),
        ("hazard", "mu_x"),
        ("hazard", "sd_x"),
        ("lib_rel",),
        ("lib_pre",),
        ("lib_flut",),
        ("q_flut_val",),
        ("u",),
        ("resid",),
        ("REFRACT",),
        ("causal",),
        ("causal", "AWIN"),
    ],
)
def test_missing_key_is_a_key_error_naming_it(path):
    with pytest.raises(KeyError) as ei:
        E3Params(_drop(path))
    assert ei.value.args[0] == path[-1]


def test_unknown_calibration_name():
    with pytest.raises(KeyError) as ei:
        E3Params(_doc(), "nope")
    assert ei.value.args[0] == "nope"


@pytest.mark.parametrize(
    "over, exc",
    [
        ({"lib_rel": []}, IndexError),
        ({"lib_rel": [[], []]}, IndexError),
        ({"lib_pre": [0.1, 0.2, 0.3]}, IndexError),
        ({"lib_flut": [0, 1, 1, 0, 1]}, IndexError),
        ({"lib_rel": [[0.0, 0.1], [0.0, 0.1, 0.0]]}, ValueError),
        ({"lib_rel": [[0.0, None, 0.0]]}, TypeError),
        ({"lib_pre": ["0.1", 0.2, 0.3, 0.4]}, TypeError),
        ({"q_flut_val": None}, TypeError),
        ({"q_flut_val": "0.2"}, TypeError),
        ({"REFRACT": "6"}, TypeError),
        ({"u": [0.1, None]}, TypeError),
    ],
)
def test_bad_values_fail_in_conversion(over, exc):
    with pytest.raises(exc):
        E3Params(_doc(**over))


def test_bias_must_be_a_number():
    d = _doc()
    d["hazard"]["b"] = None  # NumPy would have read NaN, and no blink would ever start
    with pytest.raises(TypeError, match="hazard/b"):
        E3Params(d)


@pytest.mark.parametrize("win", [[-5, 2], [2, 5], [0, 1], [-60, -10]])
def test_windows_up_to_two_frames_ahead_are_taken(win):
    g = E3Params(_doc(causal={"AWIN": [win, [1.0, 4.0]]}))
    assert g.aw == [tuple(win), (1, 4)]
    assert all(type(v) is int for p in g.aw for v in p)


@pytest.mark.parametrize(
    "awin",
    [[[2, 6], [3, 9]], [[-5, 0], [100, 101]], [[3, 6], [2, 2]], []],
    ids=["later-beside-2", "far-beside-past", "earliest-second", "none"],
)
def test_windows_are_taken_while_the_earliest_starts_by_two_frames_ahead(awin):
    assert E3Params(_doc(causal={"AWIN": awin})).aw == [tuple(w) for w in awin]


@pytest.mark.parametrize(
    "awin, named",
    [([[3, 6]], r"\[3, 6\]"), ([[5, 7], [3, 9]], r"\[3, 9\]"), ([[100, 101]], r"\[100, 101\]")],
)
def test_windows_that_all_start_three_frames_ahead_are_refused(awin, named):
    with pytest.raises(ValueError, match=named + " starts more than 2 frames after the frame it decides"):
        E3Params(_doc(causal={"AWIN": awin}))


@pytest.mark.parametrize(
    "win, match",
    [
        ([1, 2, 3], "is not a pair"),
        (5, "is not a pair"),
        ([0.5, 2], "whole numbers"),
        ([0, float("nan")], "whole numbers"),
        ([True, 2], "whole numbers"),
        ([0, -3], "ends before it starts"),
    ],
)
def test_bad_windows_are_refused(win, match):
    with pytest.raises(ValueError, match=match):
        E3Params(_doc(causal={"AWIN": [[-5, 0], win]}))


@pytest.mark.parametrize("kw", [{}, {"n_fp": 3, "awin": ((-10, 0), (-2, 2), (0, 1))}])
def test_generated_document_is_valid(kw):
    doc = json.loads(json.dumps(minimal_e3fit(cal="c1", **kw)))
    g = E3Params(copy.deepcopy(doc), "c1")
    F = feature_len(**kw)
    assert g.w.shape == g.mu_x.shape == g.sd_x.shape == (F,)
    assert g.lib.shape[0] == len(doc["lib_rel"]) - 1  # the shape that stays shut is dropped
    assert g.flut.any() and not g.flut.all()
    assert np.asarray(g.res["V"]).shape == (len(g.res["ar"]), 12)
    assert np.asarray(g.res["B"]).shape == (3, 12)
