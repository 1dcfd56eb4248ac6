#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace korvix {

// A failure travels as a value up to the command line, which alone prints it.
// The message is complete but for the "korvix: " prefix.
struct failure {
    std::string message;
    bool not_found = false;  // the file does not exist (a missing level file ends the level set)
    bool interrupted = false;  // a signal stopped the job before it changed anything
    // What was done before the failure and is told before it, each a line:
    // an image put back as it was before an interrupted run, say.
    std::vector<std::string> told_before = {};
};

struct done {};

template <typename T>
class result {
public:
    result(T value) : state_(std::move(value)) {}
    result(failure error) : state_(std::move(error)) {}

    bool ok() const { return std::holds_alternative<T>(state_); }
    explicit operator bool() const { return ok(); }

    T& value() { return std::get<T>(state_); }
    const T& value() const { return std::get<T>(state_); }
    const failure& error() const { return std::get<failure>(state_); }

private:
    std::variant<T, failure> state_;
};

}  // namespace korvix
