#include "database/transcript_search_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "database/migrations.h"
#include "util/log.h"
#include "util/utf8.h"

namespace corvane::database {

namespace {

constexpr std::string_view kLogTarget = "corvane::database::transcript_search_index";

// More terms narrow the candidates less and less while each one costs a walk of its row list: a long query
// keeps a spread of its trigrams. Any subset still names a superset of the matches.
constexpr std::size_t kMaxTrigrams = 16;

struct SchemaRow {
  std::string type;
  std::string sql;
  bool operator==(const SchemaRow&) const = default;
};
using SchemaRows = std::map<std::string, SchemaRow>;  // by name

// Our objects all carry the table's name as prefix: the table, its four shadow tables and the three triggers.
constexpr std::string_view kOwnObjectsSql =
    "SELECT name, type, sql FROM sqlite_master WHERE name = 'transcripts_fts' OR "
    "name LIKE 'transcripts\\_fts\\_%' ESCAPE '\\'";

DbResult<SchemaRows> read_own_objects(Connection& c) {
  auto rows = c.query<std::pair<std::string, SchemaRow>>(
      kOwnObjectsSql, {}, [](Statement& s) -> DbResult<std::pair<std::string, SchemaRow>> {
        auto name = s.get_text(0);
        if (!name) return db_fail(name.error());
        auto type = s.get_text(1);
        if (!type) return db_fail(type.error());
        auto sql = s.get_opt_text(2);
        if (!sql) return db_fail(sql.error());
        return std::pair{std::move(*name), SchemaRow{std::move(*type), sql->value_or("")}};
      });
  if (!rows) return db_fail(rows.error());
  return SchemaRows(std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
}

// The objects exactly as the migrations make them, learnt once by running them on a scratch database.
const DbResult<SchemaRows>& expected_objects() {
  static const DbResult<SchemaRows> objects = []() -> DbResult<SchemaRows> {
    OpenOptions o;
    o.create = true;
    o.foreign_keys = false;
    auto c = Connection::open(":memory:", o);
    if (!c) return db_fail(c.error());
    for (const auto& m : migrations()) {
      if (auto r = c->execute_script(m.sql); !r) return db_fail(r.error());
    }
    return read_own_objects(*c);
  }();
  return objects;
}

// Drops whatever of ours exists under our names and runs the migration's script again (create and fill). The
// names are those our own migrations gave the objects on the scratch database, plain identifiers.
DbStatus recreate(Connection& c, const SchemaRows& expected) {
  for (const auto& [name, row] : expected) {
    if (row.type == "trigger") {
      if (auto r = c.execute_script(fmt::format("DROP TRIGGER IF EXISTS \"{}\"", name)); !r) return r;
    }
  }
  if (auto r = c.execute_script(fmt::format("DROP TABLE IF EXISTS \"{}\"", TRANSCRIPT_SEARCH_TABLE)); !r) return r;
  // Shadow tables left without their table (dropping the table drops those it still knows).
  for (const auto& [name, row] : expected) {
    if (row.type == "table" && name != TRANSCRIPT_SEARCH_TABLE) {
      if (auto r = c.execute_script(fmt::format("DROP TABLE IF EXISTS \"{}\"", name)); !r) return r;
    }
  }
  return c.execute_script(TRANSCRIPT_SEARCH_INDEX_SQL);
}

std::string fts_string(std::u32string_view chars) {
  std::string out = "\"";
  for (char32_t ch : chars) {
    if (ch == U'"') out += '"';
    util::utf8_append(out, ch);
  }
  out += '"';
  return out;
}

}  // namespace

bool is_transcript_search_object(std::string_view name) {
  const auto& expected = expected_objects();
  return name == TRANSCRIPT_SEARCH_TABLE || (expected && expected->contains(std::string(name)));
}

std::optional<std::string> trigram_prefilter(std::string_view lowered, bool wildcards) {
  lowered = lowered.substr(0, lowered.find('\0'));
  std::vector<std::u32string> runs(1);
  for (std::size_t pos = 0; pos < lowered.size();) {
    const char32_t ch = util::utf8_next(lowered, pos);
    if (wildcards && (ch == U'%' || ch == U'_')) {
      runs.emplace_back();
    } else {
      runs.back().push_back(ch);
    }
  }
  // Every row whose text holds a run also holds each of its trigrams, whatever the case of its letters.
  std::vector<std::u32string> picked;
  auto pick = [&](std::u32string trigram) {
    if (std::find(picked.begin(), picked.end(), trigram) == picked.end()) picked.push_back(std::move(trigram));
  };
  for (const auto& run : runs) {
    if (run.size() < 3) continue;
    for (std::size_t i = 0; i + 3 <= run.size(); i += 3) pick(run.substr(i, 3));
    pick(run.substr(run.size() - 3));
  }
  if (picked.empty()) return std::nullopt;
  if (picked.size() > kMaxTrigrams) {
    std::vector<std::u32string> spread;
    for (std::size_t k = 0; k < kMaxTrigrams; ++k) spread.push_back(picked[k * picked.size() / kMaxTrigrams]);
    picked = std::move(spread);
  }
  std::string expr;
  for (const auto& trigram : picked) {
    if (!expr.empty()) expr += ' ';
    expr += fts_string(trigram);
  }
  return expr;
}

std::string_view page_lookup_name(PageLookup lookup) {
  switch (lookup) {
    case PageLookup::scan: return "scan";
    case PageLookup::prefilter: return "trigram prefilter";
    case PageLookup::ordered_walk: return "ordered walk";
  }
  return "scan";
}

DbResult<PageLookup> choose_page_lookup(Connection& connection, const std::optional<std::string>& prefilter,
                                        std::int64_t limit, std::int64_t offset) {
  if (!prefilter) return PageLookup::ordered_walk;
  if (limit < 0) return PageLookup::prefilter;
  // Fewer candidates than this are cheap to test and sort whatever the page.
  constexpr std::int64_t kProbe = 2000;
  struct Probe {
    std::int64_t candidates = 0;
    std::optional<std::int64_t> last_candidate, first_row, last_row;
  };
  const Value params[] = {Value(*prefilter), Value(kProbe)};
  auto probe = connection.query_optional<Probe>(
      "SELECT count(*), max(rowid), (SELECT min(rowid) FROM transcripts), (SELECT max(rowid) FROM transcripts) "
      "FROM (SELECT rowid FROM transcripts_fts WHERE transcripts_fts MATCH ?1 LIMIT ?2)",
      params, [](Statement& s) -> DbResult<Probe> {
        auto candidates = s.get_int64(0);
        auto last_candidate = s.get_opt_int64(1);
        auto first_row = s.get_opt_int64(2);
        auto last_row = s.get_opt_int64(3);
        if (!candidates || !last_candidate || !first_row || !last_row) {
          return db_fail(DbError::column("unreadable search index estimate"));
        }
        return Probe{*candidates, *last_candidate, *first_row, *last_row};
      });
  if (!probe) return db_fail(probe.error());
  const Probe& p = probe->value();
  if (p.candidates < kProbe || !p.last_candidate || !p.first_row || !p.last_row) return PageLookup::prefilter;
  // The candidates' density over the rowids the probe covered, taken for the whole store: the prefilter reads
  // about density x rows candidates in rowid order and sorts them, keeping offset + limit of them; the walk
  // reads about (offset + limit) / density rows in the page's order. A walked row costs more than a candidate
  // (another page of the table for each), a deep page's sort more than a shallow one's (it holds every row up
  // to the page's end); at a million segments the two balance out, so rows are weighed alike.
  constexpr double kWalkRowCost = 1.0;
  const double covered = static_cast<double>(*p.last_candidate - *p.first_row) + 1.0;
  const double density = static_cast<double>(p.candidates) / std::max(covered, 1.0);
  const double rows = static_cast<double>(*p.last_row - *p.first_row) + 1.0;
  const double needed = static_cast<double>(limit) + static_cast<double>(std::max<std::int64_t>(offset, 0));
  return kWalkRowCost * needed / density < density * rows ? PageLookup::ordered_walk : PageLookup::prefilter;
}

DbResult<SearchIndexCheck> check_transcript_search_index(Connection& connection) {
  const auto& expected = expected_objects();
  if (!expected) return db_fail(expected.error());
  auto actual = read_own_objects(connection);
  if (!actual) return db_fail(actual.error());
  SearchIndexCheck out;
  for (const auto& [name, row] : *expected) {
    auto it = actual->find(name);
    if (it == actual->end()) {
      out.objects_ours = false;
      out.reason = fmt::format("{} {} is missing", row.type, name);
      return out;
    }
    if (it->second != row) {
      out.objects_ours = false;
      out.reason = fmt::format("{} {} differs from ours", row.type, name);
      return out;
    }
  }
  // Equal counts, sums and bounds of the rowids: cheap enough for every start-up (one pass over the smallest
  // index of each table), and a changed rowid set shows in them.
  struct Summary {
    std::int64_t rows = 0, indexed = 0;
    double row_sum = 0, indexed_sum = 0;
    std::optional<std::int64_t> row_min, row_max, indexed_min, indexed_max;
  };
  auto summary = connection.query_optional<Summary>(
      "SELECT (SELECT count(*) FROM transcripts), (SELECT count(*) FROM transcripts_fts_docsize), "
      "(SELECT total(rowid) FROM transcripts), (SELECT total(id) FROM transcripts_fts_docsize), "
      "(SELECT min(rowid) FROM transcripts), (SELECT max(rowid) FROM transcripts), "
      "(SELECT min(id) FROM transcripts_fts_docsize), (SELECT max(id) FROM transcripts_fts_docsize)",
      {}, [](Statement& s) -> DbResult<Summary> {
        Summary v;
        auto rows = s.get_int64(0);
        auto indexed = s.get_int64(1);
        auto row_sum = s.get_double(2);
        auto indexed_sum = s.get_double(3);
        auto row_min = s.get_opt_int64(4);
        auto row_max = s.get_opt_int64(5);
        auto indexed_min = s.get_opt_int64(6);
        auto indexed_max = s.get_opt_int64(7);
        if (!rows || !indexed || !row_sum || !indexed_sum || !row_min || !row_max || !indexed_min || !indexed_max) {
          return db_fail(DbError::column("unreadable search index summary"));
        }
        return Summary{*rows, *indexed, *row_sum, *indexed_sum, *row_min, *row_max, *indexed_min, *indexed_max};
      });
  if (!summary) return db_fail(summary.error());
  const Summary& s = summary->value();
  if (s.rows != s.indexed || s.row_sum != s.indexed_sum || s.row_min != s.indexed_min || s.row_max != s.indexed_max) {
    out.rows_agree = false;
    out.reason = fmt::format("index covers {} segment(s), the store holds {}", s.indexed, s.rows);
  }
  return out;
}

DbStatus rebuild_transcript_search_index(Connection& connection) {
  return connection.execute_script("INSERT INTO transcripts_fts (transcripts_fts) VALUES ('rebuild')");
}

DbStatus ensure_transcript_search_index(const Pool& pool) {
  auto lease = pool.acquire();
  if (!lease) return db_fail(lease.error());
  Connection& c = lease->get();
  auto check = check_transcript_search_index(c);
  if (!check) return db_fail(check.error());
  if (check->objects_ours && check->rows_agree) return {};

  CZ_WARN("Transcript search index is inconsistent ({}); rebuilding it", check->reason);
  auto tx = Transaction::begin(c, Transaction::Mode::Immediate);
  if (!tx) return db_fail(tx.error());
  DbStatus fixed = check->objects_ours ? rebuild_transcript_search_index(c) : recreate(c, *expected_objects());
  if (!fixed) return db_fail(DbError::other("failed to rebuild the transcript search index: " + fixed.error().text()));
  if (auto r = tx->commit(); !r) return r;
  CZ_INFO("Transcript search index rebuilt");
  return {};
}

}  // namespace corvane::database
