#include "bridge.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge_module.hpp"
#include "runtime/spawn.hpp"

namespace ravo_voice::bridge {
namespace {

using weft_common::runtime::JoinHandle;
using weft_common::runtime::Task;

// The Python side of one awaitable: made, used and freed only under the
// interpreter lock (by the caller's thread, then by the hand-over thread).
struct Handover {
  kit::Ref loop, future, context, kept;
};

// A finished work: its outcome (null when it was cancelled) and its
// Handover. Destroying one never touches Python: an undelivered Handover is
// leaked, which only happens once the interpreter is finalising.
struct Completion {
  Handover* handover = nullptr;
  DeliveryPtr delivery;
};

// The cancellation request of one awaitable: set by the future's
// done-callback, seen by the work when it starts or while it waits.
struct Abort {
  std::mutex mutex;
  bool requested = false;
  JoinHandle<void> work;

  void request() {
    std::lock_guard lock(mutex);
    requested = true;
    work.abort();
  }
};

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

bool interpreter_finalising() { return !Py_IsInitialized() || _Py_IsFinalizing(); }

class Runtime {
 public:
  Runtime() {
    std::thread([this] { run_works(); }).detach();
    std::thread([this] { run_handovers(); }).detach();
  }

  // Made at first use and never released: its threads run until the
  // process ends, and no static destructor waits for them.
  static Runtime& get() {
    static Runtime* runtime = new Runtime();
    return *runtime;
  }

  void submit(Work work, Handover* handover, std::shared_ptr<Abort> abort) {
    asio::post(io_, [this, work = std::move(work), handover, abort = std::move(abort)]() mutable {
      std::lock_guard lock(abort->mutex);
      if (abort->requested) {
        hand_over({handover, nullptr});
        return;
      }
      abort->work = weft_common::runtime::spawn(io_.get_executor(), run(std::move(work), handover));
    });
  }

 private:
  Task<void> run(Work work, Handover* handover) {
    DeliveryPtr delivery;
    std::exception_ptr failure;
    try {
      delivery = co_await work();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && !weft_common::runtime::is_cancellation(failure)) {
      std::string message = "unknown failure";
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (...) {
      }
      delivery = bridge::failure(kit::Failure(bridge_panic_type, std::move(message)));
    }
    hand_over({handover, std::move(delivery)});
  }

  void hand_over(Completion completion) {
    {
      std::lock_guard lock(mutex_);
      completions_.push_back(std::move(completion));
    }
    ready_.notify_one();
  }

  void run_works() {
    name_thread("ravo bridge");
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception&) {
        // A handler that threw ends only itself; the other works go on.
      }
    }
  }

  void run_handovers();

  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_{io_.get_executor()};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Completion> completions_;
};

// ---- the hand-over, under the interpreter lock ----------------------------

// What the loop thread receives: the future and its outcome.
struct Settlement {
  kit::Ref future, result, error;
  DeliveryPtr delivery;
};

// Whether the future can still take an outcome; false also when asking fails.
bool accepts_outcome(PyObject* future) {
  PyObject* done = PyObject_CallMethod(future, "done", nullptr);
  if (done == nullptr) {
    PyErr_WriteUnraisable(future);
    return false;
  }
  bool accepts = done == Py_False;
  Py_DECREF(done);
  return accepts;
}

constexpr const char* kSettlement = "ravo_voice.settlement";

void free_settlement(PyObject* capsule) { delete static_cast<Settlement*>(PyCapsule_GetPointer(capsule, kSettlement)); }

// Loop thread: sets the outcome unless the future was cancelled meanwhile.
// The delivery leaves the settlement at once, so that whatever keeps this
// callback alive (a handle, a traceback) keeps no item from its queue.
PyObject* settle(PyObject* capsule, PyObject*) {
  return kit::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto* settlement = static_cast<Settlement*>(PyCapsule_GetPointer(capsule, kSettlement));
    if (settlement == nullptr) throw kit::PyErr::fetch();
    DeliveryPtr delivery = std::move(settlement->delivery);
    if (delivery && accepts_outcome(settlement->future.get())) {
      kit::Ref name = kit::own(PyUnicode_FromString(settlement->error ? "set_exception" : "set_result"));
      PyObject* outcome = settlement->error ? settlement->error.get() : settlement->result.get();
      kit::own(PyObject_CallMethodOneArg(settlement->future.get(), name.get(), outcome));
      delivery->delivered();
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef kSettle = {"settle", settle, METH_NOARGS, nullptr};

// Hands the completion's outcome to its loop (interpreter lock held).
// call_soon_threadsafe may let go of the lock; a thread the interpreter
// ends there unwinds through here, and the kit's references then leave
// their objects alone.
void deliver(Completion& completion) {
  std::unique_ptr<Handover> handover(std::exchange(completion.handover, nullptr));
  if (!completion.delivery || !accepts_outcome(handover->future.get())) return;
  auto owned = std::make_unique<Settlement>(Settlement{handover->future, {}, {}, std::move(completion.delivery)});
  Settlement* settlement = owned.get();
  try {
    settlement->result = settlement->delivery->to_python(handover->kept.get());
  } catch (const kit::PyErr& e) {
    settlement->error = e.exception();
  } catch (const std::exception& e) {
    settlement->error = kit::PyErr::internal(e.what()).exception();
  }
  kit::Ref capsule;  // keeps the settlement alive in the handler below
  try {
    capsule = kit::own(PyCapsule_New(settlement, kSettlement, free_settlement));
    owned.release();
    kit::Ref callback = kit::own(PyCFunction_New(&kSettle, capsule.get()));
    kit::Ref name = kit::own(PyUnicode_FromString("call_soon_threadsafe"));
    kit::Ref keywords = kit::own(Py_BuildValue("(s)", "context"));
    PyObject* args[] = {handover->loop.get(), callback.get(), handover->context.get()};
    kit::own(PyObject_VectorcallMethod(name.get(), args, 2, keywords.get()));
  } catch (const kit::PyErr& e) {
    // A closed loop, say: the outcome is dropped, and what it holds goes
    // back now, before the report can keep the callback alive.
    settlement->delivery.reset();
    e.restore();
    PyErr_WriteUnraisable(handover->loop.get());
  }
}

void Runtime::run_handovers() {
  name_thread("ravo handover");
  std::vector<Completion> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !completions_.empty(); });
      for (auto& completion : completions_) batch.push_back(std::move(completion));
      completions_.clear();
    }
    // Once the interpreter is going away its records are left alone
    // (leaked); the deliveries themselves are plain C++.
    if (!interpreter_finalising()) {
      // Taking the lock while the interpreter exits ends this thread.
      kit::Gil gil;
      for (auto& completion : batch) {
        try {
          deliver(completion);
        } catch (const std::exception&) {
          // Out of memory, say: this outcome is lost, the others go on.
        }
      }
    }
    batch.clear();
  }
}

// ---- the awaitable, on the caller's thread ----------------------------------

void free_abort(PyObject* capsule) {
  delete static_cast<std::shared_ptr<Abort>*>(PyCapsule_GetPointer(capsule, "ravo_voice.abort"));
}

// The future's done-callback: a cancelled future stops its work.
PyObject* on_done(PyObject* capsule, PyObject* future) {
  return kit::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto* abort = static_cast<std::shared_ptr<Abort>*>(PyCapsule_GetPointer(capsule, "ravo_voice.abort"));
    if (abort == nullptr) throw kit::PyErr::fetch();
    kit::Ref cancelled = kit::own(PyObject_CallMethod(future, "cancelled", nullptr));
    if (cancelled.get() == Py_True) (*abort)->request();
    Py_RETURN_NONE;
  });
}

PyMethodDef kOnDone = {"on_done", on_done, METH_O, nullptr};

kit::Ref call_function(const char* module_name, const char* function) {
  kit::Ref module = kit::own(PyImport_ImportModule(module_name));
  return kit::own(PyObject_CallMethod(module.get(), function, nullptr));
}

}  // namespace

DeliveryPtr kept_object() {
  class Kept final : public Delivery {
    kit::Ref to_python(PyObject* kept) override { return kit::Ref::borrow(kept ? kept : Py_None); }
  };
  return std::make_unique<Kept>();
}

DeliveryPtr failure(kit::Failure failure) {
  class Failed final : public Delivery {
   public:
    explicit Failed(kit::Failure failure) : failure_(std::move(failure)) {}
    kit::Ref to_python(PyObject*) override { throw failure_.to_py_err(); }

   private:
    kit::Failure failure_;
  };
  return std::make_unique<Failed>(std::move(failure));
}

DeliveryPtr failure(const error::RavoError& error) { return failure(error::to_failure(error)); }

Task<DeliveryPtr> resolved(DeliveryPtr delivery) { co_return delivery; }

DeliveryPtr end_of_stream() {
  return failure(kit::Failure([] { return PyExc_StopAsyncIteration; }));
}

kit::Ref start(Awaitable awaitable) {
  kit::Ref loop = call_function("asyncio", "get_running_loop");
  Runtime* runtime;
  try {
    runtime = &Runtime::get();
  } catch (const std::system_error& e) {
    throw kit::PyErr::internal(std::string("the asyncio bridge could not start: ") + e.what());
  }
  kit::Ref future = kit::own(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  kit::Ref context = kit::own(PyContext_CopyCurrent());

  auto abort = std::make_shared<Abort>();
  auto held = std::make_unique<std::shared_ptr<Abort>>(abort);
  kit::Ref capsule = kit::own(PyCapsule_New(held.get(), "ravo_voice.abort", free_abort));
  held.release();
  kit::Ref callback = kit::own(PyCFunction_New(&kOnDone, capsule.get()));
  kit::Ref add = kit::own(PyUnicode_FromString("add_done_callback"));
  kit::own(PyObject_CallMethodOneArg(future.get(), add.get(), callback.get()));

  auto* handover = new Handover{std::move(loop), future, std::move(context), kit::Ref::borrow(awaitable.kept)};
  runtime->submit(std::move(awaitable.work), handover, std::move(abort));
  return future;
}

}  // namespace ravo_voice::bridge
