#include "python/log_bridge.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>

#include <array>
#include <new>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "python/bind/args.hpp"
#include "python/bind/panic.hpp"
#include "python/bind/ref.hpp"
#include "runtime/log.hpp"

namespace quorvex::python {
namespace {

using runtime::log::Level;
using runtime::log::Record;

int python_level(Level level) {
    switch (level) {
        case Level::error: return 40;
        case Level::warn: return 30;
        case Level::info: return 20;
        case Level::debug: return 10;
        case Level::trace: return 5;
    }
    return 0;
}

constexpr std::array<int, 5> kLevelsMostVerboseFirst{5, 10, 20, 30, 40};

/// Records waiting for delivery, at most; beyond, they are counted and dropped.
constexpr std::size_t kMostQueued = 65'536;

class LogBridge final : public runtime::log::Sink {
public:
    explicit LogBridge(py::ref logging) : logging_(std::move(logging)) {}

    bool enabled(Level level, std::string_view target) const noexcept override {
        if (level == Level::trace) return false;  // the ceiling is debug
        const std::shared_lock lock(cache_mutex_);
        const auto it = cache_.find(target);
        if (it == cache_.end()) return true;  // unknown yet: the delivery thread decides
        return it->second.min_level && python_level(level) >= *it->second.min_level;
    }

    void write(Record record) noexcept override {
        try {
            const std::lock_guard lock(queue_mutex_);
            if (closed_) return;
            if (queue_.size() >= kMostQueued) {
                ++dropped_;
                return;  // the delivery thread is awake already: the queue is full
            }
            queue_.push_back(std::move(record));
            if (!thread_.joinable()) thread_ = std::thread([this] { deliver_loop(); });
        } catch (...) {
            return;  // out of memory or no thread: the record is lost, the caller goes on
        }
        wakeup_.notify_one();
    }

    /// At interpreter exit, with the lock held: deliver what is queued here, stop the delivery
    /// thread and join it with the lock released, so that no native thread touches Python during
    /// finalization. Records written afterwards are dropped.
    void close() noexcept {
        std::thread thread;
        {
            const std::lock_guard lock(queue_mutex_);
            closed_ = true;
            thread = std::move(thread_);
        }
        wakeup_.notify_all();
        if (thread.joinable()) {
            Py_BEGIN_ALLOW_THREADS
            thread.join();
            Py_END_ALLOW_THREADS
        }
        std::deque<Record> rest;
        std::uint64_t dropped = 0;
        {
            const std::lock_guard lock(queue_mutex_);
            rest.swap(queue_);
            dropped = std::exchange(dropped_, 0);
        }
        for (Record& record : rest) deliver(record);
        report_dropped(dropped);
    }

    /// In the child of a fork: the delivery thread does not exist there and the locks may have been
    /// held by threads that do not either. Start over with fresh ones; the next record starts a new
    /// delivery thread. (The old objects are overwritten, not destroyed: that would act on the
    /// parent's thread.)
    void forget_parent_threads() noexcept {
        new (&cache_mutex_) std::shared_mutex();
        new (&queue_mutex_) std::mutex();
        new (&wakeup_) std::condition_variable();
        new (&thread_) std::thread();
    }

private:
    struct Target {
        py::ref logger;
        std::optional<int> min_level;  ///< most verbose enabled level; none: nothing enabled
    };

    void deliver_loop() noexcept {
        while (true) {
            std::deque<Record> batch;
            std::uint64_t dropped = 0;
            {
                std::unique_lock lock(queue_mutex_);
                wakeup_.wait(lock, [&] { return closed_ || !queue_.empty(); });
                if (closed_) return;  // close() delivers the rest itself
                batch.swap(queue_);
                dropped = std::exchange(dropped_, 0);  // all after the batch's last record
            }
            const PyGILState_STATE gil = PyGILState_Ensure();
            py::apply_deferred_releases();
            for (Record& record : batch) deliver(record);
            report_dropped(dropped);
            PyGILState_Release(gil);
        }
    }

    /// Requires the interpreter lock.
    void report_dropped(std::uint64_t dropped) noexcept {
        if (dropped == 0) return;
        deliver(Record{Level::warn, "quorvex",
                       std::to_string(dropped) + " log records were dropped: they came faster than logging took them",
                       std::nullopt, std::nullopt});
    }

    /// Requires the interpreter lock.
    void deliver(const Record& record) noexcept {
        const Target* target = lookup(record.target);
        if (target == nullptr) {
            PyErr_WriteUnraisable(nullptr);
            return;
        }
        const int level = python_level(record.level);
        if (record.level == Level::trace || !target->min_level || level < *target->min_level) return;
        if (!pass_on(target->logger.get(), level, record)) PyErr_WriteUnraisable(target->logger.get());
    }

    /// The cached logger of a target, looked up on its first record; null with an error set.
    const Target* lookup(const std::string& name) noexcept {
        {
            const std::shared_lock lock(cache_mutex_);
            if (const auto it = cache_.find(name); it != cache_.end()) return &it->second;
        }
        std::string logger_name;
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (name.compare(i, 2, "::") == 0) {
                logger_name.push_back('.');
                ++i;
            } else {
                logger_name.push_back(name[i]);
            }
        }
        py::ref logger = py::ref::steal(PyObject_CallMethod(logging_.get(), "getLogger", "s#", logger_name.data(),
                                                            static_cast<Py_ssize_t>(logger_name.size())));
        if (!logger) return nullptr;
        Target target{std::move(logger), std::nullopt};
        for (const int level : kLevelsMostVerboseFirst) {
            const py::ref enabled = py::ref::steal(PyObject_CallMethod(target.logger.get(), "isEnabledFor", "i", level));
            if (!enabled) return nullptr;
            const int truth = PyObject_IsTrue(enabled.get());
            if (truth < 0) return nullptr;
            if (truth == 1) {
                target.min_level = level;
                break;
            }
        }
        const std::unique_lock lock(cache_mutex_);
        // Node-based map: the pointer stays valid while other targets are added.
        return &cache_.try_emplace(name, std::move(target)).first->second;
    }

    static bool pass_on(PyObject* logger, int level, const Record& record) {
        const py::ref enabled = py::ref::steal(PyObject_CallMethod(logger, "isEnabledFor", "i", level));
        if (!enabled) return false;
        const int truth = PyObject_IsTrue(enabled.get());
        if (truth <= 0) return truth == 0;
        const py::ref name = py::ref::steal(PyObject_GetAttrString(logger, "name"));
        if (!name) return false;
        const py::ref file = record.file ? py::ref::steal(py::new_str(*record.file)) : py::ref::borrow(Py_None);
        const py::ref message = py::ref::steal(py::new_str(record.message));
        const py::ref args = py::ref::steal(PyTuple_New(0));
        if (!file || !message || !args) return false;
        const py::ref log_record = py::ref::steal(PyObject_CallMethod(
            logger, "makeRecord", "OiOIOOO", name.get(), level, file.get(), record.line.value_or(0), message.get(),
            args.get(), Py_None));
        if (!log_record) return false;
        const py::ref handled = py::ref::steal(PyObject_CallMethod(logger, "handle", "O", log_record.get()));
        return static_cast<bool>(handled);
    }

    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };

    py::ref logging_;

    mutable std::shared_mutex cache_mutex_;  ///< guards `cache_`; never held while calling Python
    std::unordered_map<std::string, Target, StringHash, std::equal_to<>> cache_;

    std::mutex queue_mutex_;  ///< guards `queue_`, `dropped_`, `thread_` and `closed_`
    std::condition_variable wakeup_;
    std::deque<Record> queue_;
    std::uint64_t dropped_ = 0;  ///< records refused since the last delivery took the queue
    std::thread thread_;
    bool closed_ = false;
};

LogBridge* g_bridge = nullptr;  // installed once; lives until the process ends

PyObject* close_at_exit(PyObject*, PyObject*) noexcept {
    if (g_bridge != nullptr) g_bridge->close();
    Py_RETURN_NONE;
}

PyMethodDef kCloseAtExit = {"_close_log_bridge", close_at_exit, METH_NOARGS, nullptr};

void forget_parent_threads_in_child() noexcept {
    if (g_bridge != nullptr) g_bridge->forget_parent_threads();
}

}  // namespace

void install_log_bridge() {
    py::ref logging = py::ref::steal(PyImport_ImportModule("logging"));
    if (!logging) {
        PyErr_Clear();
        panic("Failed to initialize python logging");
    }
    if (g_bridge != nullptr) panic("a logger is already installed in this process");
    auto* bridge = new LogBridge(std::move(logging));
    if (!runtime::log::install_sink(*bridge)) {
        delete bridge;
        panic("a logger is already installed in this process");
    }
    g_bridge = bridge;
    pthread_atfork(nullptr, nullptr, forget_parent_threads_in_child);

    // The delivery thread must be gone before the interpreter finalizes.
    const py::ref atexit = py::ref::steal(PyImport_ImportModule("atexit"));
    const py::ref closer = py::ref::steal(PyCFunction_New(&kCloseAtExit, nullptr));
    if (!atexit || !closer) panic("cannot register the log bridge's exit hook");
    const py::ref registered = py::ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", closer.get()));
    if (!registered) {
        PyErr_Clear();
        panic("cannot register the log bridge's exit hook");
    }
}

}  // namespace quorvex::python
