// ravo_kit_probe: a test-only extension module that puts every piece of the
// binding kit behind a few small classes, so the tests can check the shared
// conventions (arguments, integer widths, enums, borrows, thread binding,
// the JSON mapping) before the module's own classes use them all.

#include <chrono>
#include <stdexcept>
#include <thread>

#include "kit/kit.hpp"

namespace ravo_voice::kit_probe {

enum class Shade : std::int8_t { Dark = -1, Plain = 0, Bright = 1 };

const kit::Class& python_class(kit::tag<Shade>) {
  static constexpr kit::EnumMember members[] = {{"Dark", -1}, {"Plain", 0}, {"Bright", 1}};
  static const kit::Class cls = kit::enum_class("ProbeShade", "Shades of the probe.", members);
  return cls;
}

class Probe {
 public:
  static Probe create(std::uint32_t size, kit::Defaulted<Shade> shade, std::optional<std::string> label) {
    return Probe(size, shade.value_or(Shade::Plain), std::move(label));
  }

  // Each takes one kind of argument and hands back what it received.
  static std::uint8_t u8(std::uint8_t v) { return v; }
  static std::int32_t i32(std::int32_t v) { return v; }
  static std::uint32_t u32(std::uint32_t v) { return v; }
  static std::uint64_t u64(std::uint64_t v) { return v; }
  static std::size_t usize(std::size_t v) { return v; }
  static float f32(float v) { return v; }
  static bool flag(bool v) { return v; }
  static std::string text(std::string_view v) { return std::string(v); }
  static kit::Ref data(std::span<const std::uint8_t> v) { return kit::to_python(v); }
  static std::vector<float> samples(std::vector<float> v) { return v; }
  static nlohmann::json json(nlohmann::json v) { return v; }
  static std::string json_text(nlohmann::json v) {
    auto text = kit::write_json(v);
    if (!text) throw kit::PyErr::value_error(text.error().description);
    return std::move(*text);
  }
  static nlohmann::json parse_json(std::string_view text) { return nlohmann::json::parse(text); }
  static Shade shade_of(std::int8_t value) { return static_cast<Shade>(value); }
  static std::uint32_t size_of(const Probe* probe) { return probe ? probe->size_ : 0; }
  static void broken() { throw std::logic_error("probe invariant broken"); }
  // Waits without the interpreter lock.
  static void wait_released(double seconds) {
    kit::GilReleased released;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  // Calls `callback` on a thread of our own, the way results are handed to
  // Python from outside: take the lock, call, release.
  static void call_on_thread(kit::Ref callback) {
    std::thread([callback = std::move(callback)]() mutable {
      kit::Gil gil;
      kit::Ref held = std::move(callback);  // dropped under the lock
      if (!kit::Ref::steal(PyObject_CallNoArgs(held.get()))) PyErr_WriteUnraisable(held.get());
    }).detach();
  }

  Shade shade() const { return shade_; }
  void set_shade(Shade shade) { shade_ = shade; }
  std::uint32_t size() const { return size_; }
  void set_size(std::uint32_t size) { size_ = size; }
  std::optional<std::string> label() const { return label_; }
  std::uint64_t add(std::uint32_t a, kit::Defaulted<std::uint32_t> b, std::optional<std::uint32_t> c) const {
    return std::uint64_t(a) + b.value_or(1) + c.value_or(0);
  }
  // Copies another probe's size into this one: a second object as argument.
  void take_size(const Probe& other) { size_ = other.size_; }
  void take_size_plus(const Probe& other, std::uint32_t extra) { size_ = other.size_ + extra; }

  // Run `callback` while this object is in use, exclusively or shared, so a
  // re-entrant call hits the borrow flag. Both break the kit's rule that a
  // method body runs no Python code, on purpose: the flag is what catches
  // a body that does.
  void while_exclusive(kit::Object callback) { call(callback); }
  void while_shared(kit::Object callback) const { call(callback); }

  std::string repr() const { return "Probe(size=" + std::to_string(size_) + ")"; }
  kit::Ref same(kit::Self self) const { return kit::Ref::borrow(self.object); }
  kit::Ref iter() const { return kit::own(PyObject_GetIter(kit::tuple(size_, shade_, label_).get())); }

 private:
  Probe(std::uint32_t size, Shade shade, std::optional<std::string> label)
      : size_(size), shade_(shade), label_(std::move(label)) {}
  static void call(kit::Object callback) { kit::own(PyObject_CallNoArgs(callback.ptr)); }

  std::uint32_t size_;
  Shade shade_;
  std::optional<std::string> label_;
};

const kit::Class& python_class(kit::tag<Probe>) {
  static const kit::Class cls =
      kit::ClassBuilder<Probe>("Probe", "Probe(size, shade=ProbeShade.Plain, label=None)\n--\n\nA kit probe.")
          .constructor<&Probe::create, "size", "shade", "label">()
          .static_method<"u8", &Probe::u8, "v">("u8(v)")
          .static_method<"i32", &Probe::i32, "v">("i32(v)")
          .static_method<"u32", &Probe::u32, "v">("u32(v)")
          .static_method<"u64", &Probe::u64, "v">("u64(v)")
          .static_method<"usize", &Probe::usize, "v">("usize(v)")
          .static_method<"f32", &Probe::f32, "v">("f32(v)")
          .static_method<"flag", &Probe::flag, "v">("flag(v)")
          .static_method<"text", &Probe::text, "v">("text(v)")
          .static_method<"data", &Probe::data, "v">("data(v)")
          .static_method<"samples", &Probe::samples, "v">("samples(v)")
          .static_method<"json", &Probe::json, "v">("json(v)")
          .static_method<"json_text", &Probe::json_text, "v">("json_text(v)")
          .static_method<"parse_json", &Probe::parse_json, "text">("parse_json(text)")
          .static_method<"shade_of", &Probe::shade_of, "value">("shade_of(value)")
          .static_method<"size_of", &Probe::size_of, "probe">("size_of(probe=None)")
          .static_method<"broken", &Probe::broken>("broken()")
          .static_method<"wait_released", &Probe::wait_released, "seconds">("wait_released(seconds)")
          .static_method<"call_on_thread", &Probe::call_on_thread, "callback">("call_on_thread(callback)")
          .method<"add", &Probe::add, "a", "b", "c">("add($self, a, b=1, c=None)\n--\n\nAdds.")
          .method<"take_size", &Probe::take_size, "other">("take_size($self, other)")
          .method<"take_size_plus", &Probe::take_size_plus, "other", "extra">("take_size_plus($self, other, extra)")
          .method<"while_exclusive", &Probe::while_exclusive, "callback">("while_exclusive($self, callback)")
          .method<"while_shared", &Probe::while_shared, "callback">("while_shared($self, callback)")
          .property<"size", &Probe::size, &Probe::set_size>("The size.")
          .property<"shade", &Probe::shade, &Probe::set_shade>("The shade.")
          .property<"label", &Probe::label>("The label.")
          .method<"same", &Probe::same>("same($self)")
          .repr<&Probe::repr>()
          .unary<Py_tp_iter, &Probe::iter>()
          .build();
  return cls;
}

// Bound to the thread that made it.
class Bound {
 public:
  static Bound create() { return Bound(); }
  int ping() const { return 1; }
  std::uint32_t echo(std::uint32_t v) const { return v; }
};

const kit::Class& python_class(kit::tag<Bound>) {
  static const kit::Class cls = kit::ClassBuilder<Bound>("Bound", "Bound()\n--\n\nA thread-bound probe.")
                                    .constructor<&Bound::create>()
                                    .method<"ping", &Bound::ping>("ping($self)")
                                    .method<"echo", &Bound::echo, "v">("echo($self, v)")
                                    .thread_bound("ravo_voice::kit_probe::Bound")
                                    .build();
  return cls;
}

namespace {

int probe_exec(PyObject* module) {
  return kit::guarded(-1, [&] {
    kit::require_main_interpreter("ravo_kit_probe");
    for (const kit::Class* cls : {&kit::class_of<Probe>(), &kit::class_of<Bound>(), &kit::class_of<Shade>()}) {
      kit::check(PyModule_AddObjectRef(module, cls->name(), reinterpret_cast<PyObject*>(cls->type())));
    }
    kit::check(PyModule_AddObjectRef(module, "InternalFailure", kit::internal_failure_type()));
    return 0;
  });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&probe_exec)},
    {0, nullptr},
};

PyModuleDef kDefinition = {
    PyModuleDef_HEAD_INIT, "ravo_kit_probe", "Test probe of the binding kit.", 0, nullptr, kSlots,
    nullptr,               nullptr,          nullptr,
};

}  // namespace
}  // namespace ravo_voice::kit_probe

PyMODINIT_FUNC PyInit_ravo_kit_probe() { return PyModuleDef_Init(&ravo_voice::kit_probe::kDefinition); }
