#pragma once

// boost.python's wrapper includes Python.h with the settings it needs.
#include <boost/python/detail/wrap_python.hpp>

namespace kexpy {

// Lets the interpreter's other threads run while this thread waits outside
// Python: the constructor releases the calling thread's interpreter lock,
// the destructor takes it back (also when an exception leaves the scope, so
// boost.python converts results and translates exceptions with the lock
// held). Between the two, the thread must not touch any Python object.
//
// Threads: construct and destroy on the same thread, which holds the
// interpreter lock at construction.
class ScopedGilRelease {
public:
    ScopedGilRelease() : state_(PyEval_SaveThread()) {}
    ~ScopedGilRelease() { PyEval_RestoreThread(state_); }

    ScopedGilRelease(const ScopedGilRelease&) = delete;
    ScopedGilRelease& operator=(const ScopedGilRelease&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace kexpy
