/*
 * Collects a class's methods, properties and slots in ClassParts, moves them into a Class on
 * build(), and makes the Python type object from a PyType_Spec only when made() is first asked for
 * it. make() also creates one object per enumeration member, stores it in the type's dict under
 * its name and keeps a reference in Made, so member() always hands back that same object.
 * allocate() sets up each instance's Header. Borrow and check_thread then check that Header on
 * every use. When a thread-bound object is released on another thread, warn_dropped_elsewhere
 * reports it.
 */
#include "kit/class.hpp"

#include <atomic>

#include "kit/enum.hpp"

namespace ravo_voice::kit {

// ---- building ---------------------------------------------------------------

ClassParts::ClassParts(const char* name, const char* doc, int basicsize)
    : name_(name), doc_(doc), basicsize_(basicsize) {}

void ClassParts::add_method(const char* name, PyCFunction entry, int flags, const char* doc) {
  methods_.push_back(PyMethodDef{name, entry, flags, doc});
}

void ClassParts::add_property(const char* name, getter get, setter set, const char* doc) {
  // The name doubles as the closure, for the read-only setter's message.
  properties_.push_back(PyGetSetDef{name, get, set, doc, const_cast<char*>(name)});
}

// Removing any earlier entry with this id keeps one slot per id, so a later call wins: a second
// Py_tp_new replaces the first and moves to the end.
void ClassParts::add_slot(int id, void* function) {
  std::erase_if(slots_, [id](const PyType_Slot& s) { return s.slot == id; });
  slots_.push_back(PyType_Slot{id, function});
}

void ClassParts::set_thread_bound(const char* cpp_name) { cpp_name_ = cpp_name; }

void ClassParts::set_members(std::span<const EnumMember> members) { members_.assign(members.begin(), members.end()); }

void ClassParts::allow_instantiation() { instantiable_ = true; }

// Moves the parts out, so *this is left empty and must not be built twice.
Class ClassParts::build() { return Class(std::move(*this)); }

Class::Class(ClassParts&& parts)
    : name_(parts.name_),
      doc_(parts.doc_),
      cpp_name_(parts.cpp_name_),
      basicsize_(parts.basicsize_),
      // Immutable types: nobody can swap a method or an enum member, so the
      // members stay the one object per value.
      flags_(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
             (parts.instantiable_ ? 0 : Py_TPFLAGS_DISALLOW_INSTANTIATION)),
      methods_(std::move(parts.methods_)),
      properties_(std::move(parts.properties_)),
      slots_(std::move(parts.slots_)),
      members_(std::move(parts.members_)) {
  // CPython reads the method and getset arrays up to these null entries. The vectors are never
  // changed after this constructor, so the data() pointers given to the spec stay valid.
  methods_.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  // CPython warns (DeprecationWarning) about a type made from a spec whose
  // name has no module part unless its dict already holds "__module__"; this
  // entry puts a placeholder there, which make() replaces with "builtins".
  properties_.push_back(PyGetSetDef{"__module__", nullptr, nullptr, nullptr, nullptr});
  properties_.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
}

// ---- the type object --------------------------------------------------------

const Class::Made& Class::made() const {
  // A null result means make() failed and left its Python error set; fetching it rethrows it as a
  // C++ exception.
  const Made* made = made_.get([this] { return make(); });
  if (made == nullptr) throw PyErr::fetch();
  return *made;
}

std::optional<Class::Made> Class::make() const {
  try {
    // A local copy keeps slots_ unchanged, so the doc, table and terminator entries are added only
    // to this spec.
    std::vector<PyType_Slot> slots = slots_;
    if (doc_ != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(doc_)});
    slots.push_back({Py_tp_methods, const_cast<PyMethodDef*>(methods_.data())});
    slots.push_back({Py_tp_getset, const_cast<PyGetSetDef*>(properties_.data())});
    slots.push_back({0, nullptr});
    PyType_Spec spec{name_, basicsize_, 0, static_cast<unsigned int>(flags_), slots.data()};
    Ref type = own(PyType_FromSpec(&spec));
    PyTypeObject* made_type = reinterpret_cast<PyTypeObject*>(type.get());

    // Our classes carry no module qualification.
    Ref builtins = own(PyUnicode_InternFromString("builtins"));
    // Overwrites the "__module__" placeholder that the getset table put in the dict.
    check(PyDict_SetItemString(made_type->tp_dict, "__module__", builtins.get()));

    Made made{made_type, {}};
    for (const EnumMember& m : members_) {
      Ref member = make_enum_member(made_type, m);
      check(PyDict_SetItemString(made_type->tp_dict, m.name, member.get()));
      // Released into Made, which holds the reference for the rest of the process; member()
      // borrows from it by the same index as members_.
      made.members.push_back(member.release());
    }
    // Writing straight into tp_dict bypasses the type's attribute cache, so it must be told.
    PyType_Modified(made_type);
    type.release();
    return made;
  } catch (const PyErr& e) {
    e.restore();
    return std::nullopt;
  }
}

PyTypeObject* Class::type() const { return made().type; }

bool Class::is_instance(PyObject* object) const { return Py_TYPE(object) == type(); }

Ref Class::member(std::int64_t value) const {
  const Made& m = made();
  for (std::size_t i = 0; i < members_.size(); ++i) {
    // Linear search; with duplicate values the first declared member wins.
    if (members_[i].value == value) return Ref::borrow(m.members[i]);
  }
  throw PyErr::internal(std::string(name_) + " has no member with value " + std::to_string(value));
}

std::optional<std::int64_t> Class::member_value(PyObject* object) const {
  if (!is_instance(object)) return std::nullopt;
  return enum_value(object);
}

// ---- instances --------------------------------------------------------------

Borrow::Borrow(PyObject* object, bool exclusive) : header_(header_of(object)), exclusive_(exclusive) {
  // The counter is -1 for one exclusive use and n > 0 for n shared ones. With 2 shared uses
  // running, an exclusive borrow fails with "Already borrowed".
  if (exclusive) {
    if (header_->borrows != 0) throw PyErr::runtime_error("Already borrowed");
    header_->borrows = -1;
  } else {
    if (header_->borrows < 0) throw PyErr::runtime_error("Already mutably borrowed");
    ++header_->borrows;
  }
}

Borrow::~Borrow() {
  // A moved-from Borrow has a null header and releases nothing.
  if (header_ == nullptr) return;
  if (exclusive_) header_->borrows = 0;
  else --header_->borrows;
}

std::uint64_t thread_serial() {
  static std::atomic<std::uint64_t> next{1};
  // Initialised on each thread's first call, so the first thread to ask gets 1 and the next gets
  // 2. Relaxed order suffices because only uniqueness matters.
  thread_local const std::uint64_t serial = next.fetch_add(1, std::memory_order_relaxed);
  return serial;
}

void check_thread(const Class& cls, PyObject* object) {
  if (cls.thread_bound() && header_of(object)->owner != thread_serial()) {
    throw PyErr::internal(std::string(cls.cpp_name()) + " is unsendable, but sent to another thread");
  }
}

Ref allocate(const Class& cls) {
  PyTypeObject* type = cls.type();
  Ref object = own(type->tp_alloc(type, 0));
  Header* header = header_of(object.get());
  header->borrows = 0;
  // Stays false until the value is constructed, so dealloc never runs a destructor on raw storage.
  header->alive = false;
  header->owner = thread_serial();
  return object;
}

void warn_dropped_elsewhere(const Class& cls) {
  PyObject *type, *value, *traceback;
  // PyErr_WriteUnraisable consumes the current error, so any pending one is set aside and restored
  // around it.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but is being dropped on another thread", cls.cpp_name());
  PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, traceback);
}

int deny_delete() {
  PyErr_SetString(PyExc_AttributeError, "property has no deleter");
  return -1;
}

// `name` is the closure that add_property set to the property's name.
int read_only_set(PyObject* self, PyObject* value, void* name) {
  if (value == nullptr) return deny_delete();
  PyErr_Format(PyExc_AttributeError, "attribute '%s' of '%s' objects is not writable", static_cast<const char*>(name),
               Py_TYPE(self)->tp_name);
  return -1;
}

}  // namespace ravo_voice::kit
