// The summary pipeline's one size measure of a text, and the two cutters built on it. No tokenizer is run: each
// character costs a fixed number of hundredths of a token by script (ASCII 35; Devanagari to Sinhala and Thai
// 225; Hebrew and Arabic 175; everything else 100) and a text's estimate is the ceiling of the sum.
//
// `chunk_text` cuts a long text into overlapping chunks that each fit a token budget, cutting after the last ". "
// of the window, else after its last blank (U+0020 only), else hard at the budget; a full stop or blank that
// would keep less than half the window's cost is passed over for the hard cut, so every chunk but the last
// holds at least half a window. The next chunk repeats the longest tail of the previous one that costs at most
// the overlap. Cuts fall between characters only.
// `pack_into_batches` joins items with a separator into batches that fit a budget; an item larger than the
// budget is a batch of its own and is never split.
//
// All pure: no errors, callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::summary {

std::uint64_t estimate_tokens(std::string_view text);

std::vector<std::string> chunk_text(std::string_view text, std::uint64_t max_tokens, std::uint64_t overlap_tokens);

std::vector<std::string> pack_into_batches(const std::vector<std::string>& items, std::uint64_t budget_tokens,
                                           std::string_view separator);

}  // namespace corvane::summary
