#include "python/run_end.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "python/bindings.h"

namespace tavrin_py {
namespace {

// Written by the handlers, read anywhere; the previous SIGINT action is set before the handler
// is installed and only read while it is.
std::atomic<int> noted{0};
std::atomic<bool> interruptByDefault{false};  // Python's own SIGINT handler is in place
static_assert(std::atomic<bool>::is_always_lock_free, "read by a signal handler");
// The last exit's code and message, written by the loop's thread in on_terminate and read
// with the interpreter lock held once the loop has ended.
std::mutex exitMutex;
int exitCode = 0;
std::string exitMessage;
struct sigaction chainedInterrupt {};
int notesDepth = 0;  // touched with the interpreter lock held

extern "C" void noteInterrupt(int signal, siginfo_t* info, void* context) {
    int none = 0;
    noted.compare_exchange_strong(none, SIGINT);
    // Python's own handler marks the signal, so KeyboardInterrupt follows where Python checks.
    if ((chainedInterrupt.sa_flags & SA_SIGINFO) != 0) {
        chainedInterrupt.sa_sigaction(signal, info, context);
    } else if (chainedInterrupt.sa_handler != SIG_DFL && chainedInterrupt.sa_handler != SIG_IGN) {
        chainedInterrupt.sa_handler(signal);
    }
}

extern "C" void noteTermination(int) {
    int none = 0;
    noted.compare_exchange_strong(none, SIGTERM);
    // Python code that runs on (a callback's loop, a blocking read) is stopped as Ctrl-C stops it;
    // its KeyboardInterrupt becomes SystemExit(143) once the run is ended. Async-signal-safe. A
    // SIGINT handler of the script's own is not run for a SIGTERM.
    if (interruptByDefault.load()) PyErr_SetInterruptEx(SIGINT);
}

bool onMainThread() {
    py::module_ threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

bool pythonDefaultInterrupt() {
    py::module_ signals = py::module_::import("signal");
    return signals.attr("getsignal")(SIGINT).is(signals.attr("default_int_handler"));
}

bool defaultAction(int signal) {
    struct sigaction current {};
    return sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
           current.sa_handler == SIG_DFL;
}

// A start-up busy in the library holds the calling thread and the interpreter lock, so neither
// sees a signal until it returns: this thread does, and asks the library to end the start-up
// (the download stops at its next report; the release itself waits until the start-up is over).
class StartUpWatch {
  public:
    explicit StartUpWatch(Tavrin::StrategyApi& api) : thread_([this, &api] { watch(api); }) {}
    ~StartUpWatch() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        woken_.notify_all();
        thread_.join();
    }
    StartUpWatch(const StartUpWatch&) = delete;
    StartUpWatch& operator=(const StartUpWatch&) = delete;

  private:
    void watch(Tavrin::StrategyApi& api) {
        // A signal handler may not wake a condition variable: the note is polled, often enough
        // for Ctrl-C to take effect well within a second.
        constexpr std::chrono::milliseconds kPoll{50};
        std::unique_lock<std::mutex> lock(mutex_);
        while (!done_) {
            if (noted.load() != 0) {
                lock.unlock();
                api.exit();
                return;
            }
            woken_.wait_for(lock, kPoll);
        }
    }

    std::mutex mutex_;
    std::condition_variable woken_;
    bool done_ = false;
    std::thread thread_;  // last: started once the members it uses exist
};

void writeInterrupted(Tavrin::StrategyApi& api, bool replaying) {
    int date = 0;
    if (replaying) {
        try {
            date = api.date_now();
        } catch (const std::exception&) {
            date = 0;  // no strategy any more: the line without a date
        }
    }
    if (date > 0) {
        PySys_WriteStderr("interrupted at simulated date %d\n", date);
    } else {
        PySys_WriteStderr("interrupted\n");
    }
}

void endRun(Tavrin::StrategyApi& api) {
    api.exit();
    dropAnalyzer();
}

[[noreturn]] void raiseTermination() {
    // The interrupt SIGTERM's note raised may still be pending: run now, it would replace
    // SystemExit wherever Python next checks for signals (in the script's finally, say).
    if (PyErr_CheckSignals() != 0) PyErr_Clear();
    PyErr_SetObject(PyExc_SystemExit, py::int_(128 + SIGTERM).ptr());
    throw py::error_already_set();
}

// After a start-up ended by a signal: SystemExit(143) for SIGTERM whatever the start-up raised;
// for SIGINT the callback's own exception if on_initialize raised one (KeyboardInterrupt,
// typically), else KeyboardInterrupt.
[[noreturn]] void raiseForSignal(int signal, const std::exception_ptr& failure) {
    if (failure && signal != SIGTERM) {
        try {
            std::rethrow_exception(failure);
        } catch (const py::error_already_set&) {
            throw;
        } catch (...) {
            // The library's own failure of the stopped start-up: the signal's exception instead.
        }
    }
    if (signal == SIGTERM) raiseTermination();
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

}  // namespace

SignalNotes::SignalNotes() {
    if (notesDepth++ != 0 || !onMainThread()) return;
    outermost_ = true;
    noted.store(0);
    interruptByDefault.store(pythonDefaultInterrupt());
    if (interruptByDefault.load() && sigaction(SIGINT, nullptr, &previousInterrupt_) == 0) {
        chainedInterrupt = previousInterrupt_;
        struct sigaction mine {};
        mine.sa_sigaction = noteInterrupt;
        mine.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&mine.sa_mask);
        interrupt_ = sigaction(SIGINT, &mine, nullptr) == 0;
    }
    if (defaultAction(SIGTERM) && sigaction(SIGTERM, nullptr, &previousTerminate_) == 0) {
        struct sigaction mine {};
        mine.sa_handler = noteTermination;
        sigemptyset(&mine.sa_mask);
        terminate_ = sigaction(SIGTERM, &mine, nullptr) == 0;
    }
}

SignalNotes::~SignalNotes() {
    --notesDepth;
    if (!outermost_) return;
    if (interrupt_) sigaction(SIGINT, &previousInterrupt_, nullptr);
    if (terminate_) sigaction(SIGTERM, &previousTerminate_, nullptr);
    // Nothing reads the note after this: a stale one must not stop a later start-up on a thread
    // that is not the main one (which does not clear it when it begins).
    noted.store(0);
}

int notedSignal() { return noted.load(); }

void noteRunExit(int code, const std::string& message) {
    std::lock_guard<std::mutex> lock(exitMutex);
    exitCode = code;
    exitMessage = message;
}

void raiseIfRunFailed(Tavrin::StrategyApi& api) {
    std::string line;
    {
        std::lock_guard<std::mutex> lock(exitMutex);
        if (exitCode == 0) return;
        const std::string text = Tavrin::StrategyApi::error_code_to_string(exitCode);
        line = "run failed, code " + std::to_string(exitCode) + " [" + text + "]";
        if (!exitMessage.empty() && exitMessage != text) line += ": " + exitMessage;
        exitCode = 0;  // raised once
    }
    endRun(api);
    throw std::runtime_error(line);
}

int initGuarded(Tavrin::StrategyApi& api, const std::function<int()>& start) {
    noteRunExit(0, "");
    SignalNotes notes;
    int result = 0;
    std::exception_ptr failure;
    {
        StartUpWatch watch(api);
        try {
            result = start();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (const int signal = notedSignal(); signal != 0) {
        writeInterrupted(api, false);
        endRun(api);
        raiseForSignal(signal, failure);
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const py::error_already_set&) {
            endRun(api);  // on_initialize raised: nothing of the run may outlive the script
            throw;
        }
    }
    return result;
}

void endRunAfter(Tavrin::StrategyApi& api, const py::error_already_set& error) {
    if (error.matches(PyExc_KeyboardInterrupt) || notedSignal() == SIGTERM) writeInterrupted(api, true);
    endRun(api);
    // The interrupt SIGTERM's note raised in Python code: the status of SIGTERM instead.
    if (notedSignal() == SIGTERM && error.matches(PyExc_KeyboardInterrupt)) raiseTermination();
}

void raiseNotedTermination() {
    if (notedSignal() == SIGTERM) raiseTermination();
}

}  // namespace tavrin_py
