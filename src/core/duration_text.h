// A duration as the operator reads it in lines and tables. A pure function.
#pragma once

#include <chrono>
#include <string>

namespace nas {

// "10 min", "3 d 2 h 5 s", "45 s"; a negative duration reads as its size.
std::string durationText(std::chrono::seconds duration);

}  // namespace nas
