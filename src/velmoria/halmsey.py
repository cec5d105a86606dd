"""Engine ids shared by the package's modules."""

ENGINE_SOLVANE1 = "solvane1"
ENGINE_SOLVANE2_LIGHT = "solvane2-light"
ENGINE_SOLVANE2_GOLDEN = "solvane2-golden"
ENGINE_SOLVANE2_UNIFIED = "solvane2-unified"
ENGINE_MIROVEX2 = "mirovex2"

ENGINE_IDS = frozenset(
    {
        ENGINE_SOLVANE1,
        ENGINE_SOLVANE2_LIGHT,
        ENGINE_SOLVANE2_GOLDEN,
        ENGINE_SOLVANE2_UNIFIED,
        ENGINE_MIROVEX2,
    }
)

# Engines of the second generation: they keep one runtime per session and drain a long tail of
# look-ahead frames at the end of speech.
V2_ENGINE_IDS = frozenset(
    {ENGINE_SOLVANE2_LIGHT, ENGINE_SOLVANE2_GOLDEN, ENGINE_SOLVANE2_UNIFIED, ENGINE_MIROVEX2}
)
