#!/usr/bin/env python3
"""Writes mp3dec_consts.h: filterbank constants the decoder's unrolled loops use as literals."""
import math
import os
import re
import sys


def literal(v):
    text = "%.9g" % v
    return text + ("f" if ("." in text or "e" in text) else ".0f")


def row(values):
    return "{" + ", ".join(literal(v) for v in values) + "}"


out = ["/* Made by make_consts.py; do not edit. */", ""]
out.append("/* cos((2m + 1) q pi / 18) for m < 4, q < 9: the 9-point cosine sums of the long IMDCT. */")
out.append("static const float dct9Cos[4][9] = {")
out += ["    " + row([math.cos((2 * m + 1) * q * math.pi / 18) for q in range(9)]) + "," for m in range(4)]
out.append("};")
out.append("/* 1 / (2 cos((2m + 1) pi / 36)): scales the odd half of the long IMDCT. */")
out.append("static const float dct9Odd[9] = " + row([0.5 / math.cos((2 * m + 1) * math.pi / 36) for m in range(9)]) + ";")
coef = []
n = 32
while n >= 2:
    coef += [0.5 / math.cos((2 * i + 1) * math.pi / (2 * n)) for i in range(n // 2)]
    n //= 2
out.append("/* 1 / (2 cos((2i + 1) pi / 2n)) for n = 32, 16, 8, 4, 2 at 0, 16, 24, 28, 30: the synthesis DCT. */")
out.append("static const float dctCoefK[62] = " + row(coef) + ";")
here = os.path.dirname(os.path.abspath(__file__))
tables = open(os.path.join(here, "mp3dec_tables.h")).read()
window = [int(v) for v in re.search(r"synthWindow\[257\] = \{([^}]*)\}", tables).group(1).replace("\n", " ").split(",") if v.strip()]
assert len(window) == 257
d = [w / 65536.0 for w in window] + [0.0] * 255
for i in range(257, 512):
    d[i] = (1.0 if i % 64 == 0 else -1.0) * d[512 - i]
out.append("/* The synthesis window: synthWindow / 65536 and its mirror with the signs of the odd blocks. */")
out.append("static const float synthD[512] __attribute__((aligned(16))) = {")
out += ["    " + row(d[i:i + 8])[1:-1] + "," for i in range(0, 512, 8)]
out.append("};")
sys.stdout.write("\n".join(out) + "\n")
