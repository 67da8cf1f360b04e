#!/usr/bin/env python3
"""Calibrates the weighing pan from reference weights, then reads a PLC
device's supply voltage, state and weight and prints the weight in grams.

    weigh.py [ADDRESS [PORT]]      (default 127.0.0.1 1502, the simulator's)

Needs the fieldlink package (pip install ./python) and the library where the
package finds it (docs/hosting.md).
"""
import sys

import fieldlink


def main(argv):
    address = argv[1] if len(argv) > 1 else "127.0.0.1"
    port = int(argv[2]) if len(argv) > 2 else 1502

    # Raw weight words read with reference weights (grams) on the pan.
    points = [(1002, 0), (9161, 200), (17643, 400), (26441, 600), (35556, 800), (44999, 1000)]
    coefficients = fieldlink.linearize(points, 2)

    try:
        with fieldlink.PlcDevice(address, port) as plc:
            vcc = plc.read_vcc()
            state = plc.read_state()
            weight = plc.read_weight()
    except fieldlink.DeviceError as error:
        sys.exit("weigh: %s" % error)
    print("supply voltage word %d" % vcc)
    print("state %d, value %d" % state)
    print("weight word %d = %.3f g" % (weight, fieldlink.calc_value(weight, coefficients)))


if __name__ == "__main__":
    main(sys.argv)
