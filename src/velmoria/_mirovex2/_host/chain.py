"""The LiteRT model chain: audio encoder, audio tokenizer, autoregressive latent step and
the 16- and 8-frame decoders of one avatar identity, offered as plain array operations.

The interpreters are LiteRT's Python objects; the numeric work around the model runs
(history shift, batch padding) is done by the C++ core.
"""

import os

import numpy as np

from .consts import CA, CTX, FH, FW, LC, LH, LW, NA, PLANE, TEMPO_SAMPLES, _SIGS
from . import _native

__all__ = ["LitertChain"]

_HIST_SHAPE = (1, LC, CTX, LH, LW)
_ROW_SHAPE = (36, LH, LW)


def _quoted_list(items):
    return "[" + ", ".join("'" + str(s) + "'" for s in items) + "]"


def _plan(n):
    """Batches of the decoder runs for n rows: (first row, rows taken, batch size)."""
    done = 0
    while done < n:
        rem = n - done
        b = 16 if rem > 8 else 8
        take = rem if rem < b else b
        yield done, take, b
        done += take


def _check_rows(xs, n):
    if n > 0 and len(xs) < n:
        raise ValueError(f"decoder input has {len(xs)} rows, {n} requested")


def _owned_f32(out):
    """The decoder output itself when it owns writable float32 memory, else a private copy."""
    if (isinstance(out, np.ndarray) and out.dtype == np.float32 and out.flags.owndata
            and out.flags.writeable):
        return out
    return np.array(out, dtype=np.float32, order="C", copy=True)


class LitertChain:
    """The models of one avatar identity and its canon latent."""

    def __init__(self, tflite_paths, canon, threads):
        from ai_edge_litert.interpreter import Interpreter

        if isinstance(tflite_paths, (str, bytes, os.PathLike)):
            tflite_paths = [tflite_paths]
        paths = list(tflite_paths)

        self._its = []
        table = {}
        for p in paths:
            it = Interpreter(model_path=os.fsdecode(p), num_threads=threads)
            it.allocate_tensors()
            self._its.append(it)
            for name in it.get_signature_list():
                runner = it.get_signature_runner(name)
                if name not in table:
                    table[name] = runner

        # The interpreters hold the models now; staged copies on disk are no longer needed.
        # (Staged paths are listed as texts, so a byte-string path is handed over decoded.)
        from .bundle import _release_staged

        _release_staged([os.fsdecode(p) if isinstance(p, bytes) else p for p in paths])

        missing = [s for s in _SIGS if s not in table]
        if missing:
            raise RuntimeError(
                "LiteRT chain missing signature(s) " + _quoted_list(missing)
                + " across " + _quoted_list(os.fsdecode(p) for p in paths)
                + " (have " + _quoted_list(sorted(table)) + "); need combined_litert.tflite"
                " OR shared-enc.tflite + identity.tflite")

        self.enc = table["enc"]
        self.tok = table["tok14"]
        self.step = table["step"]
        self.dec16 = table["dec16"]
        self.dec8 = table["dec8"]

        hist_key = "args_0"
        for name, det in self.step.get_input_details().items():
            if len(det["shape"]) == 5:
                hist_key = name
                break
        self._hist_key = hist_key
        self._atok_key = "args_1" if hist_key == "args_0" else "args_0"

        self.canon = np.array(np.reshape(canon, (LC, PLANE)), dtype=np.float32, order="C", copy=True)

    # -- latent history -------------------------------------------------------------------

    def new_hist(self):
        """A new history whose every time slot holds the canon latent."""
        b = np.broadcast_to(self.canon.reshape(LC, 1, PLANE), (LC, CTX, PLANE))
        return np.array(b, dtype=np.float32, order="C", copy=True).reshape(_HIST_SHAPE)

    @staticmethod
    def shift_hist(h, lat):
        """Move the history one slot towards the past and put ``lat`` in the newest slot."""
        lat = np.reshape(lat, (LC, LH, LW))
        if (isinstance(h, np.ndarray) and h.shape == _HIST_SHAPE and h.dtype == np.float32
                and h.flags.c_contiguous and h.flags.writeable):
            _native._shift_hist(h, lat)
        else:
            h0 = h[0]
            h0[:, :CTX - 1] = h0[:, 1:].copy()
            h0[:, CTX - 1] = lat

    # -- encoder, tokenizer, step ----------------------------------------------------------

    def run_enc(self, tempo):
        return self.enc(args_0=np.reshape(tempo, (1, TEMPO_SAMPLES)))["output_0"]

    def run_tok(self, feats):
        return np.reshape(self.tok(args_0=feats)["output_0"], (14, NA, CA))

    def run_step(self, hist, atok):
        kw = {self._hist_key: hist, self._atok_key: np.reshape(atok, (1, NA, CA))}
        return np.reshape(self.step(**kw)["output_0"], (LC, LH, LW))

    # -- decoder runs ----------------------------------------------------------------------

    def _runner(self, b):
        return self.dec16 if b == 16 else self.dec8

    def run_dec_frames(self, xs, n):
        """n decoded frames, each a writable float32 (3, FH, FW) view of an owned output."""
        _check_rows(xs, n)
        frames = []
        for done, take, b in _plan(n):
            rows = xs[done:done + take]
            if take == b:
                buf = np.ascontiguousarray(rows, dtype=np.float32)
            else:
                buf = _native._pad_rows(rows, b)
            out = _owned_f32(self._runner(b)(args_0=buf)["output_0"])
            frames.extend(out[k] for k in range(take))
        return frames

    def run_dec_batch(self, xs, n):
        """One new float32 array (n, 3, FH, FW) of the n decoded frames."""
        _check_rows(xs, n)
        res = np.empty((max(n, 0), 3, FH, FW), dtype=np.float32)
        for done, take, b in _plan(n):
            buf = _native._pad_rows(xs[done:done + take], b)
            res[done:done + take] = self._runner(b)(args_0=buf)["output_0"][:take]
        return res
