#include "bridge.hpp"

#include <fcntl.h>
#include <structmember.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "bridge_module.hpp"
#include "error.hpp"
#include "fork.hpp"
#include "kit/once_cell.hpp"

namespace ravo_voice::bridge {
namespace {

// Python objects the bridge uses on every wait; made once, never released.
struct Names {
  PyObject* get_running_loop;  // asyncio.get_running_loop
  PyObject* bells;             // weakref.WeakKeyDictionary: loop -> its bell
  PyObject* add_reader;
  PyObject* cancel;
  PyObject* create_future;
  PyObject* done;
  PyObject* get_loop;
  PyObject* is_closed;
  PyObject* set_result;
  PyObject* future_blocking;  // the flag a Task reads on a yielded future
};

const Names& names() {
  static kit::OnceCell<Names> cell;
  const Names* made = cell.get([]() -> std::optional<Names> {
    try {
      kit::Ref asyncio = kit::own(PyImport_ImportModule("asyncio"));
      kit::Ref weakref = kit::own(PyImport_ImportModule("weakref"));
      kit::Ref dictionary = kit::own(PyObject_GetAttrString(weakref.get(), "WeakKeyDictionary"));
      auto intern = [](const char* text) { return kit::own(PyUnicode_InternFromString(text)).release(); };
      return Names{
          kit::own(PyObject_GetAttrString(asyncio.get(), "get_running_loop")).release(),
          kit::own(PyObject_CallNoArgs(dictionary.get())).release(),
          intern("add_reader"),
          intern("cancel"),
          intern("create_future"),
          intern("done"),
          intern("get_loop"),
          intern("is_closed"),
          intern("set_result"),
          intern("_asyncio_future_blocking"),
      };
    } catch (const kit::PyErr& e) {
      e.restore();
      return std::nullopt;
    }
  });
  if (made == nullptr) throw kit::PyErr::fetch();
  return *made;
}

// The running loop of this thread; asyncio's RuntimeError without one.
kit::Ref running_loop() { return kit::own(PyObject_CallNoArgs(names().get_running_loop)); }

bool is_done(PyObject* future) {
  kit::Ref done = kit::own(PyObject_CallMethodNoArgs(future, names().done));
  return PyObject_IsTrue(done.get()) == 1;
}

// ---- the bell, on the loop's side ---------------------------------------------

constexpr const char* kBellCapsule = "ravo_voice.loop_bell";

std::shared_ptr<LoopBell>& bell_in(PyObject* capsule) {
  auto* bell = static_cast<std::shared_ptr<LoopBell>*>(PyCapsule_GetPointer(capsule, kBellCapsule));
  if (bell == nullptr) throw kit::PyErr::fetch();
  return *bell;
}

void free_bell(PyObject* capsule) {
  delete static_cast<std::shared_ptr<LoopBell>*>(PyCapsule_GetPointer(capsule, kBellCapsule));
}

// The loop's reader callback for the bell's eventfd; its self is the
// tuple (bell capsule, set of waiting futures).
PyObject* answer_bell(PyObject* self, PyObject*) {
  return kit::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    bell_in(PyTuple_GET_ITEM(self, 0))->answer();
    Py_RETURN_NONE;
  });
}

PyMethodDef kAnswerBell = {"answer_bell", answer_bell, METH_NOARGS, nullptr};

// A loop's bell, and the set that keeps the futures waiting on it alive.
struct LoopSide {
  std::shared_ptr<LoopBell> bell;
  kit::Ref waiting;
};

// Loop thread: the loop's side, made and registered on first use. The
// bells map holds the capsule and a weak reference to the set; only the
// reader callback, which the loop holds, holds the set, so nothing here
// keeps a loop alive.
LoopSide loop_side(PyObject* loop) {
  const Names& n = names();
  if (PyObject* found = PyObject_GetItem(n.bells, loop)) {
    kit::Ref entry = kit::Ref::steal(found);
    PyObject* waiting = PyWeakref_GetObject(PyTuple_GET_ITEM(entry.get(), 1));
    const auto& bell = bell_in(PyTuple_GET_ITEM(entry.get(), 0));
    // A loop inherited through fork() keeps the parent's bell registered,
    // answering nothing here, and gets one of this process's beside it.
    if (waiting != Py_None && bell->here()) return {bell, kit::Ref::borrow(waiting)};
  } else if (PyErr_ExceptionMatches(PyExc_KeyError)) {
    PyErr_Clear();
  } else {
    throw kit::PyErr::fetch();
  }

  auto bell = std::make_shared<LoopBell>();
  auto held = std::make_unique<std::shared_ptr<LoopBell>>(bell);
  kit::Ref capsule = kit::own(PyCapsule_New(held.get(), kBellCapsule, free_bell));
  held.release();
  kit::Ref waiting = kit::own(PySet_New(nullptr));
  kit::Ref self = kit::own(PyTuple_Pack(2, capsule.get(), waiting.get()));
  kit::Ref callback = kit::own(PyCFunction_New(&kAnswerBell, self.get()));
  kit::Ref fd = kit::own(PyLong_FromLong(bell->fd()));
  PyObject* args[] = {loop, fd.get(), callback.get()};
  kit::own(PyObject_VectorcallMethod(n.add_reader, args, 3, nullptr));
  kit::Ref weak = kit::own(PyWeakref_NewRef(waiting.get(), nullptr));
  kit::Ref entry = kit::own(PyTuple_Pack(2, capsule.get(), weak.get()));
  kit::check(PyObject_SetItem(n.bells, loop, entry.get()));
  return {std::move(bell), std::move(waiting)};
}

// ---- the bells' descriptors across fork() -------------------------------------

// A forked child shares the epoll instance of each loop with its parent, and
// a loop that stops watching a descriptor (uvloop does when it closes) takes
// it out of that instance: had the child's number still named the parent's
// eventfd, that would take the parent's bell out too. So in the child, before
// any of its code runs, each bell's number is made to name a fresh eventfd
// that nothing watches. From then on the number is the child's: its code may
// close it and open a file there, so the module forgets it, and neither
// renews it at the child's own forks nor closes it when the bell goes. Bells
// open and close their descriptors under the lock that fork() holds, so a
// child never renews a number closed meanwhile.
struct BellDescriptors {
  std::mutex mutex;
  std::vector<int> open;  // this process's own bells; guarded by mutex
};

// Never released: fork() and the last bells may use it at any time.
BellDescriptors& bell_descriptors = *new BellDescriptors();

// The child's only thread; the list is as the forking thread left it.
void renew_in_child() {
  std::vector<int>& inherited = bell_descriptors.open;
  const int fresh = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Without one there is nothing to report to: the numbers go on naming the
  // parent's eventfds.
  if (fresh >= 0) {
    for (const int fd : inherited) (void)::dup3(fresh, fd, O_CLOEXEC);
    ::close(fresh);
  }
  inherited.clear();
}

// Registered while the module loads, before any bell exists.
[[maybe_unused]] const bool bells_renewed_in_child = [] {
  weft_common::fork::hold_across_fork(bell_descriptors.mutex);
  weft_common::fork::in_child(renew_in_child);
  return true;
}();

int open_bell_descriptor() {
  BellDescriptors& d = bell_descriptors;
  std::lock_guard lock(d.mutex);
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  d.open.push_back(fd);
  return fd;
}

void close_bell_descriptor(int fd) {
  BellDescriptors& d = bell_descriptors;
  std::lock_guard lock(d.mutex);
  std::erase(d.open, fd);
  ::close(fd);
}

}  // namespace

LoopBell::LoopBell() : fd_(open_bell_descriptor()), generation_(weft_common::fork::generation()) {}

LoopBell::~LoopBell() {
  // In a child the number is no longer ours to close (see renew_in_child).
  if (!here()) return;
  // Left readable, the eventfd would keep the loop of a child that still
  // holds it from ever sleeping.
  std::uint64_t count;
  (void)!::read(fd_, &count, sizeof count);
  close_bell_descriptor(fd_);
}

bool LoopBell::here() const { return generation_ == weft_common::fork::generation(); }

void LoopBell::ring(WaiterPtr waiter) {
  // A parent's bell in a child: its number may name one of the child's files.
  if (!here()) return;
  {
    std::lock_guard lock(mutex_);
    rung_.push_back(std::move(waiter));
  }
  // At every ring, with no flag that a wake-up is pending: one the loop
  // missed is made good by the next ring, and the counter only adds up.
  const std::uint64_t one = 1;
  // Only fails when the counter is full, and then the loop is woken anyway.
  (void)!::write(fd_, &one, sizeof one);
}

void LoopBell::answer() {
  // A loop inherited through fork() still sees the parent's eventfd, which
  // is readable until the parent's loop answers; the waiters rung belong to
  // the parent, and a thread of the parent may have held their lock.
  if (!here()) return;
  std::uint64_t count;
  // Read before taking the batch: a ring after this read writes again.
  (void)!::read(fd_, &count, sizeof count);
  std::vector<std::weak_ptr<Waiter>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(rung_);
  }
  const Names& n = names();
  for (const auto& rung : batch) {
    WaiterPtr waiter = rung.lock();
    // Gone, or no future once its awaitable stopped waiting (cancelled).
    // Held here: the calls below may collect the awaitable.
    kit::Ref future = kit::Ref::borrow(waiter ? waiter->future : nullptr);
    if (!future) continue;
    try {
      if (!is_done(future.get())) kit::own(PyObject_CallMethodOneArg(future.get(), n.set_result, Py_None));
    } catch (const kit::PyErr& e) {
      e.restore();
      PyErr_WriteUnraisable(future.get());
    }
  }
}

void WaitList::remove(const Waiter* waiter) {
  std::erase_if(waiters_, [waiter](const WaiterPtr& w) { return w.get() == waiter; });
}

void ring_all(std::vector<WaiterPtr> waiters) {
  for (WaiterPtr& waiter : waiters) {
    auto bell = waiter->bell;
    bell->ring(std::move(waiter));
  }
}

// ---- the awaitable -------------------------------------------------------------

namespace {

class Kept final : public Poll {
 public:
  kit::Ref poll(const WaiterPtr&, PyObject* kept) override { return kit::Ref::borrow(kept ? kept : Py_None); }
  void forget(const Waiter&) override {}
};

// The Python object: a coroutine-like iterator, awaited once.
struct AwaitableObject {
  PyObject_HEAD
  const char* name;    // Awaitable::name
  PyObject* weakrefs;  // weakref support
  struct State {
    explicit State(std::unique_ptr<Poll> made) : poll(std::move(made)) {}
    // In a forked child the poll's sources are copies whose locks a thread
    // of the parent may have held at the fork: they are left alone.
    weft_common::fork::ProcessBound<std::unique_ptr<Poll>> poll;
    PyObject* kept = nullptr;     // owned
    PyObject* future = nullptr;   // owned; the future the task waits on
    PyObject* waiting = nullptr;  // owned; the loop's set that holds the future meanwhile
    WaiterPtr waiter;             // registered by poll while suspended
    bool finished = false;
  }* state;
};

AwaitableObject* as_awaitable(PyObject* self) { return reinterpret_cast<AwaitableObject*>(self); }

// Leaves the current wait: unregistered, its future let go.
void stop_waiting(AwaitableObject::State& state) {
  if (state.waiter) {
    if (auto* poll = state.poll.get(); poll && *poll) (*poll)->forget(*state.waiter);
    state.waiter->future = nullptr;
    state.waiter.reset();
  }
  if (state.waiting != nullptr && state.future != nullptr && PySet_Discard(state.waiting, state.future) < 0) {
    PyErr_WriteUnraisable(state.waiting);
  }
  Py_CLEAR(state.waiting);
  Py_CLEAR(state.future);
}

void finish(AwaitableObject::State& state) {
  stop_waiting(state);
  if (auto* poll = state.poll.get()) poll->reset();
  Py_CLEAR(state.kept);
  state.finished = true;
}

// A poll, with C++ failures of our own as BridgePanic.
kit::Ref poll_once(AwaitableObject::State& state, const WaiterPtr& waiter) {
  try {
    return (*state.poll.get())->poll(waiter, state.kept);
  } catch (const kit::PyErr&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw kit::PyErr::deferred(bridge_panic_type, e.what());
  }
}

// Raises StopIteration carrying `value` (a tuple stays one value).
PyObject* return_value(kit::Ref value) {
  kit::Ref stop = kit::own(PyObject_CallOneArg(PyExc_StopIteration, value.get()));
  PyErr_SetObject(PyExc_StopIteration, stop.get());
  return nullptr;
}

PyObject* step(PyObject* self) {
  AwaitableObject::State& state = *as_awaitable(self)->state;
  return kit::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (state.finished) throw kit::PyErr::runtime_error("cannot reuse already awaited awaitable");
    if (!state.poll.here()) throw error::to_python_exception(error::RavoError(error::RavoError::Kind::ForeignProcess));
    const Names& n = names();
    if (state.future != nullptr) {
      // A task resumes only once its future is done, so a step before that
      // comes from a second awaiter: refused to it alone, as a coroutine
      // refuses a second await, and the first goes on waiting.
      if (!is_done(state.future)) throw kit::PyErr::runtime_error("awaitable is being awaited already");
      stop_waiting(state);
    }
    kit::Ref outcome;
    try {
      outcome = poll_once(state, nullptr);
      if (!outcome) {
        kit::Ref loop = running_loop();
        LoopSide side = loop_side(loop.get());
        auto waiter = std::make_shared<Waiter>(side.bell);
        outcome = poll_once(state, waiter);
        if (!outcome) {
          // Registered: from here a failure unregisters it (finish). The
          // bell is answered on this thread, so not before this returns.
          state.waiter = waiter;
          kit::Ref future = kit::own(PyObject_CallMethodNoArgs(loop.get(), n.create_future));
          kit::check(PyObject_SetAttr(future.get(), n.future_blocking, Py_True));
          kit::check(PySet_Add(side.waiting.get(), future.get()));
          state.waiting = side.waiting.release();
          state.future = future.release();
          waiter->future = state.future;
          Py_INCREF(state.future);
          return state.future;
        }
      }
    } catch (...) {
      finish(state);
      throw;
    }
    finish(state);
    return return_value(std::move(outcome));
  });
}

// As a coroutine, a fresh awaitable takes only None: a value would be lost.
PyObject* awaitable_send(PyObject* self, PyObject* value) {
  const AwaitableObject::State& state = *as_awaitable(self)->state;
  if (value != Py_None && !state.finished && state.future == nullptr) {
    PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started awaitable");
    return nullptr;
  }
  return step(self);
}

// close() and throw(): the await ends. A task suspended on it is woken by
// cancelling its future, as asyncio.Queue.get() cancels its own when closed
// or thrown into, and then fails on the finished awaitable as on a closed
// coroutine. Not on a closed loop, whose tasks went with it: a loop
// collected while tasks wait on it may close before their coroutines are
// closed. False with an exception set.
bool end_await(AwaitableObject::State& state) {
  kit::Ref future = kit::Ref::borrow(state.future);
  finish(state);
  return kit::guarded(false, [&] {
    if (!future || is_done(future.get())) return true;
    const Names& n = names();
    kit::Ref loop = kit::own(PyObject_CallMethodNoArgs(future.get(), n.get_loop));
    kit::Ref closed = kit::own(PyObject_CallMethodNoArgs(loop.get(), n.is_closed));
    if (PyObject_IsTrue(closed.get()) == 0) kit::own(PyObject_CallMethodNoArgs(future.get(), n.cancel));
    return true;
  });
}

// throw(type[, value[, traceback]]): the await ends with that exception
// (a cancelled task's CancelledError); nothing was taken. A traceback
// argument is not attached: an exception instance carries its own. Thrown
// into once finished: RuntimeError, as a finished coroutine raises. A
// wrong count of arguments is refused before the await is touched, as a
// coroutine refuses it.
PyObject* awaitable_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1) {
    PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
    return nullptr;
  }
  if (nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
    return nullptr;
  }
  AwaitableObject::State& state = *as_awaitable(self)->state;
  if (state.finished) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited awaitable");
    return nullptr;
  }
  if (!end_await(state)) return nullptr;
  PyObject* type = args[0];
  PyObject* value = nargs > 1 ? args[1] : Py_None;
  if (PyExceptionInstance_Check(type)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type)), type);
  } else if (PyExceptionClass_Check(type)) {
    PyErr_SetObject(type, value);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
    return nullptr;
  }
  return nullptr;
}

PyObject* awaitable_close(PyObject* self, PyObject*) {
  if (!end_await(*as_awaitable(self)->state)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* awaitable_await(PyObject* self) {
  Py_INCREF(self);
  return self;
}

int awaitable_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (auto* state = as_awaitable(self)->state) {
    Py_VISIT(state->kept);
    Py_VISIT(state->future);
    Py_VISIT(state->waiting);
  }
  return 0;
}

int awaitable_clear(PyObject* self) {
  if (auto* state = as_awaitable(self)->state) finish(*state);
  return 0;
}

void awaitable_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  auto* object = as_awaitable(self);
  if (object->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  if (object->state != nullptr) {
    finish(*object->state);
    delete object->state;
  }
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* awaitable_qualname(PyObject* self, void*) { return PyUnicode_FromString(as_awaitable(self)->name); }

PyObject* awaitable_name(PyObject* self, void*) {
  const char* name = as_awaitable(self)->name;
  const char* dot = std::strrchr(name, '.');
  return PyUnicode_FromString(dot != nullptr ? dot + 1 : name);
}

PyGetSetDef kAwaitableProperties[] = {
    {"__name__", awaitable_name, nullptr, nullptr, nullptr},
    {"__qualname__", awaitable_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef kAwaitableMembers[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(AwaitableObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef kAwaitableMethods[] = {
    {"send", awaitable_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(awaitable_throw)), METH_FASTCALL, nullptr},
    {"close", awaitable_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kAwaitableSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(awaitable_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(awaitable_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(awaitable_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(step)},
    {Py_am_await, reinterpret_cast<void*>(awaitable_await)},
    {Py_tp_methods, kAwaitableMethods},
    {Py_tp_getset, kAwaitableProperties},
    {Py_tp_members, kAwaitableMembers},
    {0, nullptr},
};

PyType_Spec kAwaitableSpec = {
    "ravo_voice_bridge.Awaitable",
    sizeof(AwaitableObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    kAwaitableSlots,
};

PyTypeObject* awaitable_type() {
  static kit::OnceCell<PyTypeObject*> cell;
  PyTypeObject* const* type = cell.get([]() -> std::optional<PyTypeObject*> {
    PyObject* made = PyType_FromSpec(&kAwaitableSpec);
    if (made == nullptr) return std::nullopt;
    return reinterpret_cast<PyTypeObject*>(made);
  });
  if (type == nullptr) throw kit::PyErr::fetch();
  return *type;
}

}  // namespace

Awaitable kept(const char* name, PyObject* object) { return {name, std::make_unique<Kept>(), object}; }

kit::Ref start(Awaitable awaitable) {
  running_loop();  // raises here, at the call, without a running loop
  PyTypeObject* type = awaitable_type();
  kit::Ref object = kit::own(type->tp_alloc(type, 0));
  auto* state = new AwaitableObject::State(std::move(awaitable.poll));
  Py_XINCREF(awaitable.kept);
  state->kept = awaitable.kept;
  as_awaitable(object.get())->name = awaitable.name;
  as_awaitable(object.get())->state = state;
  return object;
}

}  // namespace ravo_voice::bridge
