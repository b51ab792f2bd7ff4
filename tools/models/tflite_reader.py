"""A small, dependency-free reader of the TFLite flatbuffer fields the model checks need.

Pure Python (struct only) so that the test suite can inspect the committed models
without TensorFlow or the flatbuffers package. Raises ValueError on a malformed file.
"""

import struct

OPERATORS = {
    0: "ADD", 1: "AVERAGE_POOL_2D", 2: "CONCATENATION", 3: "CONV_2D", 6: "DEQUANTIZE",
    9: "FULLY_CONNECTED", 14: "LOGISTIC", 17: "MAX_POOL_2D", 18: "MUL", 22: "RESHAPE",
    28: "TANH", 40: "MEAN",
}
TENSOR_TYPES = {0: "FLOAT32", 1: "FLOAT16", 2: "INT32"}
ELEMENT_SIZE = {"FLOAT32": 4, "FLOAT16": 2, "INT32": 4}


class _Table:
    def __init__(self, buf, pos):
        self.buf = buf
        self.pos = pos
        vtable = pos - self._i32(pos)
        self.vt_size = self._u16(vtable)
        self.vtable = vtable
        if vtable < 0 or self.vt_size < 4 or vtable + self.vt_size > len(buf):
            raise ValueError(f"bad vtable for table at {pos}")

    def _check(self, pos, size):
        if pos < 0 or pos + size > len(self.buf):
            raise ValueError(f"read of {size} bytes at {pos} outside the file")

    def _u16(self, pos):
        self._check(pos, 2)
        return struct.unpack_from("<H", self.buf, pos)[0]

    def _i32(self, pos):
        self._check(pos, 4)
        return struct.unpack_from("<i", self.buf, pos)[0]

    def _field(self, slot):
        entry = 4 + 2 * slot
        if entry >= self.vt_size:
            return None
        offset = self._u16(self.vtable + entry)
        return None if offset == 0 else self.pos + offset

    def scalar(self, slot, fmt, default=0):
        pos = self._field(slot)
        if pos is None:
            return default
        self._check(pos, struct.calcsize(fmt))
        return struct.unpack_from("<" + fmt, self.buf, pos)[0]

    def _target(self, slot):
        pos = self._field(slot)
        if pos is None:
            return None
        self._check(pos, 4)
        return pos + struct.unpack_from("<I", self.buf, pos)[0]

    def _vector(self, slot):
        pos = self._target(slot)
        if pos is None:
            return None, 0
        self._check(pos, 4)
        return pos + 4, struct.unpack_from("<I", self.buf, pos)[0]

    def table(self, slot):
        pos = self._target(slot)
        return None if pos is None else _Table(self.buf, pos)

    def tables(self, slot):
        start, count = self._vector(slot)
        if start is None:
            return []
        self._check(start, 4 * count)
        return [_Table(self.buf, start + 4 * i + struct.unpack_from("<I", self.buf, start + 4 * i)[0])
                for i in range(count)]

    def scalars(self, slot, fmt):
        start, count = self._vector(slot)
        if start is None:
            return []
        size = struct.calcsize(fmt)
        self._check(start, size * count)
        return list(struct.unpack_from(f"<{count}{fmt}", self.buf, start))

    def bytes(self, slot):
        start, count = self._vector(slot)
        if start is None:
            return b""
        self._check(start, count)
        return bytes(self.buf[start:start + count])

    def string(self, slot):
        return self.bytes(slot).decode("utf-8")


def read(data):
    """Parses a .tflite image into plain dicts and lists (subgraph 0 only)."""
    if len(data) < 8:
        raise ValueError("file too short")
    model = _Table(data, struct.unpack_from("<I", data, 0)[0])
    buffers = [b.bytes(0) for b in model.tables(4)]
    codes = [max(c.scalar(0, "b"), c.scalar(3, "i")) for c in model.tables(1)]
    subgraph = model.tables(2)[0]
    tensors = []
    for t in subgraph.tables(0):
        type_code = t.scalar(1, "b")
        tensors.append({
            "name": t.string(3),
            "shape": t.scalars(0, "i"),
            "shape_signature": t.scalars(7, "i"),
            "type": TENSOR_TYPES.get(type_code, f"type {type_code}"),
            "data": buffers[t.scalar(2, "I")],
        })
    operators = []
    for op in subgraph.tables(3):
        code = codes[op.scalar(0, "I")]
        operators.append({"op": OPERATORS.get(code, f"builtin {code}"),
                          "inputs": op.scalars(1, "i"), "outputs": op.scalars(2, "i")})
    signatures = []
    for sig in model.tables(7):
        maps = lambda slot: {m.string(0): m.scalar(1, "I") for m in sig.tables(slot)}
        signatures.append({"key": sig.string(2), "inputs": maps(0), "outputs": maps(1)})
    return {
        "identifier": bytes(data[4:8]).decode("latin-1"),
        "version": model.scalar(0, "I"),
        "description": model.string(3),
        "subgraph_count": len(model.tables(2)),
        "subgraph_name": subgraph.string(4),
        "tensors": tensors,
        "inputs": subgraph.scalars(1, "i"),
        "outputs": subgraph.scalars(2, "i"),
        "operators": operators,
        "signatures": signatures,
        "metadata": {m.string(0): buffers[m.scalar(1, "I")] for m in model.tables(6)},
    }


def weight_count(model):
    """Elements of the float constants (the trained parameters; INT32 shape/axis constants excluded)."""
    return sum(len(t["data"]) // ELEMENT_SIZE[t["type"]]
               for t in model["tensors"] if t["data"] and t["type"] in ("FLOAT32", "FLOAT16"))
