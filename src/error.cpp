/*
 * Builds and walks a linked chain of errors: context puts a new head in front, and the readers
 * follow the cause pointers down to the root.
 */
#include "error.hpp"

namespace tavrik_wsbridge::error {

Error Error::context(std::string message) && {
  Error outer(std::move(message));
  // Moves the old head, along with its own causes, into shared storage, leaving the object this
  // was called on moved-from.
  outer.cause_ = std::make_shared<const Error>(std::move(*this));
  return outer;
}

// The reference points into the chain, or to this error if it has no cause, so it must not outlive
// them.
const Error& Error::root_cause() const noexcept {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

std::string Error::chain() const {
  std::string out = message_;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    out += ": ";
    out += e->message_;
  }
  return out;
}

std::string Error::debug() const {
  std::string out = message_;
  if (cause_ == nullptr) return out;
  out += "\n\nCaused by:";
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    out += "\n    ";
    out += e->message_;
  }
  return out;
}

Error from_exception(const std::exception_ptr& thrown) {
  try {
    // Needs a non-null pointer; rethrowing a null one is undefined.
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown exception");
  }
}

}  // namespace tavrik_wsbridge::error
