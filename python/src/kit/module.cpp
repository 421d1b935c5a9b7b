/*
 * Refuses an import from any interpreter other than the main one by throwing a deferred
 * ImportError naming the module.
 */
#include "kit/module.hpp"

#include <string>

#include "kit/py_err.hpp"

namespace ravo_voice::kit {

void require_main_interpreter(const char* module) {
  if (PyInterpreterState_Get() == PyInterpreterState_Main()) return;
  throw PyErr::deferred([] { return PyExc_ImportError; },
                        std::string(module) + " can be imported only in the main interpreter, not in a subinterpreter");
}

}  // namespace ravo_voice::kit
