"""The s2u (solvane2-unified) engine."""
