#pragma once
// The asyncio bridge's own module, `ravo_voice_bridge`, exported from the
// same library file as ravo_voice (PyInit_ravo_voice_bridge). It holds the
// bridge's panic exception `BridgePanic` (base Exception): the awaitables'
// work raises it when it fails in a way that is no error of ours to report.

#include <Python.h>

namespace ravo_voice::bridge {

// Process-wide, made at first use. Borrowed, or nullptr with an exception
// set.
PyObject* bridge_panic_type();

}  // namespace ravo_voice::bridge
