// The gateway's path filter: no local file-system path leaves the API. Free texts that may hold paths (job
// messages and errors, stored summary errors, recording failures, bridged event texts) pass through
// `redact_paths`; fields that are paths by nature are cut to their last component with `basename`.
//
// redact_paths works on the pieces between single spaces, so the spacing of the text is kept exactly. A piece
// holding a user folder ("/Users/", else "/home/", else "\Users\", first occurrence, case-sensitive) loses the
// user's name: "open /Users/u1/Music/a.wav failed" becomes "open ~/Music/a.wav failed", "C:\Users\u1\x.wav"
// becomes "C:~\x.wav". Any other piece that starts with "/", holds a "\" or has a ":" as its second byte is cut
// to its basename ("/Volumes/Disk/rec/a.wav" becomes "a.wav"); relative pieces stay ("rec/a.wav").
//
// basename strips trailing "/" and "\" and answers what follows the last separator ("/srv/dir/" gives "dir",
// "/" gives ""). Both are pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace corvane::gateway {

std::string redact_paths(std::string_view text);
std::string basename(std::string_view path);

}  // namespace corvane::gateway
