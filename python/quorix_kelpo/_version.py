"""The package's version: written by CMake from the project's version (CMakeLists.txt)."""
__version__ = "1.1.0"
