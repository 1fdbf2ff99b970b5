#include "diarize_core/error.h"

#include "util/debug_format.h"

namespace corvane::diarize_core {

DiarizeError DiarizeError::failed(std::string message) { return DiarizeError(Kind::Failed, std::move(message), {}); }

DiarizeError DiarizeError::cancelled() {
  return DiarizeError(Kind::ProcessingCancelled, "Speaker diarization cancelled", {});
}

DiarizeError DiarizeError::context(std::string message) const {
  if (is_cancelled()) return *this;
  return DiarizeError(Kind::Failed, std::move(message), std::make_shared<const DiarizeError>(*this));
}

std::string DiarizeError::chain() const {
  std::string out = message_;
  for (const DiarizeError* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message_;
  }
  return out;
}

std::string DiarizeError::debug() const {
  if (is_cancelled()) return "ProcessingCancelled";
  std::string out = "Failed(" + util::debug_str(message_) + ")";
  if (cause_) out += " caused by " + cause_->debug();
  return out;
}

}  // namespace corvane::diarize_core
