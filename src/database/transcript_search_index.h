// The trigram index over the segment texts of `transcripts`, which lets both transcript searches skip the rows
// that cannot match. It is a prefilter only: for a LIKE pattern it names a superset of the rows the pattern can
// match (its case folding is wider than the store's ASCII LOWER), and the searches still apply their own LIKE
// test to every candidate, so results, their order and their context never depend on the index; only speed does.
//
// The index is the FTS5 table "transcripts_fts" (trigram tokenizer, no position lists, content read from
// `transcripts` itself by rowid). Three triggers on `transcripts` keep it in step: after insert, after update of
// `transcript` and after delete (cascading deletes of a meeting included). Its migration creates the table and
// the triggers and fills the index from the rows already stored, inside the migration's one transaction.
//
// At every open `ensure_transcript_search_index` checks that the table, its shadow tables and the triggers are
// exactly ours and that the index covers exactly the stored rows; otherwise it recreates or refills the index in
// one transaction and logs a warning. A failure there fails the open: a search must never be silently wrong.
//
// Every connection that writes `transcripts` must trust the schema (SQLite's default): SQLite refuses an FTS5
// table inside a trigger when trusted_schema is off. The hardened connections of the imports only read and drop.
//
// Everything here is blocking and runs on the connection it is given (or one lent by the pool); writes run in
// their own transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/pool.h"
#include "database/sqlite.h"

namespace corvane::database {

inline constexpr std::string_view TRANSCRIPT_SEARCH_TABLE = "transcripts_fts";
inline constexpr std::int64_t TRANSCRIPT_SEARCH_INDEX_VERSION = 20260110000000;

// The migration script. Part of the stored checksums: it must never change once released.
inline constexpr std::string_view TRANSCRIPT_SEARCH_INDEX_SQL = R"sql(CREATE VIRTUAL TABLE transcripts_fts USING fts5(
    transcript,
    content = 'transcripts',
    content_rowid = 'rowid',
    tokenize = 'trigram',
    detail = 'none'
);

CREATE TRIGGER transcripts_fts_after_insert AFTER INSERT ON transcripts BEGIN
    INSERT INTO transcripts_fts (rowid, transcript) VALUES (new.rowid, new.transcript);
END;

CREATE TRIGGER transcripts_fts_after_update AFTER UPDATE OF transcript ON transcripts BEGIN
    INSERT INTO transcripts_fts (transcripts_fts, rowid, transcript) VALUES ('delete', old.rowid, old.transcript);
    INSERT INTO transcripts_fts (rowid, transcript) VALUES (new.rowid, new.transcript);
END;

CREATE TRIGGER transcripts_fts_after_delete AFTER DELETE ON transcripts BEGIN
    INSERT INTO transcripts_fts (transcripts_fts, rowid, transcript) VALUES ('delete', old.rowid, old.transcript);
END;

INSERT INTO transcripts_fts (transcripts_fts) VALUES ('rebuild');
)sql";

// How the searches look up candidate rows. `scan` tests every row (the form the index must agree with; the
// differential test and the benchmark use it); `indexed` takes the candidates from the index where it can.
enum class TextMatchLookup { indexed, scan };

// How the gateway's page finds its rows. `scan` tests every row and sorts the matches (the reference form);
// `prefilter` tests only the index's candidates and sorts those; `ordered_walk` walks the rows in the page's order
// (start time, then id) through their index and stops at the page's last row.
enum class PageLookup { scan, prefilter, ordered_walk };

// "scan", "trigram prefilter", "ordered walk".
std::string_view page_lookup_name(PageLookup lookup);

// The cheaper of the two indexed forms for a page of `limit` rows after `offset`, by the index's own estimate:
// it counts the candidates of `prefilter` (trigram_prefilter's expression; none means ordered_walk) up to a
// bound, so the estimate costs at most that many index entries. A rare term keeps the prefilter; for a common
// one the walk meets the page's end after a few rows for every candidate the prefilter would sort. A negative
// `limit` (no limit) always takes the prefilter. Both forms give the same rows.
DbResult<PageLookup> choose_page_lookup(Connection& connection, const std::optional<std::string>& prefilter,
                                        std::int64_t limit, std::int64_t offset);

// The FTS5 query that every row matching a LIKE pattern also matches, or none when the pattern leaves no run of
// three literal characters (the caller scans then). `lowered` is the lower-cased query as it goes into the
// pattern; with `wildcards` its % and _ match anything, otherwise every character is literal. Like LIKE, the
// text ends at the first NUL.
std::optional<std::string> trigram_prefilter(std::string_view lowered, bool wildcards);

// Whether a schema object's name is one of the index's: the table, its shadow tables ("transcripts_fts_data",
// "_idx", "_docsize", "_config") and its triggers. For checks that tell our objects from foreign ones.
bool is_transcript_search_object(std::string_view name);

// What the start-up check found.
struct SearchIndexCheck {
  bool objects_ours = true;  // the table, its shadow tables and the triggers exist exactly as the migration made them
  bool rows_agree = true;    // the index holds exactly the rowids of `transcripts`
  std::string reason;        // empty when both hold
};
DbResult<SearchIndexCheck> check_transcript_search_index(Connection& connection);

// Refills the index from `transcripts` (in the caller's transaction, if any).
DbStatus rebuild_transcript_search_index(Connection& connection);

// The start-up step: checks, and recreates or refills the index with a warning when the check fails.
DbStatus ensure_transcript_search_index(const Pool& pool);

}  // namespace corvane::database
