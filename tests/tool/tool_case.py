"""The assertions the kelpo tool's test suites share (test_tool*.py, test_bridge.py, test_serve.py)."""
import unittest


class ToolCase(unittest.TestCase):
    def assertSucceeds(self, result):
        self.assertEqual(result.returncode, 0, f"stdout:\n{result.stdout}\nstderr:\n{result.stderr}")

    def assertFailsWith(self, result, status, text):
        """Exit status status and one line on standard error, "kelpo: ..." holding text."""
        self.assertEqual(result.returncode, status, result.stderr)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, f"one line expected:\n{result.stderr}")
        self.assertTrue(lines[0].startswith("kelpo: "), lines[0])
        self.assertIn(text, lines[0])
