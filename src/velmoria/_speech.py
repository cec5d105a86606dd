"""Speech as callers hand it over: chunks of 16-bit little-endian PCM bytes of any length."""

__all__ = ["whole_samples"]


def whole_samples(chunks):
    """Each chunk's bytes as a memoryview of whole 16-bit samples, in order.

    A chunk may end half-way through a sample: that odd byte waits for the next chunk, and an odd
    byte still waiting when the chunks run out is dropped.  Yields one view per chunk (possibly
    empty), so a caller can check its own state between chunks.
    """
    carry = b""
    for chunk in chunks:
        data = memoryview(chunk).cast("B")
        if carry and len(data):
            data = memoryview(carry + data)
            carry = b""
        if len(data) % 2:
            carry = bytes(data[-1:])
            data = data[:-1]
        yield data
