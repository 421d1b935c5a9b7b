#pragma once
// What every extension module of ours checks when it is imported.

#include <Python.h>

namespace ravo_voice::kit {

// Throws ImportError unless the calling interpreter is the main one. Type
// objects and other process-wide values are shared by every interpreter that
// imports a module, and threads of our own that take the interpreter lock
// always enter the main interpreter, so a subinterpreter would get results
// from the wrong one.
void require_main_interpreter(const char* module);

}  // namespace ravo_voice::kit
