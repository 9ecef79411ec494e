#pragma once

#include <exception>

namespace PowerBoardManager {

// A value was read from the data store before the board reported it.
// what(): "Invalid data".
class InvalidData : public std::exception {
public:
    const char* what() const noexcept override;
};

}  // namespace PowerBoardManager
