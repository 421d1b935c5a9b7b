// Start-up of the extension module `ravo_voice` (multi-phase initialisation,
// no per-module state): one execution step adds RavoError, the classes in
// their fixed order and __version__, appending each name to __all__ first.
// Importing starts no thread, runtime, socket or file; everything else the
// module keeps is made at first use.

#include <Python.h>

#include "bridge_module.hpp"
#include "cipher.hpp"
#include "decoder.hpp"
#include "effect_config.hpp"
#include "encoder.hpp"
#include "error.hpp"
#include "kit/kit.hpp"
#include "pipeline.hpp"
#include "token.hpp"

namespace ravo_voice {
namespace {

// The classes in the order the module adds them. The complete order is
//   RavoConnectionPool, RavoRoom, RavoConnectionStats, RavoDatagram,
//   RavoDatagramStream, RavoRpcStream, RavoSocket, RavoSocketInfo,
//   RavoSocketMessage, RavoSocketStream, RavoSocketType, RavoEncoder,
//   RavoDecoder, RavoAudioEncoderConfig, RavoAudioDecoderConfig,
//   RavoPosition, RavoPipeline, RavoVadConfig, RavoVadSensitivity,
//   RavoApmConfig, RavoNoiseSuppressionLevel, RavoGainControllerVersion,
//   RavoViConfig, RavoEffectType, RavoTokenGenerator, RavoCipher,
//   RavoCryptoPeerStatus;
// a class joins the table at its place in it.
using ClassOf = const kit::Class& (*)();
constexpr ClassOf kClasses[] = {
    &kit::class_of<encoder::RavoEncoder>,
    &kit::class_of<decoder::RavoDecoder>,
    &kit::class_of<encoder::RavoAudioEncoderConfig>,
    &kit::class_of<decoder::RavoAudioDecoderConfig>,
    &kit::class_of<decoder::RavoPosition>,
    &kit::class_of<pipeline::RavoPipeline>,
    &kit::class_of<pipeline::RavoVadConfig>,
    &kit::class_of<pipeline::RavoVadSensitivity>,
    &kit::class_of<pipeline::RavoApmConfig>,
    &kit::class_of<pipeline::RavoNoiseSuppressionLevel>,
    &kit::class_of<pipeline::RavoGainControllerVersion>,
    &kit::class_of<pipeline::RavoEffectType>,
    &kit::class_of<token::RavoTokenGenerator>,
    &kit::class_of<cipher::RavoCipher>,
    &kit::class_of<cipher::RavoCryptoPeerStatus>,
};

constexpr const char* kVersion = "2.0.0";

constexpr const char* kModuleDoc = R"(RAVO Python module.

Provides Python bindings for RAVO voice chat SDK, including:
- Room connections and networking
- Audio encoding/decoding with Opus codec
- Audio processing pipeline (VAD, APM, VI, custom effects)
- Token generation for authentication

Example:
```python
import asyncio
import json

from ravo_voice import (
    RavoAudioDecoderConfig,
    RavoAudioEncoderConfig,
    RavoConnectionPool,
    RavoDecoder,
    RavoEncoder,
    RavoTokenGenerator,
)

async def main():
    # Server-side only: access keys never belong in client code
    generator = RavoTokenGenerator.generate()
    token = generator.sign(json.dumps({"rid": "test", "uid": "user1", "aud": "gateway"}))

    async with RavoConnectionPool() as pool:
        room = pool.join_room("gateway.example.com", token=token)
        own_peer_id, room_id, customer = await room.joined()

        encoder = RavoEncoder(RavoAudioEncoderConfig())
        decoders = {}
        async for event in room.rpcs():
            if "PeerJoined" in event:
                peer_id = event["PeerJoined"]["peer_id"]
                decoders[peer_id] = RavoDecoder(RavoAudioDecoderConfig())
            elif "PeerLeft" in event:
                decoders.pop(event["PeerLeft"]["peer_id"], None)

asyncio.run(main())
```)";

// Appends `name` to __all__ (made by the first addition), then sets the
// attribute.
void add(PyObject* module, const char* name, kit::Ref value) {
  PyObject* dict = PyModule_GetDict(module);
  PyObject* all = PyDict_GetItemString(dict, "__all__");
  if (all == nullptr) {
    kit::Ref list = kit::own(PyList_New(0));
    kit::check(PyDict_SetItemString(dict, "__all__", list.get()));
    all = list.get();
  }
  kit::Ref text = kit::own(PyUnicode_FromString(name));
  kit::check(PyList_Append(all, text.get()));
  kit::check(PyModule_AddObjectRef(module, name, value.get()));
}

void ravo_voice(PyObject* module) {
  PyObject* error_type = error::ravo_error_type();
  if (error_type == nullptr) throw kit::PyErr::fetch();
  add(module, "RavoError", kit::Ref::borrow(error_type));
  for (ClassOf class_of : kClasses) {
    const kit::Class& cls = class_of();
    add(module, cls.name(), kit::Ref::borrow(reinterpret_cast<PyObject*>(cls.type())));
  }
  add(module, "__version__", kit::own(PyUnicode_FromString(kVersion)));
}

int module_exec(PyObject* module) {
  return kit::guarded(-1, [&] {
    if (!PyModule_Check(module)) throw kit::PyErr::internal("module_exec was given no module object");
    kit::require_main_interpreter("ravo_voice");
    ravo_voice(module);
    return 0;
  });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef kDefinition = {
    PyModuleDef_HEAD_INIT, "ravo_voice", kModuleDoc, 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace ravo_voice

PyMODINIT_FUNC PyInit_ravo_voice() { return PyModuleDef_Init(&ravo_voice::kDefinition); }
