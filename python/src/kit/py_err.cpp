/*
 * Builds and raises the PyErr values that carry Python exceptions through C++ code. A PyErr is
 * either fetched, holding the triple taken out of the interpreter's error indicator, or deferred,
 * holding a type getter and an optional message that restore() turns into objects. exception() and
 * add_note() both go through restore() and fetch the result back, so a deferred error becomes
 * concrete there. own() and check() turn a failed C API return into a thrown fetched error.
 */
#include "kit/py_err.hpp"

#include "kit/once_cell.hpp"

namespace ravo_voice::kit {

PyErr PyErr::fetch() {
  PyErr e;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Without this, the PyErr would hold an empty triple, and restoring it would raise nothing.
  if (type == nullptr) {
    // A C API call reported failure without setting an exception.
    return internal("error return without exception set");
  }
  e.type_ = Ref::steal(type);
  e.value_ = Ref::steal(value);
  e.traceback_ = Ref::steal(traceback);
  return e;
}

PyErr PyErr::deferred(TypeGetter type, std::string message) {
  PyErr e;
  e.deferred_type_ = type;
  e.message_ = std::move(message);
  return e;
}

PyErr PyErr::deferred(TypeGetter type) {
  PyErr e;
  e.deferred_type_ = type;
  return e;
}

PyErr PyErr::type_error(std::string message) {
  return deferred([] { return PyExc_TypeError; }, std::move(message));
}
PyErr PyErr::overflow_error(std::string message) {
  return deferred([] { return PyExc_OverflowError; }, std::move(message));
}
PyErr PyErr::value_error(std::string message) {
  return deferred([] { return PyExc_ValueError; }, std::move(message));
}
PyErr PyErr::runtime_error(std::string message) {
  return deferred([] { return PyExc_RuntimeError; }, std::move(message));
}
PyErr PyErr::internal(std::string message) {
  return deferred(internal_failure_type, std::move(message));
}

void PyErr::restore() const {
  if (deferred_type_ == nullptr) {
    // The references are copied before being handed over, so the PyErr keeps its own and restore()
    // can run more than once.
    PyErr_Restore(Ref(type_).release(), Ref(value_).release(), Ref(traceback_).release());
    return;
  }
  PyObject* type = deferred_type_();
  if (type == nullptr) return;  // the getter's own exception stands
  if (!message_) {
    PyErr_SetNone(type);
    return;
  }
  // "replace" turns bytes that are not valid UTF-8 into U+FFFD instead of failing; a failed decode
  // leaves its own exception set.
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message_->data(), Py_ssize_t(message_->size()), "replace"));
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

Ref PyErr::exception() const {
  restore();
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return Ref::steal(value);
}

void PyErr::add_note(const std::string& note) {
  restore();
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) {
    *this = internal("exception vanished while adding the note: " + note);
    return;
  }
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    // Notes are best effort: a failure to attach one keeps the original error.
    Ref result = Ref::steal(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
    if (!result) PyErr_Clear();
  }
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  *this = PyErr();
  type_ = Ref::steal(type);
  value_ = Ref::steal(value);
  traceback_ = Ref::steal(traceback);
}

Ref own(PyObject* object) {
  if (object == nullptr) throw PyErr::fetch();
  return Ref::steal(object);
}

void check(int status) {
  if (status < 0) throw PyErr::fetch();
}

PyObject* internal_failure_type() {
  static OnceCell<PyObject*> cell;
  PyObject* const* type = cell.get([]() -> std::optional<PyObject*> {
    PyObject* made = PyErr_NewExceptionWithDoc(
        "ravo_voice.InternalFailure",
        "A broken invariant inside ravo_voice. Derives from BaseException on purpose: it is a bug "
        "report, not an error to handle.",
        PyExc_BaseException, nullptr);
    // A failed creation leaves the cell empty with the exception set, so the next call tries
    // again.
    if (made == nullptr) return std::nullopt;
    return made;
  });
  return type ? *type : nullptr;
}

}  // namespace ravo_voice::kit
