#include "framework/Subject.hpp"

#include <algorithm>

namespace framework {

void Subject::attach(Observer* observer)
{
    observers_.push_back(observer);
}

void Subject::detach(Observer* observer)
{
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void Subject::notify()
{
    // A copy: an observer may detach itself while it is told.
    auto observers = observers_;
    for (Observer* observer : observers)
        observer->update(this);
}

}  // namespace framework
