#pragma once

#include <exception>

#include "host/host.h"

// A run asked to stop, by a signal or by the user's Cancel. Thrown at the run's safe points and
// caught where the package folder is put back.
namespace kpa::host {

class Interrupted : public std::exception {
public:
    // 0 for the user's Cancel.
    explicit Interrupted(int signal_number) : signal_number_(signal_number) {}
    int signal_number() const { return signal_number_; }
    const char* what() const noexcept override {
        return signal_number_ == 0 ? "Bundling cancelled" : "Bundling interrupted by a signal";
    }

private:
    int signal_number_;
};

// A safe point: throws Interrupted once a stop signal has arrived.
inline void stop_if_signalled() {
    if (const int number = stop_signal(); number != 0) {
        throw Interrupted(number);
    }
}

}  // namespace kpa::host
