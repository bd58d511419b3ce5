// Error values of the program.
//
// An `Error` is either empty (no error) or refers to one immutable message.
// Copies share the message, and two errors are equal only when they come
// from the same `Error::New` call: callers recognise an error by identity,
// never by its text, so an error built later with the same words is a
// different error.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tarvex {

class Error {
 public:
  Error() = default;

  // Makes a new error, distinct from every other, with the given message.
  static Error New(std::string message) {
    Error e;
    e.message_ = std::make_shared<const std::string>(std::move(message));
    return e;
  }

  explicit operator bool() const { return message_ != nullptr; }

  // Returns the message, or an empty text for no error.
  const std::string& Message() const {
    static const std::string kNone;
    return message_ ? *message_ : kNone;
  }

  friend bool operator==(const Error& a, const Error& b) {
    return a.message_ == b.message_;
  }

 private:
  std::shared_ptr<const std::string> message_;
};

}  // namespace tarvex
