#!/usr/bin/python3
"""python_dist_info.py PYPROJECT OUTDIR VERSION - writes the .dist-info directory of the Python
package that PYPROJECT describes into OUTDIR and prints its name. Installed beside the
package's files it makes the package known to importlib.metadata as pip would: its name
and version, what it needs, and the entry points it registers (python-can's interfaces)."""
import os
import sys
import tomllib


def main():
    pyproject, outdir, version = sys.argv[1:4]
    with open(pyproject, "rb") as source:
        project = tomllib.load(source)["project"]
    name = project["name"]
    info = os.path.join(outdir, f"{name.replace('-', '_')}-{version}.dist-info")
    os.makedirs(info, exist_ok=True)

    metadata = ["Metadata-Version: 2.1", f"Name: {name}", f"Version: {version}"]
    if "description" in project:
        metadata.append(f"Summary: {project['description']}")
    if "requires-python" in project:
        metadata.append(f"Requires-Python: {project['requires-python']}")
    metadata += [f"Requires-Dist: {requirement}" for requirement in project.get("dependencies", [])]
    metadata += [f"Classifier: {classifier}" for classifier in project.get("classifiers", [])]
    with open(os.path.join(info, "METADATA"), "w") as out:
        out.write("\n".join(metadata) + "\n")

    groups = project.get("entry-points", {})
    with open(os.path.join(info, "entry_points.txt"), "w") as out:
        for group, entries in groups.items():
            out.write(f"[{group}]\n" + "".join(f"{key} = {value}\n" for key, value in entries.items()) + "\n")
    with open(os.path.join(info, "INSTALLER"), "w") as out:
        out.write("cmake\n")
    print(os.path.basename(info))


if __name__ == "__main__":
    main()
