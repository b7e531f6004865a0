// What a render may use (Limits) and the error value of the template engine (Error), apart from the
// entry points of jinja/environment.hpp so that the engine's parts can name them alone.
#pragma once

#include <cstddef>
#include <string>

namespace mervel::jinja {

// A fault of compiling or rendering a template.
struct Error {
    std::string template_name;
    std::size_t line = 0;  // 1-based
    std::string message;

    // "{template_name}:{line}: {message}"
    std::string to_string() const;
    friend bool operator==(const Error&, const Error&) = default;
};

// The bounds of one render (see jinja/environment.hpp for what exceeding each one gives).
struct Limits {
    std::size_t max_depth = 100;
    std::size_t max_output = std::size_t{64} << 20;
    std::size_t max_iterations = 10'000'000;
};

}  // namespace mervel::jinja
