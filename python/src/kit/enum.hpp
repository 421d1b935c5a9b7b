#pragma once
// Enumeration classes. All of the module's enumerations behave alike:
// - one object per member for the whole process; the class attributes and
//   every value the module returns are those objects, so `is` holds;
// - `__int__` gives the member's value, `__repr__` "ClassName.Member";
// - `==` and `!=` compare with members of the same class and with ints by
//   value, and answer NotImplemented to anything else; no ordering;
// - unhashable, no constructor.
//
// A C++ enum E becomes one by declaring, in E's namespace,
//   const kit::Class& python_class(kit::tag<E>);
// returning `kit::enum_class(...)`. E then converts as a parameter (only a
// member of the class is accepted) and as a result (the member object).

#include <span>

#include "kit/class.hpp"

namespace ravo_voice::kit {

Class enum_class(const char* name, const char* doc, std::span<const EnumMember> members);

// For the type builder: a member object of an enumeration type, and the
// value of one.
Ref make_enum_member(PyTypeObject* type, const EnumMember& member);
std::int64_t enum_value(PyObject* member);

template <Bound E>
  requires std::is_enum_v<E>
struct Convert<E> {
  static E from(PyObject* o) {
    const Class& cls = class_of<E>();
    std::optional<std::int64_t> value = cls.member_value(o);
    if (!value) throw_not_instance(o, cls.name());
    return static_cast<E>(*value);
  }
  static Ref to(E e) { return class_of<E>().member(static_cast<std::int64_t>(e)); }
};

}  // namespace ravo_voice::kit
