/*
 * Records a crash caused by a panic, an uncaught exception or a fatal signal before the process
 * ends. install first prepares what the handlers need (recorder, header bytes, folder descriptor,
 * module table, alternate stack) and sets the signal handlers last. panic and on_terminate go
 * through record_fatal to the PanicRecorder, which redacts, writes and logs with ordinary C++;
 * on_signal formats into fixed buffers instead. They share the atomic g_going_down, so the first
 * failure makes the record and the abort that follows is merely handed to the previous signal
 * action.
 */
#include "app/crash_evidence_hook.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <elf.h>
#include <link.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <exception>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/crash_evidence.h"
#include "config/app_paths.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::app::crash_evidence {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHookTarget = "corvane::app::crash_evidence::hook";
constexpr std::chrono::seconds kRepeatWindow{60};
constexpr std::string_view kNoLocation = "unknown:0";

std::string current_thread_name() {
  char name[64] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "unnamed";
  return name;
}

std::string record_content(std::string_view header, const PanicInfo& info, std::string_view location,
                           std::string_view payload, std::string_view backtrace) {
  return fmt::format("{}\ncaught=unknown\nthread={}\nlocation={}\npayload={}\nbacktrace:\n{}\n", header, info.thread,
                     location, payload, backtrace);
}

// ---- process-wide hook state -------------------------------------------------------------------------------

std::atomic<bool> g_installed{false};
PanicRecorder* g_recorder = nullptr;  // lives for the whole process
std::terminate_handler g_prev_terminate = nullptr;
// Set once a record for this process's end was made, so the abort that follows is not recorded twice.
std::atomic<bool> g_going_down{false};
// Set when that record is complete. A second failing thread waits for it (bounded) before it ends the process,
// so the first thread's record is not cut off half-written.
std::atomic<bool> g_record_done{false};

// Waits for at most 300 steps of 10 ms, about 3 seconds. The limit matters when the recording
// thread itself crashes: its signal handler then waits for a record that nobody will finish, and
// must still go on to end the process.
void wait_for_record() {
  struct timespec step {0, 10'000'000};
  for (int i = 0; i < 300 && !g_record_done.load(); ++i) ::nanosleep(&step, nullptr);
}

// Every signal whose default action ends the process with a core: each of them is a crash to record.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGTRAP, SIGSYS};
// Indexed by signal number, filled by install and read by on_signal to hand the signal on.
struct sigaction g_prev_actions[NSIG];

// Everything the signal handler needs, prepared at install.
int g_crash_dirfd = -1;
// Static storage, because the heap may be locked or damaged when a signal arrives. The header is
// stored without a terminator, so g_header_len has to be used with it.
char g_header[4096];
std::size_t g_header_len = 0;
char g_signal_buffer[CRASH_RECORD_MAX_BYTES];
void* g_frames[64];
alignas(16) char g_alt_stack[64 * 1024];

// The modules loaded at install, so that the signal handler can name a frame's module and offset without
// calling into the dynamic loader (not safe there). Modules loaded later show their absolute address only.
struct ModuleRange {
  std::uintptr_t base = 0;  // load address: addresses in the file are relative to it
  std::uintptr_t low = 0, high = 0;
  char name[64] = {};
};
ModuleRange g_modules[128];
int g_module_count = 0;
char g_build_id[2 * 64 + 1] = {};

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// dl_iterate_phdr calls this once for each loaded module. Returning 1 ends the walk, which happens
// when the table is full; further modules then show as plain addresses.
int note_module(dl_phdr_info* info, size_t, void*) {
  const bool program = g_module_count == 0;  // the first entry is the program itself
  if (g_module_count >= static_cast<int>(std::size(g_modules))) return 1;
  ModuleRange& m = g_modules[g_module_count];
  m.base = info->dlpi_addr;
  // Starts at the top so that the first segment replaces it. If it is still there after the loop,
  // the module has no loadable segment and is not stored.
  m.low = UINTPTR_MAX;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      m.low = std::min<std::uintptr_t>(m.low, info->dlpi_addr + ph.p_vaddr);
      m.high = std::max<std::uintptr_t>(m.high, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    } else if (program && ph.p_type == PT_NOTE && g_build_id[0] == '\0') {
      // Notes: namesz, descsz, type, name (padded to 4), descriptor (padded to 4).
      auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
      const unsigned char* end = p + ph.p_memsz;
      while (p + sizeof(ElfW(Nhdr)) <= end) {
        auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
        const unsigned char* name = p + sizeof(ElfW(Nhdr));
        // Rounds the name size up to a multiple of 4: 5 takes 8 bytes, while "GNU" with its
        // terminator is exactly 4.
        const unsigned char* desc = name + ((note->n_namesz + 3) & ~3u);
        if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0 &&
            desc + note->n_descsz <= end) {
          // g_build_id has room for 128 hex digits and a terminator, hence at most 64 bytes. Each
          // byte gives two digits, high half first: 0xa7 becomes "a7", and a 20-byte id gives 40
          // digits.
          std::size_t n = std::min<std::size_t>(note->n_descsz, 64);
          for (std::size_t k = 0; k < n; ++k) {
            g_build_id[2 * k] = "0123456789abcdef"[desc[k] >> 4];
            g_build_id[2 * k + 1] = "0123456789abcdef"[desc[k] & 0xf];
          }
          g_build_id[2 * n] = '\0';
          // Leaves the note loop only. The segments that follow must still widen low and high.
          break;
        }
        p = desc + ((note->n_descsz + 3) & ~3u);
      }
    }
  }
  if (m.low == UINTPTR_MAX) return 0;
  if (program) {
    char exe[4096];
    // The loader reports the program itself with an empty name, so its name comes from this link.
    // readlink adds no terminator, so one byte is kept free for it.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    // The last byte of the zeroed array is not written, so a long name is cut at 63 characters and
    // still ends properly.
    std::strncpy(m.name, n > 0 ? base_name(exe) : std::string(EXECUTABLE_NAME).c_str(), sizeof m.name - 1);
  } else {
    std::strncpy(m.name, base_name(info->dlpi_name ? info->dlpi_name : ""), sizeof m.name - 1);
  }
  ++g_module_count;
  return 0;
}

void note_modules() {
  g_module_count = 0;
  ::dl_iterate_phdr(note_module, nullptr);
}

const ModuleRange* module_of(std::uintptr_t address) {
  for (int i = 0; i < g_module_count; ++i) {
    if (address >= g_modules[i].low && address < g_modules[i].high) return &g_modules[i];
  }
  return nullptr;
}

// A bounded append-only text buffer usable inside a signal handler.
struct SignalText {
  char* data;
  std::size_t cap;
  std::size_t len = 0;
  void add(const char* s, std::size_t n) {
    // Text that does not fit is dropped, so len never passes cap and cap - len cannot wrap. A full
    // buffer shortens the record instead of failing.
    n = std::min(n, cap - len);
    std::memcpy(data + len, s, n);
    len += n;
  }
  void add(const char* s) { add(s, std::strlen(s)); }
  // Digits are produced lowest first and copied out in reverse, and the do-while makes 0 print as
  // "0". With width 3, 7 becomes "007"; a number longer than width is written in full.
  void add_uint(std::uint64_t v, int width = 0, char pad = '0') {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 && n < 24);
    for (int i = n; i < width; ++i) add(&pad, 1);
    while (n > 0) add(&tmp[--n], 1);
  }
  void add_hex(std::uintptr_t v) {
    char tmp[2 * sizeof v];
    int n = 0;
    do {
      tmp[n++] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v != 0);
    add("0x");
    while (n > 0) add(&tmp[--n], 1);
  }
};

// "0x<address>" and, when known, " <module>+0x<offset>".
void add_frame(SignalText& text, std::uintptr_t address) {
  text.add_hex(address);
  if (const ModuleRange* m = module_of(address)) {
    text.add(" ");
    text.add(m->name);
    text.add("+");
    // The offset stays the same between runs although the load address changes: base
    // 0x7f0000000000 and address 0x7f0000001a2b give +0x1a2b.
    text.add_hex(address - m->base);
  }
}

// Civil date from days since 1970-01-01 (proleptic Gregorian), without the C library.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Shifts the count to start at 0000-03-01, so that a leap day falls at the end of its year. Day
  // 0 gives z = 719468, era 4, doe 135080, yoe 369 and doy 306; mp is then 10, which means day 1
  // of month 1, and the year 1969 is raised to 1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGABRT: return "SIGABRT";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
  }
  return "signal";
}

// Runs inside a signal handler, where the interrupted code may hold the heap lock. It therefore
// builds its text in fixed buffers, works out the date itself and relies on what install made
// ready.
void write_signal_record(int sig) {
  char thread[17] = {};
  if (::prctl(PR_GET_NAME, thread, 0, 0, 0) != 0 || thread[0] == '\0') std::memcpy(thread, "unnamed", 8);

  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const std::int64_t secs = ts.tv_sec;
  std::int64_t days = secs / 86400, rem = secs % 86400;
  // Division rounds towards zero, so a time before 1970 needs correcting: -1 second gives day 0
  // and rem -1, which becomes day -1 and 86399, or 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);

  char name_buf[96];
  // One byte is kept out of the capacity for the terminator set below. The name has the same form
  // as that of record_file_name, so prune sorts both kinds together.
  SignalText name{name_buf, sizeof name_buf - 1};
  name.add("crash-");
  name.add_uint(static_cast<std::uint64_t>(year), 4);
  name.add_uint(month, 2);
  name.add_uint(day, 2);
  name.add("T");
  name.add_uint(static_cast<std::uint64_t>(rem / 3600), 2);
  name.add_uint(static_cast<std::uint64_t>(rem / 60 % 60), 2);
  name.add_uint(static_cast<std::uint64_t>(rem % 60), 2);
  name.add(".");
  name.add_uint(static_cast<std::uint64_t>(ts.tv_nsec / 1'000'000), 3);
  name.add("Z-");
  name.add_uint(static_cast<std::uint64_t>(::getpid()));
  name.add(".txt");
  name_buf[name.len] = '\0';

  SignalText text{g_signal_buffer, sizeof g_signal_buffer};
  text.add(g_header, g_header_len);
  text.add("\ncaught=unknown\nthread=");
  text.add(thread);
  text.add("\nlocation=");
  text.add(kNoLocation.data(), kNoLocation.size());
  text.add("\npayload=fatal signal ");
  text.add(signal_name(sig));
  const std::size_t line_start = g_header_len + 1;  // the "[PANIC]" line reuses the middle of the record
  const std::size_t line_end = text.len;
  text.add("\nbuild_id=");
  text.add(g_build_id[0] ? g_build_id : "unknown");
  text.add("\nbacktrace:\n");
  const int frames = ::backtrace(g_frames, 64);
  for (int i = 0; i < frames && static_cast<std::size_t>(i) < BACKTRACE_MAX_FRAMES; ++i) {
    if (i > 0) text.add("\n");
    text.add_uint(static_cast<std::uint64_t>(i), 4, ' ');
    text.add(": ");
    add_frame(text, reinterpret_cast<std::uintptr_t>(g_frames[i]));
  }
  text.add("\n");

  if (g_crash_dirfd >= 0) {
    // Opening relative to the folder descriptor needs no path to be built here. An existing file
    // of the same name is appended to, and the budget below counts what it already holds.
    int fd = ::openat(g_crash_dirfd, name_buf, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      struct stat st {};
      std::size_t budget = 0;
      if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < CRASH_RECORD_MAX_BYTES) {
        budget = CRASH_RECORD_MAX_BYTES - static_cast<std::size_t>(st.st_size);
      }
      std::size_t n = std::min(budget, text.len);
      std::size_t off = 0;
      while (off < n) {
        ssize_t w = ::write(fd, g_signal_buffer + off, n - off);
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
      }
      ::fdatasync(fd);
      ::close(fd);
    }
  }
  // The log facade allocates, so the signal path announces itself on standard error only.
  static constexpr char kPrefix[] = "[PANIC] ";
  (void)!::write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
  // Prints the part from "caught=" to the end of the payload, with blanks for line breaks, so that
  // it stays on one line.
  for (std::size_t i = line_start; i < line_end; ++i) {
    char c = g_signal_buffer[i] == '\n' ? ' ' : g_signal_buffer[i];
    (void)!::write(STDERR_FILENO, &c, 1);
  }
  (void)!::write(STDERR_FILENO, "\n", 1);
}

void on_signal(int sig, siginfo_t*, void*) {
  // exchange returns the old value, so just one caller sees false and writes. After panic or
  // on_terminate the flag is already set, and their abort makes no second record.
  if (!g_going_down.exchange(true)) {
    write_signal_record(sig);
    g_record_done.store(true);
  } else {
    wait_for_record();
  }
  // Hand the signal on: the previous disposition (the default when it was "ignore") ends the process.
  struct sigaction prev = g_prev_actions[sig];
  // sa_handler is valid only without SA_SIGINFO, so the flag is tested first. Under SIG_IGN the
  // raise below would have no effect and the program would run on. The signal is blocked while
  // this handler runs, so the raised one is delivered when it returns.
  if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler == SIG_IGN) prev.sa_handler = SIG_DFL;
  ::sigaction(sig, &prev, nullptr);
  ::raise(sig);
}

// The flag is never cleared, so there is one such record per process; a later caller waits for it
// and returns. An exception while recording is swallowed so that g_record_done is still set, or
// waiting threads would sit out the whole limit.
void record_fatal(const PanicInfo& info) {
  if (g_going_down.exchange(true)) {
    wait_for_record();
    return;
  }
  try {
    if (g_recorder) g_recorder->record(info, capture_backtrace());
  } catch (...) {
  }
  g_record_done.store(true);
}

[[noreturn]] void on_terminate() {
  // Set per thread: if terminate is entered again while this handler is at work, the second entry
  // skips recording and goes straight to the previous handler or abort.
  static thread_local bool inside = false;
  if (!inside) {
    inside = true;
    PanicInfo info{std::string(kNoLocation), current_thread_name(), {}};
    // Throwing the exception again lets the catch clauses pick its text by type; other types leave
    // the payload empty. ep is null when terminate was called without an exception, as for a
    // joinable std::thread being destroyed.
    if (auto ep = std::current_exception()) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        info.payload = e.what();
      } catch (const std::string& s) {
        info.payload = s;
      } catch (const char* s) {
        info.payload = s ? s : "";
      } catch (...) {
      }
    }
    try {
      record_fatal(info);
    } catch (...) {
    }
  }
  if (g_prev_terminate) g_prev_terminate();
  std::abort();
}

}  // namespace

// ---- PanicRecorder ------------------------------------------------------------------------------------------

PanicRecorder::PanicRecorder(std::string header, std::optional<fs::path> crash_dir, SteadyClock steady,
                             WallClock wall)
    : header_(std::move(header)), crash_dir_(std::move(crash_dir)), steady_(std::move(steady)), wall_(std::move(wall)) {
  if (!steady_) steady_ = [] { return std::chrono::steady_clock::now(); };
  if (!wall_) wall_ = [] { return std::chrono::system_clock::now(); };
}

bool PanicRecorder::is_repeat(const std::string& location) {
  // Never wait here: a panic while the list is held must not block on itself.
  std::unique_lock lock(seen_mutex_, std::try_to_lock);
  // When the list is held elsewhere, the location counts as new: a double record is accepted, a
  // blocked or lost one is not.
  if (!lock.owns_lock()) return false;
  const auto now = steady_();
  // Old entries go before the search, so the same location is a repeat after 59 seconds and is
  // recorded again after 60. A repeat does not renew the time, so the window runs from the last
  // recorded panic.
  std::erase_if(seen_, [&](const auto& entry) { return now - entry.second >= kRepeatWindow; });
  if (std::any_of(seen_.begin(), seen_.end(), [&](const auto& e) { return e.first == location; })) return true;
  seen_.emplace_back(location, now);
  return false;
}

bool PanicRecorder::record(const PanicInfo& info, std::string_view backtrace) {
  if (is_repeat(info.location)) return false;
  // Redact before cutting, so a secret is never left half-recognisable at the cut.
  const std::string payload = sanitize_payload(util::redact_secrets(util::redact_paths_in_text(info.payload)));
  const std::string location = util::redact_paths_in_text(info.location);
  // Without a folder, the log line below is still written.
  if (crash_dir_) {
    write_record(*crash_dir_, record_file_name(wall_(), static_cast<std::uint32_t>(::getpid())),
                 record_content(header_, info, location, payload, render(backtrace)));
  }
  emit_bounded(fmt::format("[PANIC] caught=unknown thread={} location={} payload={}", info.thread, location, payload));
  return true;
}

// ---- steps --------------------------------------------------------------------------------------------------

std::string sanitize_payload(std::string_view payload) {
  std::string out(util::utf8_cut(payload, PANIC_PAYLOAD_MAX_CHARS));
  // Swaps byte for byte, so the length stays within the cut. Bytes of multi-byte characters are
  // 0x80 or above and are left alone. Line breaks become blanks, so a payload cannot start a new
  // line in the record.
  for (char& c : out) {
    if (c == '"' || c == '`') {
      c = '\'';
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = ' ';
    }
  }
  return out;
}

// Reads the number before the first colon: "  12: main" gives 12. An empty or non-digit part gives
// nullopt, and render then treats the line as plain text.
std::optional<std::uint64_t> frame_index(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view number = line.substr(0, colon);
  while (!number.empty() && (number.front() == ' ' || number.front() == '\t')) number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before multiplying: up to this limit, v * 10 + 9 still fits in 64 bits.
    if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::string render(std::string_view text) {
  std::string out;
  bool first = true;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Stops at the first frame at the limit, so frames 0 to BACKTRACE_MAX_FRAMES - 1 remain,
    // together with unnumbered lines that come before the stop.
    if (auto idx = frame_index(line); idx && *idx >= BACKTRACE_MAX_FRAMES) break;
    if (!first) out += '\n';
    out.append(line);
    first = false;
  }
  return out;
}

std::string capture_backtrace() {
  void* frames[128];
  const int n = ::backtrace(frames, 128);
  // backtrace_symbols returns one malloc block for the array and its strings, so a single free
  // releases it all. If it returns null, the loop prints the bare addresses.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    out += fmt::format("{:>4}: ", i);
    out += symbols ? util::redact_paths_in_text(symbols.get()[i]) : fmt::format("{}", frames[i]);
  }
  return out;
}

std::string record_file_name(std::chrono::system_clock::time_point when, std::uint32_t pid) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  // Rounds down for times before 1970 as well: -1 ms becomes second -1 with 999 ms, not second 0
  // with -1 ms.
  std::time_t t = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // Fixed widths make name order equal time order, which prune relies on. Time 0 and pid 42 give
  // "crash-19700101T000000.000Z-42.txt".
  return fmt::format("crash-{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z-{}.txt", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ((ms % 1000) + 1000) % 1000, pid);
}

// True means that the bytes within the size limit were written and synced; content cut to the
// limit still counts as success. Old records are pruned only after that.
bool write_record(const fs::path& crash_dir, const std::string& file_name, std::string_view content) {
  (void)util::create_private_dirs(crash_dir);  // a folder that cannot be made fails the open below
  const fs::path path = crash_dir / file_name;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  // The file is opened for appending, so bytes already in it count towards the limit. A full file
  // gets a budget of 0.
  std::size_t budget = static_cast<std::uint64_t>(st.st_size) >= CRASH_RECORD_MAX_BYTES
                           ? 0
                           : CRASH_RECORD_MAX_BYTES - static_cast<std::size_t>(st.st_size);
  std::size_t n = std::min(budget, content.size());
  // End on a character boundary: never split a multi-byte UTF-8 sequence.
  while (n > 0 && n < content.size() && (static_cast<unsigned char>(content[n]) & 0xC0) == 0x80) --n;
  std::size_t off = 0;
  while (off < n) {
    ssize_t w = ::write(fd, content.data() + off, n - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ::close(fd);
      return false;
    }
    off += static_cast<std::size_t>(w);
  }
  const bool synced = ::fdatasync(fd) == 0;
  ::close(fd);
  if (!synced) return false;
  prune(crash_dir);
  return true;
}

void prune(const fs::path& crash_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(crash_dir, ec);
  if (ec) return;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (util::is_valid_utf8(name) && name.starts_with("crash-") && name.ends_with(".txt") && name.size() >= 10) {
      names.push_back(std::move(name));
    }
  }
  // Newest first, so the entries from CRASH_RECORDS_KEPT on are the oldest. remove reports through
  // ec, so a file that cannot be deleted is passed over without an exception.
  std::sort(names.begin(), names.end(), std::greater<>());
  for (std::size_t i = CRASH_RECORDS_KEPT; i < names.size(); ++i) fs::remove(crash_dir / names[i], ec);
}

void emit_bounded(std::string line) {
  // Logging could block if the failing thread holds something the logger needs, so another thread
  // does it and the caller waits one second at most. The promise is shared because that thread may
  // set it after this function has returned.
  auto done = std::make_shared<std::promise<void>>();
  auto logged = done->get_future();
  try {
    std::thread([line = std::move(line), done] {
      ::pthread_setname_np(::pthread_self(), "panic-log");
      CZ_LOG_AT(util::LogLevel::Error, kHookTarget, "{}", line);
      done->set_value();
    }).detach();
  } catch (...) {
    return;  // no thread, no line
  }
  logged.wait_for(std::chrono::seconds(1));
}

// ---- install and panic --------------------------------------------------------------------------------------

void install() {
  auto data = config::app_data_dir();
  install(data ? std::optional<fs::path>(*data) : std::nullopt);
}

void install(const std::optional<fs::path>& app_data) {
  // A second install must not get through: it would save on_signal as its own previous action, and
  // the handler would then hand the signal to itself without end.
  if (g_installed.exchange(true)) return;
  // Has to come before this run's first log line, or the newest log time found would be this run's
  // own.
  note_last_log(app_data);
  const std::string& header = header_line();
  std::optional<fs::path> crash_dir;
  if (app_data) {
    crash_dir = crash_dir_of(*app_data);
    (void)util::create_private_dirs(*crash_dir);
    // The signal path cannot prune, so records it left are trimmed here.
    prune(*crash_dir);
    g_crash_dirfd = ::open(crash_dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  g_recorder = new PanicRecorder(header, crash_dir);
  g_header_len = std::min(header.size(), sizeof g_header);
  std::memcpy(g_header, header.data(), g_header_len);
  note_modules();
  // The first backtrace() loads the unwinder, which allocates: do it now, not in a handler.
  void* warm[4];
  ::backtrace(warm, 4);

  // After a stack overflow there is no room left for a handler on the normal stack, so it runs in
  // this static block. sigaltstack applies to the calling thread.
  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof g_alt_stack;
  ::sigaltstack(&alt, nullptr);

  g_prev_terminate = std::set_terminate(on_terminate);
  // The library's own handler prints the unredacted exception text to standard error (and so to the session
  // journal); the redacted "[PANIC]" line replaces it.
  if (g_prev_terminate == &__gnu_cxx::__verbose_terminate_handler) g_prev_terminate = nullptr;
  // Comes last because on_signal reads the header, folder descriptor, module table and recorder
  // state prepared above.
  for (int sig : kSignals) {
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, &g_prev_actions[sig]);
  }
}

std::string module_relative_frame(std::uintptr_t address) {
  // Fills the table on demand, for a call made before install.
  if (g_module_count == 0) note_modules();
  // Large enough on a 64-bit system: two hex numbers of up to 18 characters, a name of up to 63
  // and two separators make 101.
  char buffer[160];
  SignalText text{buffer, sizeof buffer};
  add_frame(text, address);
  return std::string(buffer, text.len);
}

std::string program_build_id() {
  // The result is empty if the program carries no build id note; the signal record writes
  // "unknown" in that case.
  if (g_module_count == 0) note_modules();
  return g_build_id;
}

namespace {
std::mutex g_notice_mutex;
std::function<void(const std::string&)> g_fatal_notice;
std::thread::id g_notice_thread;
}  // namespace

void set_fatal_notice(std::function<void(const std::string&)> notice) {
  std::lock_guard lock(g_notice_mutex);
  g_fatal_notice = std::move(notice);
  // tell_fatal runs the notice on this thread only. Until the first call the id is the default
  // one, which matches no running thread.
  g_notice_thread = std::this_thread::get_id();
}

namespace {

// The cause on standard error (whatever became of the log file, and the session journal reads it there), then
// through the fatal notice when this thread set one.
void tell_fatal(std::string_view message) {
  const std::string line =
      fmt::format("CorvaneZyle: fatal: {}\n", util::redact_secrets(util::redact_paths_in_text(message)));
  // write may take just part of the line, so the loop goes on from where it stopped and tries
  // again after an interruption.
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0 && errno != EINTR) break;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  std::function<void(const std::string&)> notice;
  {
    std::lock_guard lock(g_notice_mutex);
    // The notice is taken out under the lock and run after its release, so one that fails and
    // comes back here neither deadlocks nor runs twice.
    if (g_notice_thread == std::this_thread::get_id()) notice = std::exchange(g_fatal_notice, nullptr);
  }
  if (notice) notice(std::string(message));
}

}  // namespace

void panic(std::string_view message, std::source_location where) {
  PanicInfo info{fmt::format("{}:{}", where.file_name(), where.line()), current_thread_name(), std::string(message)};
  // The record comes before the notice, because the notice is the caller's code and may block or
  // throw. Nothing may escape from here, or the abort below would not be reached.
  try {
    record_fatal(info);
    tell_fatal(message);
  } catch (...) {
  }
  // Raises SIGABRT, which on_signal hands to the previous action without a second record.
  std::abort();
}

void exit_on_known_failure(std::string_view message, int status) {
  // A notice that throws is ignored, so the process still ends with the given status.
  try {
    tell_fatal(message);
  } catch (...) {
  }
  // No crash record and no abort: the cause is known and told. Nothing is open that needs closing.
  std::_Exit(status);
}

}  // namespace corvane::app::crash_evidence
