/*
 * Gives each enumeration class its object layout and behaviour: a member stores its int64 value
 * and a name pointer, repr prints "Type.Name", int() yields the value, and == and != compare by
 * value against members of the same class or against ints. enum_class builds the type through
 * EnumParts; make_enum_member fills a freshly allocated object of that type, and enum_value reads
 * the value back without checking the object's type.
 */
#include "kit/enum.hpp"

namespace ravo_voice::kit {
namespace {

struct EnumObject {
  PyObject base;
  std::int64_t value;
  // Not copied: the pointer comes straight from the EnumMember, so that string must outlive every
  // member object.
  const char* name;
};

EnumObject* as_member(PyObject* object) { return reinterpret_cast<EnumObject*>(object); }

PyObject* member_repr(PyObject* self) {
  return PyUnicode_FromFormat("%s.%s", Py_TYPE(self)->tp_name, as_member(self)->name);
}

PyObject* member_int(PyObject* self) { return PyLong_FromLongLong(as_member(self)->value); }

PyObject* member_compare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  std::int64_t value = as_member(self)->value;
  bool equal;
  if (Py_TYPE(other) == Py_TYPE(self)) {
    equal = as_member(other)->value == value;
  } else if (PyLong_Check(other)) {
    int overflow = 0;
    // An int beyond the long long range sets overflow instead of an error, and such an int equals
    // no member.
    long long number = PyLong_AsLongLongAndOverflow(other, &overflow);
    if (number == -1 && PyErr_Occurred()) return nullptr;
    equal = overflow == 0 && number == value;
  } else {
    Py_RETURN_NOTIMPLEMENTED;
  }
  // Py_NE answers the negation of equal.
  return PyBool_FromLong((op == Py_EQ) == equal);
}

void member_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The type is read before tp_free, since self is gone afterwards, and its reference is dropped
  // only once the memory is freed.
  type->tp_free(self);
  Py_DECREF(type);
}

// Gives the builder's protected parts to enum_class.
class EnumParts : public ClassParts {
 public:
  EnumParts(const char* name, const char* doc, std::span<const EnumMember> members)
      : ClassParts(name, doc, int(sizeof(EnumObject))) {
    add_slot(Py_tp_dealloc, slot_function(&member_dealloc));
    add_slot(Py_tp_repr, slot_function(&member_repr));
    add_slot(Py_nb_int, slot_function(&member_int));
    add_slot(Py_tp_richcompare, slot_function(&member_compare));
    // Members are unhashable, so they cannot be dict keys or set items.
    add_slot(Py_tp_hash, slot_function(&PyObject_HashNotImplemented));
    set_members(members);
  }
};

}  // namespace

Class enum_class(const char* name, const char* doc, std::span<const EnumMember> members) {
  return EnumParts(name, doc, members).build();
}

Ref make_enum_member(PyTypeObject* type, const EnumMember& member) {
  Ref object = own(type->tp_alloc(type, 0));
  as_member(object.get())->value = member.value;
  as_member(object.get())->name = member.name;
  return object;
}

std::int64_t enum_value(PyObject* member) { return as_member(member)->value; }

}  // namespace ravo_voice::kit
