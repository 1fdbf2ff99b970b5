// The one error type of the diarization engine. An error is either a cancellation (the run's keep-going callback
// said no: `Kind::ProcessingCancelled`) or a failure with a message, and may wrap the error that caused it, so
// a caller can show the whole chain ("Failed to read mu from plda.npz: member not found") while matching on the
// outermost message or on the kind. Callers recognise cancellation by `is_cancelled()`, never by the text.
//
// Values are immutable and cheap to copy (the cause is shared); any thread may use them.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace corvane::diarize_core {

class DiarizeError {
 public:
  enum class Kind { Failed, ProcessingCancelled };

  // A failure with its own message and no cause.
  static DiarizeError failed(std::string message);
  // The cancellation error: text "Speaker diarization cancelled", debug form "ProcessingCancelled", no cause.
  static DiarizeError cancelled();

  // A failure with `message` whose cause is this error. A cancellation stays as it is: it carries nothing, and
  // wrapping it would hide the kind from callers that look only at the outermost error.
  DiarizeError context(std::string message) const;

  Kind kind() const { return kind_; }
  bool is_cancelled() const { return kind_ == Kind::ProcessingCancelled; }
  // The outermost message only.
  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const DiarizeError* cause() const { return cause_.get(); }
  // The message followed by each cause's message, joined by ": ".
  std::string chain() const;
  // "ProcessingCancelled", or "Failed(\"<message>\")" with the cause's debug form appended as "caused by".
  std::string debug() const;

 private:
  DiarizeError(Kind kind, std::string message, std::shared_ptr<const DiarizeError> cause)
      : kind_(kind), message_(std::move(message)), cause_(std::move(cause)) {}

  Kind kind_;
  std::string message_;
  std::shared_ptr<const DiarizeError> cause_;
};

template <class T>
using DiarizeResult = std::expected<T, DiarizeError>;

inline std::unexpected<DiarizeError> diarize_fail(std::string message) {
  return std::unexpected(DiarizeError::failed(std::move(message)));
}

}  // namespace corvane::diarize_core
