// tool_platform.h - the few services of the kelpo tool that differ between Linux and
// Windows: loading a shared library, where the program lives, whether standard error
// is a terminal, and Ctrl-C. Everything else in the tool is portable C++17.
#pragma once

#include <string>

namespace kelpo {

// File names of the two library builds on this platform.
const char *RealLibraryFileName();
const char *SimLibraryFileName();

// Loads a shared library by path (or by bare name through the loader's search path).
// Returns its handle, or null with the loader's reason in error.
void *LoadSharedLibrary(const std::string &path, std::string &error);

// Address of an exported symbol, or null.
void *FindSymbol(void *library, const char *name);

// Directory holding the running program, without a trailing separator; empty if unknown.
std::string ProgramDirectory();

// Joins a directory and a relative path with this platform's separator.
std::string JoinPath(const std::string &directory, const std::string &name);

bool StandardErrorIsTerminal();

// After this, the first Ctrl-C (or termination request) only sets the flag that
// Interrupted() reports; a second one ends the program the usual way.
void CatchInterrupt();
bool Interrupted();
// The signal number to report in the exit status (128 + it) after an interrupt.
int InterruptSignal();

}  // namespace kelpo
