"""Drives instruments through pyvisa with the pyvisa-py backend; prints one JSON line per resource.

Usage: pyvisa_client.py RESOURCE...  (VXI-11 resources also get clear, status byte, lock, unlock)
"""
import hashlib
import json
import sys

import pyvisa
from pyvisa import constants


def exercise(rm, name):
    inst = rm.open_resource(name, open_timeout=5000)
    inst.timeout = 30000
    inst.read_termination = "\n"
    inst.write_termination = "\n"
    vxi11 = name.upper().endswith("::INSTR")
    out = {"resource": name, "idn": inst.query("*IDN?")}
    # Headerless replies and definite-length blocks, as the station's scripts set them.
    inst.write(":SYSTem:HEADer OFF;:WAVeform:STReaming OFF")
    # Binary data hold "\n" bytes: with the termination character on, every
    # VXI-11 read stops at each of them (correctly, and very slowly). A socket
    # has no END, so there the termination character must stay on.
    if vxi11:
        inst.set_visa_attribute(constants.VI_ATTR_TERMCHAR_EN, constants.VI_FALSE)
    block = inst.query_binary_values(
        ":WAV:DATA?", datatype="s", container=bytes, chunk_size=1 << 20
    )
    if vxi11:
        inst.set_visa_attribute(constants.VI_ATTR_TERMCHAR_EN, constants.VI_TRUE)
    out["block_length"] = len(block)
    out["block_sha256"] = hashlib.sha256(block).hexdigest()
    out["error"] = inst.query("SYSTem:ERRor?")
    if vxi11:
        inst.write("*IDN?")
        out["stb_waiting"] = inst.read_stb()
        inst.clear()
        out["stb_cleared"] = inst.read_stb()
        inst.lock_excl(timeout=2000)
        out["locked_idn"] = inst.query("*IDN?")
        inst.unlock()
    out["opc"] = inst.query("*OPC?")
    inst.close()
    return out


def main():
    rm = pyvisa.ResourceManager("@py")
    for name in sys.argv[1:]:
        print(json.dumps(exercise(rm, name)), flush=True)
    rm.close()


if __name__ == "__main__":
    main()
