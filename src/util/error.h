// Errors are values. An Error is either empty (success) or carries a message and an
// optional cause. Wrapping keeps the cause, so fixed errors that callers branch on
// (a single object each, like the store's not-found errors) are recognised by
// identity through any number of wrappers with `is`.
//
// Thread-safety: an Error is immutable once made; copies share the same record.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace tarrow {

class Error {
 public:
  // The empty error: success.
  Error() = default;

  // A new error with its own message.
  static Error make(std::string message) {
    Error e;
    e.rep_ = std::make_shared<const Rep>(Rep{std::move(message), nullptr});
    return e;
  }

  // A new error whose full message is `message` and whose cause is `cause` (the
  // "%w" form: the caller has already put the cause's text into the message).
  static Error wrapped(std::string message, const Error& cause) {
    Error e;
    e.rep_ = std::make_shared<const Rep>(Rep{std::move(message), cause.rep_});
    return e;
  }

  // prefix + cause's message, with `cause` travelling on: wrap("tlsutil: loading cert: ", err).
  static Error wrap(const std::string& prefix, const Error& cause) {
    return wrapped(prefix + cause.message(), cause);
  }

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  const std::string& message() const {
    static const std::string empty;
    return rep_ ? rep_->message : empty;
  }

  // The wrapped cause, or the empty error.
  Error cause() const {
    Error e;
    if (rep_) e.rep_ = rep_->cause;
    return e;
  }

  // True when this error or any error in its cause chain is `target` itself.
  bool is(const Error& target) const {
    if (!target.rep_) return !rep_;
    for (auto r = rep_; r; r = r->cause)
      if (r == target.rep_) return true;
    return false;
  }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  std::shared_ptr<const Rep> rep_;
};

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }

  const Error& error() const {
    static const Error none;
    return ok() ? none : std::get<Error>(v_);
  }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

// The error for a failed C library call on a file, from its errno value: "open /x/y: No
// such file or directory". Defined by the platform layer (os/error.h), which also gives
// the causes callers branch on (ErrNotExist, ErrExist, ErrNoSpace).
Error osError(const std::string& op, const std::string& path, int errnum);

// The cause of an osError for a full volume (or an exhausted quota): err.is(ErrNoSpace).
inline const Error ErrNoSpace = Error::make("no space left on the volume");

}  // namespace tarrow
