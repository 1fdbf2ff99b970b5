/*
 * Maps the three credential enums to their texts and back, and decides whether held scopes cover a
 * required one. One table per enum serves both directions, so a text that is written out parses
 * again to the same value. A stored scope list goes through split_scopes into names and through
 * scopes_lenient into enum values; join_scopes leads back to the stored form.
 */
#include "gateway/auth/scope.h"

#include <algorithm>
#include <array>
#include <utility>

#include "util/split.h"

namespace corvane::gateway {
namespace {

// Compares whole texts in table order, so "Read" or " read" matches no row and gives nullopt.
template <class E, std::size_t N>
std::optional<E> parse_named(const std::array<std::pair<E, std::string_view>, N>& names, std::string_view text) {
  for (const auto& [value, name] : names) {
    if (name == text) return value;
  }
  return std::nullopt;
}

// A value without a table row gives an empty text, so a new enumerator needs its row before it can
// be written or parsed.
template <class E, std::size_t N>
std::string_view name_of(const std::array<std::pair<E, std::string_view>, N>& names, E value) {
  for (const auto& [v, name] : names) {
    if (v == value) return name;
  }
  return {};
}

constexpr std::array<std::pair<Scope, std::string_view>, 4> SCOPES{{
    {Scope::Read, "read"}, {Scope::Record, "record"}, {Scope::Write, "write"}, {Scope::Delete, "delete"}}};
constexpr std::array<std::pair<ConsumerKind, std::string_view>, 4> KINDS{{{ConsumerKind::FirstParty, "first_party"},
                                                                           {ConsumerKind::Assistant, "assistant"},
                                                                           {ConsumerKind::Key, "key"},
                                                                           {ConsumerKind::Device, "device"}}};
constexpr std::array<std::pair<Reach, std::string_view>, 2> REACHES{
    {{Reach::Computer, "computer"}, {Reach::Network, "network"}}};

}  // namespace

std::string_view scope_text(Scope scope) { return name_of(SCOPES, scope); }
std::optional<Scope> parse_scope(std::string_view text) { return parse_named(SCOPES, text); }
std::string_view consumer_kind_text(ConsumerKind kind) { return name_of(KINDS, kind); }
std::optional<ConsumerKind> parse_consumer_kind(std::string_view text) { return parse_named(KINDS, text); }
std::string_view reach_text(Reach reach) { return name_of(REACHES, reach); }
std::optional<Reach> parse_reach(std::string_view text) { return parse_named(REACHES, text); }

bool scope_satisfied(const std::vector<Scope>& held, Scope required) {
  // Record and write imply read, delete does not: {Delete} fails a read, {Delete, Record} passes
  // it through Record.
  if (required == Scope::Read) {
    return std::any_of(held.begin(), held.end(), [](Scope s) { return s != Scope::Delete; });
  }
  return std::find(held.begin(), held.end(), required) != held.end();
}

std::string join_scopes(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ",";
    out += names[i];
  }
  return out;
}

std::vector<std::string> split_scopes(std::string_view text) {
  std::vector<std::string> out;
  // "read,,write" gives "read", "" and "write", copied so that the result outlives the viewed
  // text.
  for (std::string_view piece : util::split_keeping_empty(text, ',')) out.emplace_back(piece);
  return out;
}

std::vector<Scope> scopes_lenient(const std::vector<std::string>& names) {
  std::vector<Scope> out;
  for (const auto& name : names) {
    // An unknown name grants nothing but does not spoil the list: {"read", "admin", "read"}
    // becomes {Read, Read}.
    if (auto scope = parse_scope(name)) out.push_back(*scope);
  }
  return out;
}

}  // namespace corvane::gateway
