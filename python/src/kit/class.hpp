#pragma once
// Bound classes: a C++ type T published to Python as a class whose methods,
// properties and constructor are listed in one table, built with
// `ClassBuilder<T>`. A class file then reads
//
//   const kit::Class& python_class(kit::tag<RavoThing>) {
//     static const kit::Class cls =
//         kit::ClassBuilder<RavoThing>("RavoThing", thing_doc)
//             .constructor<&RavoThing::create, "config", "peer_id">()
//             .method<"push", &RavoThing::push, "samples">(push_doc)
//             .static_method<"defaults", &RavoThing::defaults>(defaults_doc)
//             .property<"sample_rate", &RavoThing::sample_rate>(sample_rate_doc)
//             .build();
//     return cls;
//   }
//
// `python_class` is found by argument-dependent lookup, so it is declared in
// the class's own namespace (next to the type, in its header); with it, T
// converts as an argument (`const T&`, `T&`, or `const T*` for "a T or
// None") and as a result (a T returned by value becomes a new instance).
// Methods take their parameters by the rules of args.hpp; a const member
// function shares the object, a non-const one uses it exclusively. A member
// function whose first parameter is `kit::Self` also gets the Python object
// it runs on. `unary<Slot, F>()` serves one-object slots such as __aiter__,
// `slot()` anything else.
//
// What every class shares, without asking: `__module__` reads "builtins",
// it cannot be subclassed, its instances have no `__dict__` and no weak
// references, deleting a property raises AttributeError "property has no
// deleter", and without a constructor calling the class raises TypeError.
// Type objects are process-wide: made at first use, never released.
//
// The rule for every method body (member function, property, slot): it runs
// no Python code and never lets go of the interpreter lock. Everything that
// may run Python code (converting arguments: __index__, __float__, a
// mapping's items(), ...) happens before the object is borrowed, and the
// result is converted after the borrow ended. A body that called back into
// Python would let other threads run while its object is borrowed, and
// their plain uses of the object would fail; so a method that needs a
// Python value takes it as a converted parameter, never as an object to
// convert inside.
//
// Objects carry a borrow flag: using an object while a conflicting use of
// it is still running raises RuntimeError "Already borrowed" or "Already
// mutably borrowed". With the rule above that happens only when one call
// uses an object twice (`a.take_size(a)`). A thread-bound class
// (`thread_bound`) refuses use from any thread but its object's creator
// with the internal-failure exception, before looking at the arguments;
// an object of it released on another thread leaks its C++ value with an
// unraisable warning rather than run its destructor there. Threads are told
// apart by a serial number that no later thread gets again.

#include <Python.h>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/args.hpp"
#include "kit/convert.hpp"
#include "kit/once_cell.hpp"
#include "kit/py_err.hpp"
#include "kit/ref.hpp"

namespace ravo_voice::kit {

template <class T>
struct tag {};

// A name known at compile time: method and parameter names in the tables.
template <std::size_t N>
struct Name {
  char text[N];
  constexpr Name(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// One member of an enumeration class, in declaration order.
struct EnumMember {
  const char* name;
  std::int64_t value;
};

class ClassParts;

// A published class: its table, and its type object once made.
class Class {
 public:
  const char* name() const { return name_; }
  // The type object; made on first use, then the same for the whole process.
  PyTypeObject* type() const;
  bool is_instance(PyObject* object) const;
  // Thread-bound classes name their C++ type in the thread errors.
  bool thread_bound() const { return cpp_name_ != nullptr; }
  const char* cpp_name() const { return cpp_name_; }

  // Enumerations: the one member object for `value` (new reference), and the
  // value of a member object (nullopt for anything else).
  Ref member(std::int64_t value) const;
  std::optional<std::int64_t> member_value(PyObject* object) const;

 private:
  friend class ClassParts;
  struct Made {
    PyTypeObject* type;
    std::vector<PyObject*> members;
  };
  explicit Class(ClassParts&& parts);
  const Made& made() const;
  std::optional<Made> make() const;

  const char* name_ = nullptr;
  const char* doc_ = nullptr;
  const char* cpp_name_ = nullptr;
  int basicsize_ = 0;
  unsigned long flags_ = 0;
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> properties_;
  std::vector<PyType_Slot> slots_;
  std::vector<EnumMember> members_;
  mutable OnceCell<Made> made_;
};

// The untyped half of a builder: collects the table, hands it to a Class.
class ClassParts {
 public:
  ClassParts(const char* name, const char* doc, int basicsize);
  Class build();

 protected:
  void add_method(const char* name, PyCFunction entry, int flags, const char* doc);
  void add_property(const char* name, getter get, setter set, const char* doc);
  void add_slot(int id, void* function);
  void set_thread_bound(const char* cpp_name);
  void set_members(std::span<const EnumMember> members);
  void allow_instantiation();

 private:
  friend class Class;
  const char* name_;
  const char* doc_;
  const char* cpp_name_ = nullptr;
  int basicsize_;
  bool instantiable_ = false;
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> properties_;
  std::vector<PyType_Slot> slots_;
  std::vector<EnumMember> members_;
};

template <class T>
const Class& class_of() {
  return python_class(tag<T>{});
}

template <class T>
concept Bound = requires {
  { python_class(tag<T>{}) } -> std::same_as<const Class&>;
};

// ---- instances ------------------------------------------------------------

struct Header {
  PyObject base;
  int borrows;          // > 0: shared uses running; -1: one exclusive use
  bool alive;           // the C++ value has been constructed
  std::uint64_t owner;  // thread_serial() of the creating thread
};

// The calling thread's number: 1 for the first thread that asks, then
// counting up, and never handed to another thread (a std::thread::id is
// reused once its thread has ended).
std::uint64_t thread_serial();

template <class T>
struct Instance {
  Header header;
  alignas(T) unsigned char storage[sizeof(T)];
};

inline Header* header_of(PyObject* object) { return reinterpret_cast<Header*>(object); }

template <class T>
T& value_of(PyObject* object) {
  return *std::launder(reinterpret_cast<T*>(reinterpret_cast<Instance<T>*>(object)->storage));
}

// One running use of an object; released on destruction.
class Borrow {
 public:
  Borrow(PyObject* object, bool exclusive);
  Borrow(Borrow&& other) noexcept : header_(std::exchange(other.header_, nullptr)), exclusive_(other.exclusive_) {}
  Borrow& operator=(Borrow&&) = delete;
  ~Borrow();

 private:
  Header* header_;
  bool exclusive_;
};

// Throws the internal failure when `object` is used off its owner thread.
void check_thread(const Class& cls, PyObject* object);
// Allocates an instance of `cls` with no value yet; throws on failure.
Ref allocate(const Class& cls);
// The unraisable warning for a thread-bound object released elsewhere.
void warn_dropped_elsewhere(const Class& cls);

// A new instance holding `value`.
template <class T>
Ref wrap(T value) {
  const Class& cls = class_of<T>();
  Ref object = allocate(cls);
  new (reinterpret_cast<Instance<T>*>(object.get())->storage) T(std::move(value));
  header_of(object.get())->alive = true;
  return object;
}

template <Bound T>
  requires(!std::is_enum_v<T>)
struct Convert<T> {
  static Ref to(T value) { return wrap(std::move(value)); }
};

// A parameter of a bound class. `take` checks the argument (with the other
// conversions); `get` borrows it, once every conversion is done, for as long
// as the holder lives.
template <class T, bool Exclusive>
struct InstanceArg {
  struct Holder {
    PyObject* object;
    std::optional<Borrow> borrow;
  };
  static Holder take(PyObject* o) {
    const Class& cls = class_of<T>();
    if (!cls.is_instance(o)) throw_not_instance(o, cls.name());
    check_thread(cls, o);
    return Holder{o, std::nullopt};
  }
  static T& borrow(Holder& h) {
    h.borrow.emplace(h.object, Exclusive);
    return value_of<T>(h.object);
  }
};

template <Bound T>
struct Arg<const T&> : InstanceArg<T, false> {
  static constexpr bool omittable = false;
  static const T& get(typename InstanceArg<T, false>::Holder& h) { return InstanceArg<T, false>::borrow(h); }
};

template <Bound T>
  requires(!std::is_const_v<T>)
struct Arg<T&> : InstanceArg<T, true> {
  static constexpr bool omittable = false;
  static T& get(typename InstanceArg<T, true>::Holder& h) { return InstanceArg<T, true>::borrow(h); }
};

// A T or None (nullptr), which may also be omitted.
template <Bound T>
struct Arg<const T*> {
  static constexpr bool omittable = true;
  using Holder = std::optional<typename InstanceArg<T, false>::Holder>;
  static Holder take(PyObject* o) {
    if (o == nullptr || o == Py_None) return std::nullopt;
    return InstanceArg<T, false>::take(o);
  }
  static const T* get(Holder& h) { return h ? &InstanceArg<T, false>::borrow(*h) : nullptr; }
};

// ---- entry points -----------------------------------------------------------

// The Python object a member function was called on, borrowed for the call.
struct Self {
  PyObject* object;
};

template <class F>
struct Signature;

template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  using Params = Parameters<A...>;
};
template <class R, class... A>
struct Signature<R (*)(A...) noexcept> : Signature<R (*)(A...)> {};

// Member functions. One whose first parameter is `Self` also receives the
// Python object it was called on (for __aiter__ returning it, say); that
// parameter is not one of the Python parameters.
template <class R, class C, class... A>
struct MemberSignature {
  using Result = R;
  using Type = C;
  using Params = Parameters<A...>;
  static constexpr bool with_self = false;
};
template <class R, class C, class... A>
struct MemberSignature<R, C, Self, A...> : MemberSignature<R, C, A...> {
  static constexpr bool with_self = true;
};

template <class R, class C, class... A>
struct Signature<R (C::*)(A...)> : MemberSignature<R, C, A...> {
  static constexpr bool shared = false;
};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) const> : MemberSignature<R, C, A...> {
  static constexpr bool shared = true;
};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) noexcept> : Signature<R (C::*)(A...)> {};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) const noexcept> : Signature<R (C::*)(A...) const> {};

// The Python result of calling `call`: None for void.
template <class Call>
PyObject* result_of(Call&& call) {
  if constexpr (std::is_void_v<decltype(call())>) {
    call();
    Py_RETURN_NONE;
  } else {
    return to_python(call()).release();
  }
}

// Throws the internal failure when `self`, the object member function F is
// called on, is used off its owner thread. Every entry point checks this
// first, before converting any argument.
template <auto F>
void check_self_thread(PyObject* self) {
  check_thread(class_of<typename Signature<decltype(F)>::Type>(), self);
}

// Calls member function F on the value of `self` with converted arguments,
// the object borrowed (shared for a const F) for the call.
template <auto F, class... Args>
decltype(auto) call_member(PyObject* self, Args&&... args) {
  using Sig = Signature<decltype(F)>;
  using T = typename Sig::Type;
  Borrow borrow(self, !Sig::shared);
  T& value = value_of<T>(self);
  if constexpr (Sig::with_self) return (value.*F)(Self{self}, std::forward<Args>(args)...);
  else return (value.*F)(std::forward<Args>(args)...);
}

// Binds and converts a call's arguments (vectorcall, or tuple and dict) to
// the parameters P, named Params.
template <class P, Name... Params, class... Call>
typename P::Held take_arguments(const char* function, Call... call) {
  static_assert(sizeof...(Params) == P::count, "name every parameter");
  static constexpr std::array<const char*, P::count> names{Params.text...};
  PyObject* slots[P::count + 1] = {};
  bind_arguments(function, names, P::required(), call..., slots);
  return P::take(names, slots);
}

template <Name Method, auto F, Name... Params>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using P = typename Signature<decltype(F)>::Params;
  return guarded<PyObject*>(nullptr, [&] {
    check_self_thread<F>(self);
    auto held = take_arguments<P, Params...>(Method.text, args, nargs, kwnames);
    return result_of([&]() -> decltype(auto) {
      return P::apply([&](auto&&... a) -> decltype(auto) { return call_member<F>(self, std::forward<decltype(a)>(a)...); },
                      held);
    });
  });
}

template <Name Method, auto F, Name... Params>
PyObject* static_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using P = typename Signature<decltype(F)>::Params;
  return guarded<PyObject*>(nullptr, [&] {
    auto held = take_arguments<P, Params...>(Method.text, args, nargs, kwnames);
    return result_of([&]() -> decltype(auto) { return P::apply(F, held); });
  });
}

template <class T, auto F, Name... Params>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  using P = typename Signature<decltype(F)>::Params;
  static_assert(std::is_same_v<typename Signature<decltype(F)>::Result, T>, "a constructor returns the value");
  return guarded<PyObject*>(nullptr, [&] {
    auto held = take_arguments<P, Params...>(type->tp_name, args, kwargs);
    Ref object = allocate(class_of<T>());
    new (reinterpret_cast<Instance<T>*>(object.get())->storage) T(P::apply(F, held));
    header_of(object.get())->alive = true;
    return object.release();
  });
}

// Property getters and one-object slots (__repr__, __aiter__, ...).
template <auto F>
PyObject* unary_entry(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&] {
    check_self_thread<F>(self);
    return result_of([&]() -> decltype(auto) { return call_member<F>(self); });
  });
}

template <auto Get>
PyObject* getter_entry(PyObject* self, void*) {
  return unary_entry<Get>(self);
}

int deny_delete();
int read_only_set(PyObject* self, PyObject* value, void* name);

template <auto Set>
int setter_entry(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) return deny_delete();
  using P = typename Signature<decltype(Set)>::Params;
  static_assert(P::count == 1, "a setter takes one value");
  return guarded<int>(-1, [&] {
    check_self_thread<Set>(self);
    PyObject* slots[1] = {value};
    static constexpr std::array<const char*, 1> names{"value"};
    auto held = P::take(names, slots);
    P::apply([&](auto&&... a) { call_member<Set>(self, std::forward<decltype(a)>(a)...); }, held);
    return 0;
  });
}

template <class T>
void dealloc_entry(PyObject* self) {
  Header* header = header_of(self);
  if (header->alive) {
    const Class& cls = class_of<T>();
    if (cls.thread_bound() && header->owner != thread_serial()) {
      warn_dropped_elsewhere(cls);
    } else {
      value_of<T>(self).~T();
    }
  }
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

template <class F>
void* slot_function(F* f) {
  return reinterpret_cast<void*>(reinterpret_cast<void (*)()>(f));
}

template <class T>
class ClassBuilder : public ClassParts {
 public:
  ClassBuilder(const char* name, const char* doc) : ClassParts(name, doc, int(sizeof(Instance<T>))) {
    add_slot(Py_tp_dealloc, slot_function(&dealloc_entry<T>));
  }

  // F: a static function returning T; the class docstring starts with the
  // constructor's text signature.
  template <auto F, Name... Params>
  ClassBuilder& constructor() {
    allow_instantiation();
    add_slot(Py_tp_new, slot_function(&new_entry<T, F, Params...>));
    return *this;
  }

  template <Name Method, auto F, Name... Params>
  ClassBuilder& method(const char* doc) {
    add_method(Method.text, reinterpret_cast<PyCFunction>(slot_function(&method_entry<Method, F, Params...>)),
               METH_FASTCALL | METH_KEYWORDS, doc);
    return *this;
  }

  template <Name Method, auto F, Name... Params>
  ClassBuilder& static_method(const char* doc) {
    add_method(Method.text, reinterpret_cast<PyCFunction>(slot_function(&static_entry<Method, F, Params...>)),
               METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc);
    return *this;
  }

  // Read-only property.
  template <Name Property, auto Get>
  ClassBuilder& property(const char* doc) {
    add_property(Property.text, &getter_entry<Get>, &read_only_set, doc);
    return *this;
  }

  // Read-write property.
  template <Name Property, auto Get, auto Set>
  ClassBuilder& property(const char* doc) {
    add_property(Property.text, &getter_entry<Get>, &setter_entry<Set>, doc);
    return *this;
  }

  // __repr__ from a const member function returning text.
  template <auto Repr>
  ClassBuilder& repr() {
    return unary<Py_tp_repr, Repr>();
  }

  // A slot that takes only the object (Py_tp_iter, Py_am_aiter, Py_am_anext,
  // Py_am_await, ...), served by a member function.
  template <int Slot, auto F>
  ClassBuilder& unary() {
    add_slot(Slot, slot_function(&unary_entry<F>));
    return *this;
  }

  // Any other type slot, for protocols the table helpers do not cover.
  ClassBuilder& slot(int id, void* function) {
    add_slot(id, function);
    return *this;
  }

  ClassBuilder& thread_bound(const char* cpp_name) {
    set_thread_bound(cpp_name);
    return *this;
  }
};

}  // namespace ravo_voice::kit
