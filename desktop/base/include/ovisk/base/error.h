#pragma once

#include <any>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovisk {

// An error with its chain of contexts. Each failing step wraps its cause with a short phrase;
// `message()` is the outermost phrase, `chain()` the whole chain joined with ": ".
// A failure that callers act on carries a typed payload, found with `payload<T>()`.
class Error {
 public:
  explicit Error(std::string message) { messages_.push_back(std::move(message)); }

  // An operating-system error: its text and the system's code (errno or GetLastError).
  static Error os(std::string message, long code) {
    Error e(std::move(message));
    e.os_code_ = code;
    return e;
  }

  Error&& context(std::string outer) && {
    messages_.insert(messages_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  template <class T>
  Error&& with_payload(T value) && {
    payload_ = std::move(value);
    return std::move(*this);
  }
  template <class T>
  const T* payload() const {
    return std::any_cast<T>(&payload_);
  }

  const std::string& message() const { return messages_.front(); }
  // Innermost message: the root cause.
  const std::string& root() const { return messages_.back(); }
  const std::vector<std::string>& messages() const { return messages_; }
  std::string chain() const {
    std::string out;
    for (const auto& m : messages_) {
      if (!out.empty()) out += ": ";
      out += m;
    }
    return out;
  }
  std::optional<long> os_code() const { return os_code_; }

 private:
  std::vector<std::string> messages_;  // outermost first
  std::optional<long> os_code_;
  std::any payload_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Wraps the error of `r`, if any, with `outer`.
template <class T>
Result<T> with_context(Result<T> r, std::string outer) {
  if (!r) return std::unexpected<Error>(std::move(r.error()).context(std::move(outer)));
  return r;
}

// Runs `step`, whose exceptions must still take its failure road: what it throws becomes its
// error, "`what`: " and the exception's text.
template <class Step>
auto errors_from_exceptions(std::string_view what, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception& e) {
    return fail(std::string(what) + ": " + e.what());
  } catch (...) {
    return fail(std::string(what) + ": unknown exception");
  }
}

}  // namespace ovisk

#define OVISK_CONCAT_INNER(a, b) a##b
#define OVISK_CONCAT(a, b) OVISK_CONCAT_INNER(a, b)

// Evaluates a Result<void>-like expression and returns its error from the enclosing function.
#define OVISK_TRY(expr)                                                   \
  do {                                                                    \
    auto ovisk_try_r_ = (expr);                                           \
    if (!ovisk_try_r_) return ::ovisk::fail(std::move(ovisk_try_r_.error())); \
  } while (0)

// Declares `decl` from the value of a Result expression, or returns its error.
#define OVISK_TRY_ASSIGN(decl, expr) OVISK_TRY_ASSIGN_IMPL(OVISK_CONCAT(ovisk_try_v_, __LINE__), decl, expr)
#define OVISK_TRY_ASSIGN_IMPL(tmp, decl, expr)                 \
  auto tmp = (expr);                                           \
  if (!tmp) return ::ovisk::fail(std::move(tmp.error()));      \
  decl = std::move(*tmp)
