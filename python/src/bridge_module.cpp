/*
 * Defines the `ravo_voice_bridge` extension module by multi-phase initialisation. The init
 * function hands Python only the definition, and the exec slot creates the BridgePanic exception
 * type on first use and adds it to the module.
 */
#include "bridge_module.hpp"

#include "kit/kit.hpp"

namespace ravo_voice::bridge {

PyObject* bridge_panic_type() {
  static kit::OnceCell<PyObject*> cell;
  // If creation fails, the lambda yields no value, and Python's exception from
  // PyErr_NewExceptionWithDoc stays set for the caller.
  PyObject* const* type = cell.get([]() -> std::optional<PyObject*> {
    PyObject* made = PyErr_NewExceptionWithDoc("ravo_voice_bridge.BridgePanic",
                                               "The work behind an awaitable of ravo_voice failed unexpectedly.",
                                               PyExc_Exception, nullptr);
    if (made == nullptr) return std::nullopt;
    return made;
  });
  // Null here means the type could not be made, with the error still pending.
  return type ? *type : nullptr;
}

namespace {

int bridge_exec(PyObject* module) {
  return kit::guarded(-1, [&] {
    kit::require_main_interpreter("ravo_voice_bridge");
    PyObject* panic = bridge_panic_type();
    // The pending exception is rethrown as a C++ error, which kit::guarded turns into the -1 that
    // marks the exec slot as failed.
    if (panic == nullptr) throw kit::PyErr::fetch();
    // PyModule_AddObjectRef takes its own reference, so the one held by the cell stays with it.
    kit::check(PyModule_AddObjectRef(module, "BridgePanic", panic));
    return 0;
  });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&bridge_exec)},
    {0, nullptr},
};

PyModuleDef kDefinition = {
    PyModuleDef_HEAD_INIT, "ravo_voice_bridge", "Support module of the asyncio bridge of ravo_voice.", 0, nullptr,
    kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace ravo_voice::bridge

PyMODINIT_FUNC PyInit_ravo_voice_bridge() { return PyModuleDef_Init(&ravo_voice::bridge::kDefinition); }
