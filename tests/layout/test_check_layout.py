#!/usr/bin/env python3
"""Tests of scripts/check-layout on a small tree: clean, it passes; with one fault of each
kind it fails and names the file and line of that fault."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layout")

HACKING = """# A small tree

| Folder | What it holds | May include |
|---|---|---|
| `upper/` | the upper layer | `lower/`, `include/` |
| `lower/` | the lower layer | `include/` |
| `tests/` | tests | anything |

| folder | holds | may include |
|---|---|---|
| `tools/cmds/` | commands | `core/` |
| `tools/core/` | what they share | |

Platform folders: `lower/os/`, `tests/`.
"""

CLEAN = {
    "docs/HACKING.md": HACKING,
    ".clang-format": "BasedOnStyle: Google\nColumnLimit: 120\nIndentWidth: 4\n",
    "include/api.h": "#pragma once\nint Api();\n",
    "upper/upper.cpp": '#include "include/api.h"\n#include "lower/lower.h"\n\nint Upper() { return Lower(); }\n',
    "lower/lower.h": '#pragma once\n#include "api.h"\n\nint Lower();\n',
    "lower/os/os_win32.cpp": "#if defined(_WIN32)\nint x;\n#endif\n",
    "tests/any_test.cpp": '#include "upper/upper.h"\n#if defined(__linux__)\nint y;\n#endif\n',
    "upper/upper.h": "#pragma once\nint Upper();\n",
    "tools/cmds/cmd.cpp": '#include "core/shared.h"\n',
    "tools/core/shared.h": "#pragma once\n",
}

# One fault of each kind: (file, its text, what the report must say about it).
FAULTS = [
    ("lower/lower.cpp", '#include "upper/upper.h"\n', "lower/lower.cpp:1: includes upper/upper.h"),
    ("tools/core/back.cpp", '#include "cmds/cmd.h"\n', "tools/core/back.cpp:1: includes tools/cmds/cmd.h"),
    ("upper/long.py", "x = 1\n" * 501, "upper/long.py:501: 501 lines, over 500"),
    ("upper/platform.cpp", "int a;\n#ifdef __linux__\nint b;\n#endif\n",
     "upper/platform.cpp:2: a platform macro outside the platform folders"),
    ("upper/drift.cpp", "int  Drift( ){return 1;}\n", "upper/drift.cpp:1: not formatted"),
]


class CheckLayout(unittest.TestCase):
    def make_tree(self, extra=None):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        files = dict(CLEAN)
        if extra:
            files[extra[0]] = extra[1]
        if extra and extra[0] == "tools/core/back.cpp":
            files["tools/cmds/cmd.h"] = "#pragma once\n"
        for name, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        subprocess.run(["git", "init", "-q", root], check=True)
        subprocess.run(["git", "-C", root, "add", "-A"], check=True)
        return root

    def run_check(self, root, *options):
        return subprocess.run([sys.executable, SCRIPT, "--root", root, *options], capture_output=True, text=True)

    def test_a_clean_tree_passes(self):
        result = self.run_check(self.make_tree())
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout, "")

    def test_each_kind_of_fault_fails_and_is_located(self):
        for name, text, said in FAULTS:
            with self.subTest(name):
                result = self.run_check(self.make_tree((name, text)))
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(said, result.stdout)
                self.assertEqual(len(result.stdout.splitlines()), 1, result.stdout)

    def test_changed_limits_the_formatting_check_to_changed_files(self):
        root = self.make_tree(FAULTS[-1][:2])
        subprocess.run(["git", "-C", root, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "tree"],
                       check=True)
        self.assertEqual(self.run_check(root, "--changed", "HEAD").returncode, 0)
        with open(os.path.join(root, "upper", "upper.cpp"), "a") as f:
            f.write("int  More( ){return 2;}\n")
        result = self.run_check(root, "--changed", "HEAD")
        self.assertEqual(result.returncode, 1)
        self.assertIn("upper/upper.cpp", result.stdout)
        self.assertNotIn("drift.cpp", result.stdout)


if __name__ == "__main__":
    unittest.main()
