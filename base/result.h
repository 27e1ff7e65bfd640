// Errors as values: an operation that can fail returns Result<T>, which holds
// either the value or an error text. Turned into a message at the boundary.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace lumvane {

// A kind of error that a caller acts on. Kinds are told apart by identity,
// never by wording: each is one object (an inline constexpr variable),
// declared beside the code that makes its errors, and the text stays free
// to say what it likes.
struct ErrorKind {
  const char* name;  // for a reader of the code; never compared
};

struct Error {
  std::string message;
  const ErrorKind* kind = nullptr;  // none for an error only to be shown

  bool is(const ErrorKind& k) const { return kind == &k; }
};

inline Error errorf(std::string message) { return Error{std::move(message)}; }
inline Error errorf(const ErrorKind& kind, std::string message) { return Error{std::move(message), &kind}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error err) : v_(std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const std::string& error() const { return std::get<1>(v_).message; }
  // Whether this failed with an error of that kind.
  bool is(const ErrorKind& k) const { return !ok() && std::get<1>(v_).is(k); }
  Error takeError() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Result<void>: success or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return err_.message; }
  bool is(const ErrorKind& k) const { return failed_ && err_.is(k); }
  Error takeError() && { return std::move(err_); }

 private:
  Error err_;
  bool failed_ = false;
};

using Status = Result<void>;

// The text of the current errno, as the platform words it.
std::string errnoText(int err);
// "what: errno text", the usual form of a failed system call.
Error sysError(const std::string& what, int err);

}  // namespace lumvane
