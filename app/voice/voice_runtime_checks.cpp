// The two gates of every voice change: may the signed-in person change voice for this Data Home,
// and does this computer have the memory and the free space for it.
#include <fmt/format.h>
#include <sys/stat.h>

#include "app/cell/cell_runtime.h"
#include "app/coordinator/coordinator.h"
#include "app/foundation/host_config.h"
#include "app/voice/voice_runtime.h"
#include "common/http.h"
#include "common/json.h"
#include "common/process.h"
#include "common/text.h"
#include "common/tools.h"

namespace voice_runtime {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMinFreeBlocks = 12582912;     // 12 GiB in 1024-byte blocks
constexpr std::uint64_t kMinMemoryBytes = 8589934592;  // 8 GiB
constexpr std::string_view kShort =
    "Voice needs at least 8 GB of memory and 12 GB of free space. Free space or choose another computer.";

// Digits with one optional leading "+".
std::optional<std::uint64_t> decimal(std::string_view text) {
  // A single sign is dropped, so "+12" reads as 12, while "++12" fails at the second sign and a
  // lone "+" fails the empty test.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // The overflow test comes before the multiplication, because unsigned arithmetic would wrap
    // silently. With value 1844674407370955161, digit 5 still fits and gives 18446744073709551615;
    // digit 6 lowers the limit to 1844674407370955160, so the number is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Split at runs of ASCII white space, as df separates its columns.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // White space at the end of the line leaves start at the line's end with nothing after it;
    // without this test an empty column would be added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

// The checks run in a fixed order and the first failure is returned as the message. On success the
// caller gets the Cell configuration that was checked, and goes on to write with that same copy.
Result<SupervisorConfig> authorized(const Session& session) {
  const http::ScopedDeadline access_check(kAccessCheckLimit);
  auto config = supervisor_port::current()->load_config();
  if (!config) return fail(config.error());
  auto me = coordinator::me(session.base, session.token);
  if (!me) return fail(me.error());
  const auto role = json_text::string_member(*me, "role");
  const auto customer = me->is_object() ? me->find("customer_id") : me->end();
  bool customer_matches = false;
  if (me->is_object() && customer != me->end() && customer->is_number_integer()) {
    // The range test must precede the cast: 18446744073709551615 would otherwise turn into -1 and
    // be compared as a signed customer number.
    if (customer->is_number_unsigned())
      customer_matches = customer->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX) &&
                         static_cast<std::int64_t>(customer->get<std::uint64_t>()) == config->customerId;
    else
      customer_matches = customer->get<std::int64_t>() == config->customerId;
  }
  if ((role != "owner" && role != "admin") || !customer_matches)
    return fail("Sign in as an owner or administrator of this computer\u2019s workspace.");
  // A settings file that is there but refused is reported, not taken for no registration.
  const auto stored = host_config::read_host_id();
  // Two different outcomes: an error means the settings could not be accepted, an empty optional
  // that this computer has no host id yet.
  if (!stored) return fail(stored.error());
  const auto& host_id = *stored;
  if (!host_id) return fail("Connect this computer to your workspace first");
  auto eligibility = coordinator::cell_hosting_eligibility(session.base, session.token, *host_id);
  if (!eligibility) return fail(eligibility.error());
  // The generation must agree as well as the host, since the voice record and configuration are
  // bound to one generation of the Cell.
  if (!eligibility->active_on_this_host || eligibility->active_generation != config->generation ||
      !config->acceptNewSessions || config->migrationMode != "off")
    return fail("Finish setting up your Data Home on this computer before installing voice.");
  // A configuration file that belongs to someone else stops the change here, before anything has
  // been written.
  if (auto owned = owned_config(*config); !owned) return fail(owned.error());
  auto runtime = cell_runtime::installed_runtime_root();
  if (!runtime) return fail(runtime.error());
  struct stat st {};
  const fs::path setup = *runtime / "app" / "coordinator" / "voice_setup.py";
  // stat follows links, so a link to a regular file is accepted too.
  if (::stat(setup.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("Update your Data Home in Vantor Host before setting up voice.");
  return config;
}

Status check_capacity(const fs::path& voice_root) {
  if (!text::is_utf8(voice_root.native())) return fail("Invalid voice directory");
  // -P keeps each file system on one line and -k counts in 1024-byte blocks, the unit of
  // kMinFreeBlocks.
  auto df = process::run({std::string(tools::kDfOnPath), "-Pk", voice_root.string()});
  if (!df) return fail(df.error());
  // Starts as short, so output that cannot be read counts as too little space and not as enough.
  bool short_space = true;
  {
    std::string out = text::utf8_lossy(df->out);
    // One final line end is cut off first; otherwise the search for the last newline would find it
    // and the last line would be empty.
    if (out.ends_with("\r\n"))
      out.resize(out.size() - 2);
    else if (out.ends_with('\n'))
      out.pop_back();
    const auto at = out.rfind('\n');
    const std::string_view last =
        at == std::string::npos ? std::string_view(out) : std::string_view(out).substr(at + 1);
    const auto columns = fields(last);
    // The fourth column is the available space. A last line of "/dev/disk1 40000000 27417089
    // 12582911 69% /" gives 12582911, one block under the minimum, so space is short.
    if (columns.size() >= 4)
      if (auto blocks = decimal(columns[3])) short_space = *blocks < kMinFreeBlocks;
  }
  bool short_memory = true;
  // As with the space, a failed call or an unreadable number leaves memory counted as short.
  // Exactly 8589934592 bytes passes.
  if (auto sysctl = process::run({std::string(tools::kSysctl), "-n", "hw.memsize"});
      sysctl && text::is_utf8(sysctl->out)) {
    if (auto bytes = decimal(text::trim(sysctl->out))) short_memory = *bytes < kMinMemoryBytes;
  }
  if (short_space || short_memory) return fail(std::string(kShort));
  return {};
}

}  // namespace voice_runtime
