// One nullable text column of a meeting's row, read with the meeting id as the only bound parameter. Tells "no
// such row" (an empty list) apart from a row whose column is NULL (a list holding none).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"
#include "util/result.h"

namespace corvane::audio::common {

// `sql` selects one column and has one parameter, the meeting id. Errors are the database's display texts.
util::Result<std::vector<std::optional<std::string>>> query_meeting_text(const database::Pool& pool,
                                                                          std::string_view sql,
                                                                          const std::string& meeting_id);

}  // namespace corvane::audio::common
