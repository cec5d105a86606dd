"""Constants of the mirovex-2 host: audio and frame timing, latent and frame geometry,
time-stretch parameters, model signatures and bundle member names."""

__all__ = [
    "SR", "FPS", "SPF", "STEADY_PX", "SPC", "WIN_SAMPLES", "TEMPO_SAMPLES", "CHUNK0_LAT",
    "STEADY_LAT", "PRESENT_DELAY_FRAMES", "LC", "LH", "LW", "PLANE", "CTX", "NA", "CA",
    "FRAME36", "FH", "FW", "HWPX", "SR_WSOLA_SEGMENT", "SR_WSOLA_OVERLAP", "SR_WSOLA_SEARCH",
    "_SIGS", "COMBINED_MEMBER", "Q8GD_MEMBER", "Q8GD_HEADER_KEY", "Q8GD_ENV", "INT8_DOT_FLAGS",
    "Q8GD_LOG", "FRAME_BYTES",
]

# Audio and frame timing
SR = 16000
FPS = 20
SPF = 800
STEADY_PX = 32
SPC = 25600
WIN_SAMPLES = 44000
TEMPO_SAMPLES = 35200
CHUNK0_LAT = 6
STEADY_LAT = 8
PRESENT_DELAY_FRAMES = 1

# Latent and token geometry
LC = 16
LH = 90
LW = 52
PLANE = LH * LW
CTX = 16
NA = 16
CA = 384
FRAME36 = 36 * PLANE

# Frame geometry
FH = 720
FW = 416
HWPX = FH * FW
FRAME_BYTES = HWPX * 3

# Time stretch (WSOLA), in samples at SR
SR_WSOLA_SEGMENT = 1312
SR_WSOLA_OVERLAP = 192
SR_WSOLA_SEARCH = 235

# Model signatures and bundle members
_SIGS = ("enc", "tok14", "step", "dec16", "dec8")
COMBINED_MEMBER = "combined_litert.tflite"
Q8GD_MEMBER = "combined_litert_q8gd.tflite"
Q8GD_HEADER_KEY = "litert_q8gd"
Q8GD_ENV = "MIROVEX2_Q8GD"
INT8_DOT_FLAGS = ("avx512_vnni", "avx_vnni")
Q8GD_LOG = "[q8gd]"
