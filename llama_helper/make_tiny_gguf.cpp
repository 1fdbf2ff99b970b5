// Test support: writes a tiny random-weight LLaMA model as a GGUF file (2 layers, width 64, the vocabulary of the
// given vocab-only GGUF file), so the helper's real loading and decoding can be tested without model weights.
//
//   make_tiny_gguf <vocab.gguf> <out.gguf> [seed]
#include <gguf.h>
#include <llama.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Called by llama.cpp for a tensor it wants filled. The generator arrives through user_data and
// keeps its state between calls, so the weights depend on the seed and on the order of the calls.
// The tensor has to be F32: the buffer holds one float per element, and ggml_nbytes bytes are
// copied out of it.
void fill_random(ggml_tensor* tensor, void* user_data) {
  auto& rng = *static_cast<std::mt19937*>(user_data);
  std::normal_distribution<float> normal(0.f, 0.02f);
  std::vector<float> values(static_cast<std::size_t>(ggml_nelements(tensor)));
  // Normalisation weights multiply the normalised activations, so 1 leaves them as they are, while
  // random values near 0 would almost wipe them out.
  const bool is_norm = std::string(tensor->name).find("norm") != std::string::npos;
  for (auto& v : values) v = is_norm ? 1.f : normal(rng);
  ggml_backend_tensor_set(tensor, values.data(), 0, ggml_nbytes(tensor));
}

void quiet(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s vocab.gguf out.gguf [seed]\n", argv[0]);
    return 2;
  }
  llama_log_set(quiet, nullptr);
  llama_backend_init();
  gguf_init_params params{/*no_alloc=*/true, /*ctx=*/nullptr};
  gguf_context* vocab = gguf_init_from_file(argv[1], params);
  if (!vocab) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  gguf_context* meta = gguf_init_empty();
  // Takes over the key-value pairs, tokenizer included, so the vocabulary context can be freed at
  // once.
  gguf_set_kv(meta, vocab);
  gguf_free(vocab);
  const auto tokens = gguf_find_key(meta, "tokenizer.ggml.tokens");
  const auto n_vocab = static_cast<std::uint32_t>(gguf_get_arr_n(meta, tokens));
  // Set after the copy, so these values replace the same keys brought in from the vocabulary file.
  gguf_set_val_str(meta, "general.architecture", "llama");
  gguf_set_val_u32(meta, "llama.vocab_size", n_vocab);
  gguf_set_val_u32(meta, "llama.context_length", 32768);
  gguf_set_val_u32(meta, "llama.embedding_length", 64);
  gguf_set_val_u32(meta, "llama.feed_forward_length", 128);
  gguf_set_val_u32(meta, "llama.block_count", 2);
  gguf_set_val_u32(meta, "llama.attention.head_count", 2);
  gguf_set_val_u32(meta, "llama.attention.head_count_kv", 2);
  // Width of one attention head: 64 / 2 heads = 32.
  gguf_set_val_u32(meta, "llama.rope.dimension_count", 32);
  gguf_set_val_f32(meta, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
  // Without a seed argument the seed is 42, so repeated runs draw the same numbers; text that is
  // not a number gives 0 through atoi.
  std::mt19937 rng(argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 42u);
  llama_model* model = llama_model_init_from_user(meta, fill_random, &rng, llama_model_default_params());
  if (!model) {
    std::fprintf(stderr, "llama_model_init_from_user failed\n");
    return 1;
  }
  llama_model_save_to_file(model, argv[2]);
  llama_model_free(model);
  gguf_free(meta);
  llama_backend_free();
  return 0;
}
