#pragma once
// Errors are values: an operation returns its result or one human-readable message.
#include <expected>
#include <string>

template <class T>
using Result = std::expected<T, std::string>;
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }
