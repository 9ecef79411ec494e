#pragma once

#include <vector>

namespace framework {

class Subject;

// Told by a Subject when it changes.
class Observer {
public:
    virtual ~Observer() = default;
    // Called synchronously on the thread that calls Subject::notify.
    virtual void update(Subject* subject) = 0;
};

// Keeps a list of observers that it does not own and notifies them in order.
// No lock: attach, detach and notify run on one thread.
class Subject {
public:
    virtual ~Subject() = default;

    // Appends the observer (no check for duplicates).
    void attach(Observer* observer);
    // Removes every occurrence of the observer.
    void detach(Observer* observer);
    // Calls update(this) on every attached observer in list order.
    void notify();

private:
    std::vector<Observer*> observers_;
};

}  // namespace framework
