"""What the weigh examples (C, C#, Python) print against a fresh simulator:
the supply voltage word, the idle state and the empty pan's weight, in
grams through the examples' calibration."""
import re

import fieldlink

# The calibration points that every example carries.
POINTS = [(1002, 0), (9161, 200), (17643, 400), (26441, 600), (35556, 800), (44999, 1000)]
EMPTY_PAN = 1000


def check_output(text):
    lines = text.replace("\r\n", "\n").splitlines()
    assert len(lines) == 3, text
    vcc = re.fullmatch(r"supply voltage word (\d+)", lines[0])
    assert vcc and int(vcc[1]) in range(1197, 1204), lines[0]
    grams = fieldlink.calc_value(EMPTY_PAN, fieldlink.linearize(POINTS, 2))
    assert lines[1:] == ["state 2, value 0", "weight word %d = %.3f g" % (EMPTY_PAN, grams)]
