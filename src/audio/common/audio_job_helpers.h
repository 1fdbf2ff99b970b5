// Helpers of the audio batch jobs (import and retranscription): moving the word timings of one transcribed speech
// segment from segment time onto the recording's timeline, and the names of the two batch-job kinds that can hold
// the batch-audio slot.
#pragma once

#include <vector>

#include "config/batch_audio_slot.h"
#include "database/meetings_repository.h"

namespace corvane::audio::common {

using config::BatchAudioJob;
using config::batch_audio_job_name;
using database::WordTiming;

// The words with valid times, moved by the segment's start, in input order. Times are whole milliseconds: the
// offset is the start rounded to a millisecond (halves away from zero; negative or NaN gives 0) and each word
// time is rounded the same way before it is added. A word whose start or end is not finite or below zero is
// dropped with a warning; negative zero counts as zero. Never fails.
std::vector<WordTiming> offset_words_to_recording_relative(std::vector<WordTiming> words, double segment_start_s);

}  // namespace corvane::audio::common
