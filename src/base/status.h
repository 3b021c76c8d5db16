// Errors as values.
//
// A Status is either success or an error carrying a message text, the
// system's own words ("bad request", "pairing key: illegal base64 data").
// Copies share the message, so a Status defined once (a fixed error that
// callers tell apart) can be compared by identity with Is(). Wrap() keeps
// the cause after a colon, as in "pairing key: <cause>".
//
// Result<T> is a value or a Status error. One made from a success Status,
// which holds neither, is the error "Result made from a success Status with
// no value" instead, so that the mistake shows wherever it is read.
//
// Both are [[nodiscard]]: a caller either handles the error or says with
// (void) why it may be dropped; the build treats an ignored one as an error.
//
// Thread safety: a Status is immutable and may be shared between threads.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quillora {

class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;

  static Status OK() { return Status(); }
  static Status Error(std::string message) {
    return Status(std::make_shared<const std::string>(std::move(message)));
  }
  // "<prefix><cause's message>"; a successful cause gives success.
  static Status Wrap(const std::string& prefix, const Status& cause) {
    if (cause.ok()) return cause;
    return Error(prefix + cause.message());
  }

  bool ok() const { return msg_ == nullptr; }
  explicit operator bool() const = delete;

  // The message text; empty for success.
  const std::string& message() const {
    static const std::string kEmpty;
    return msg_ ? *msg_ : kEmpty;
  }

  // True when both are success or both are the same error value (identity,
  // not text): an error made by Error() equals only its own copies.
  bool Is(const Status& other) const { return msg_ == other.msg_; }

 private:
  explicit Status(std::shared_ptr<const std::string> msg) : msg_(std::move(msg)) {}
  std::shared_ptr<const std::string> msg_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status error)  // NOLINT
      : status_(error.ok() ? Status::Error("Result made from a success Status with no value") : std::move(error)) {}

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }

  // REQUIRES: ok().
  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace quillora
