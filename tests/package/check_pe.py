#!/usr/bin/python3
"""Checks a Windows module as a user receives it, read with the cross toolchain's objdump.

check_pe.py OBJDUMP VERSION MODULE [DEF [TABLE]]
  - MODULE carries a version resource whose fixed part and strings give VERSION as the
    file and product version, the product name, a description and MODULE's own file name,
    and whose file type matches the module (DLL or program);
  - with DEF, MODULE exports exactly the names of DEF, each at DEF's ordinal;
  - with TABLE (a C header of {"KELPO_Name", ordinal} pairs), every function of the
    table is among them at the table's ordinal.
"""
import os
import re
import struct
import subprocess
import sys

VFT_APP, VFT_DLL = 1, 2


def objdump(tool, *args):
    return subprocess.run([tool, *args], check=True, capture_output=True, text=True).stdout


def exports(dump):
    """{name: ordinal} from the export tables of objdump -p."""
    base = re.search(r"Ordinal Base (\d+)", dump)
    table = re.search(r"\[Ordinal/Name Pointer\] Table\n((?:\s+\[\s*\d+\] \S+\n)*)", dump)
    if not base or not table:
        return {}
    return {name: int(index) + int(base.group(1))
            for index, name in re.findall(r"\[\s*(\d+)\] (\S+)", table.group(1))}


def def_exports(path):
    """{name: ordinal} of the EXPORTS of a module-definition file."""
    found = {}
    with open(path) as lines:
        for line in lines:
            match = re.match(r"\s*(\w+)\s+@(\d+)", line.split(";")[0])
            if match:
                found[match.group(1)] = int(match.group(2))
    return found


def table_exports(path):
    """{name: ordinal} of the {"KELPO_Name", ordinal} pairs of a C header."""
    with open(path) as header:
        return {name: int(ordinal) for name, ordinal in re.findall(r'\{"(KELPO_\w+)", (\d+)\}', header.read())}


def section_bytes(dump):
    """The bytes of the one section in an objdump -s dump."""
    data = bytearray()
    for line in dump.splitlines():
        match = re.match(r"^ [0-9a-f]+ ((?:[0-9a-f]{2,8} ?){1,4})", line)
        if match:
            data += bytes.fromhex(match.group(1).replace(" ", ""))
    return bytes(data)


def version_node(data, offset):
    """One node of a VS_VERSIONINFO tree: (key, value bytes, value type, children)."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    key_end = offset + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[offset + 6:key_end].decode("utf-16-le")
    position = (key_end + 2 + 3) & ~3
    size = value_length * 2 if value_type == 1 else value_length
    value = data[position:position + size]
    position = (position + size + 3) & ~3
    children = []
    while position < end:
        child = version_node(data, position)
        children.append(child)
        position = (position + struct.unpack_from("<H", data, position)[0] + 3) & ~3
    return key, value, value_type, children


def version_resource(data):
    """(fixed file info fields, {string name: text}) of the version resource in .rsrc bytes."""
    start = data.find("VS_VERSION_INFO".encode("utf-16-le"))
    if start < 6:
        return None, {}
    key, value, _, children = version_node(data, start - 6)
    fixed = struct.unpack_from("<13I", value) if len(value) >= 52 else None
    strings = {}
    for child_key, _, _, tables in children:
        if child_key == "StringFileInfo":
            for _, _, _, entries in tables:
                for name, text, _, _ in entries:
                    strings[name] = text.decode("utf-16-le").rstrip("\0")
    return fixed, strings


def main():
    tool, version, module = sys.argv[1:4]
    definition = sys.argv[4] if len(sys.argv) > 4 else None
    table = sys.argv[5] if len(sys.argv) > 5 else None
    problems = []
    dump = objdump(tool, "-p", module)
    # The type table's entries are the least indented of the resource directory listing.
    if not re.search(r"Resource Directory section:\n.*Type Table:.*\n(?:\w+   Entry: .*\n)*?"
                     r"\w+   Entry: ID: 0x0*10,", dump):
        problems.append("no version resource (type 16) in the resource directory")

    fixed, strings = None, {}
    if "Resource Directory section:" in dump:
        fixed, strings = version_resource(section_bytes(objdump(tool, "-s", "-j", ".rsrc", module)))
    major, minor, patch = (int(part) for part in version.split("."))
    packed = ((major << 16) | minor, patch << 16)
    file_type = VFT_APP if module.lower().endswith(".exe") else VFT_DLL
    if fixed is None or fixed[0] != 0xFEEF04BD:
        problems.append("the version resource has no fixed file information")
    else:
        if fixed[2:4] != packed or fixed[4:6] != packed:
            problems.append(f"fixed file/product version {fixed[2:6]}, expected {packed} twice")
        if fixed[9] != file_type:
            problems.append(f"file type {fixed[9]}, expected {file_type}")
    expected = {"FileVersion": version, "ProductVersion": version, "ProductName": "QUORIX KELPO",
                "OriginalFilename": os.path.basename(module)}
    for name, text in expected.items():
        if strings.get(name, "").lower() != text.lower():
            problems.append(f"{name} is {strings.get(name)!r}, expected {text!r}")
    if not strings.get("FileDescription"):
        problems.append("no FileDescription")

    if definition:
        have, want = exports(dump), def_exports(definition)
        if not want:
            problems.append(f"{definition} lists no exports")
        for name in sorted(set(have) | set(want)):
            if have.get(name) != want.get(name):
                problems.append(f"export {name}: ordinal {have.get(name)} in the module, "
                                f"{want.get(name)} in {os.path.basename(definition)}")
    if table:
        fixed_exports = table_exports(table)
        if not fixed_exports:
            problems.append(f"{table} lists no exports")
        for name, ordinal in sorted(fixed_exports.items()):
            if have.get(name) != ordinal:
                problems.append(f"{name}: ordinal {have.get(name)}, always {ordinal}")
    if problems:
        print(f"{module}:\n  " + "\n  ".join(problems))
        return 1
    summary = f"version {strings['FileVersion']}, \"{strings['FileDescription']}\""
    if definition:
        summary += f", {len(want)} exports at their ordinals"
    if table:
        summary += f", the {len(fixed_exports)} fixed ones among them"
    print(f"{os.path.basename(module)}: {summary}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
