#include "config/batch_abort_flags.h"

#include <gtest/gtest.h>

namespace corvane::config {
namespace {

struct FlagReset {
  ~FlagReset() {
    disarm_batch_abort();
    IMPORT_PAUSED = IMPORT_CANCELLED = RETRANSCRIPTION_PAUSED = RETRANSCRIPTION_CANCELLED = false;
  }
};

TEST(BatchAbortFlags, OnlyTheArmedKindsCallsStopAndOnlyOnItsOwnFlags) {
  FlagReset reset;
  IMPORT_PAUSED = true;
  // Not armed: nothing stops, even the import's own calls.
  EXPECT_FALSE(batch_abort_requested(BatchAudioJob::Import));
  {
    BatchAbortArming arming(BatchAudioJob::Import);
    EXPECT_TRUE(batch_abort_requested(BatchAudioJob::Import));
    EXPECT_FALSE(batch_abort_requested(std::nullopt));  // a live chunk borrowing the engine
    EXPECT_FALSE(batch_abort_requested(BatchAudioJob::Retranscription));
    RETRANSCRIPTION_CANCELLED = true;
    EXPECT_FALSE(batch_abort_requested(BatchAudioJob::Retranscription));  // armed for the import only
  }
  EXPECT_FALSE(batch_abort_requested(BatchAudioJob::Import));
  EXPECT_EQ(CURRENT_BATCH_KIND.load(), 0);
  BatchAbortArming arming(BatchAudioJob::Retranscription);
  EXPECT_TRUE(batch_abort_requested(BatchAudioJob::Retranscription));
}

}  // namespace
}  // namespace corvane::config
