// One-time initialisation of an unpacked Ubuntu template: the host's SSH key goes into the guest
// through a cloud-init seed disk, the guest is booted headless, found on the network and
// generalised over SSH, and the VM is stopped again. Also the helpers that stop a VM and check
// that it has stopped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "app/foundation/local_network.h"
#include "app/vm/lume.h"
#include "app/vm/lume_linux_image_internal.h"
#include "common/clock.h"
#include "common/env.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/json.h"
#include "common/process.h"
#include "common/text.h"
#include "common/tools.h"

namespace lume_linux_image {

// The steps are joined by `&&`, so the first failure gives ssh a non-zero exit and
// discover_and_generalise tries again. The marker file written near the end lets a repeated run
// skip the wait for cloud-init. The key and service checks come before anything is deleted. Host
// keys and the machine ID are cleared so that clones do not share them; an emptied /etc/machine-id
// is filled again at boot. The closing `sync` flushes these changes before the VM is stopped.
const std::string_view kGuestGeneralisationScript =
    "(sudo -n test -f /etc/cloud/cloud-init.disabled || sudo -n timeout 240 cloud-init status --wait) && sudo -n "
    "test -s /home/lume/.ssh/authorized_keys && sudo -n systemctl is-enabled --quiet vantor-clone-identity.service "
    "&& sudo -n systemctl enable ssh.service && ! sudo -n systemctl is-enabled --quiet ssh.socket >/dev/null 2>&1 "
    "&& sudo -n rm -f /etc/ssh/ssh_host_* /var/lib/dbus/machine-id && sudo -n truncate -s 0 /etc/machine-id && "
    "sudo -n cloud-init clean --logs --seed && sudo -n touch /etc/cloud/cloud-init.disabled && sync";

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kNoteChars = 300;
constexpr std::chrono::seconds kProbeTimeout{1};

// Port 22 unless a ScopedSshPort replaces it for its lifetime. The slot is allocated and not
// freed, so it stays usable while other statics are being destroyed.
seam::Slot<std::uint16_t>& ssh_port() {
  static auto& slot = *new seam::Slot<std::uint16_t>(22);
  return slot;
}

std::string trimmed_lossy(std::string_view bytes) { return std::string(text::trim(text::utf8_lossy(bytes))); }

// A link to a regular file counts; a missing file, a dangling link or a folder gives false.
bool is_regular_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A new file in a folder of our own; fails when something is already there.
Status write_new_file(const fs::path& path, std::string_view content) {
  auto file = files::create_exclusive(path, 0644);
  if (!file) return fail(files::error_text(file.error()));
  if (const int error = files::write_all(file->get(), content, files::WhenFull::Wait); error != 0)
    return fail(files::error_text(error));
  return {};
}

// A number of the given base with at most one leading "+"; none when it does not parse or fit.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    // Tests for overflow before multiplying. With base 16 and max 0xFF, "ff" passes because 15 is
    // not above (255 - 15) / 16 = 15, while the last digit of "100" fails because 16 is above 255
    // / 16 = 15. `max` must be at least base - 1, or the subtraction would wrap.
    if (value > (max - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Lines split at "\n" with one "\r" before it dropped.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  // Empty text gives one call with an empty line, and text that ends in a newline gives a final
  // empty line. A last line without a newline keeps its "\r".
  while (true) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// Keeps the first position of a value, so the order of the sources remains the order in which
// addresses are tried.
void append_unique(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// A TCP connection to the address and port succeeds within a second.
bool port_open(const std::string& address, std::uint16_t port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // Accepts numeric addresses only; a host name returns false without any lookup.
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    return false;
  }
  fd::Owned socket(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return false;
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&storage), length) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{socket.get(), POLLOUT, 0};
  int ready = 0;
  // A signal restarts the wait with the full timeout.
  do {
    ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kProbeTimeout).count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  // poll also reports a refused connection as ready, so the socket's pending error decides: 0
  // means connected.
  int error = 0;
  socklen_t error_length = sizeof error;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) return false;
  return error == 0;
}

// BatchMode makes ssh fail instead of waiting for a prompt nobody can answer. The separate
// known-hosts file keeps the guest's key out of the user's own; `accept-new` records an unknown
// key but refuses a changed one. A silent connection is dropped after about 15 × 2 = 30 seconds.
std::vector<std::string> ssh_options(const fs::path& known_hosts) {
  return {"-o", "IdentitiesOnly=yes",
          "-o", "BatchMode=yes",
          "-o", "ConnectTimeout=5",
          "-o", "ServerAliveInterval=15",
          "-o", "ServerAliveCountMax=2",
          "-o", "StrictHostKeyChecking=accept-new",
          "-o", "UserKnownHostsFile=" + known_hosts.string()};
}

// Every address the guest may have right now, in order: Lume's own report, the ARP table, then
// the DHCP leases. Unreadable sources are skipped; only Lume's failure and a missing HOME end the
// discovery.
Result<std::vector<std::string>> candidates_for(const fs::path& lume, std::string_view name) {
  auto record = lume_record(lume, name);
  if (!record) return fail(record.error());
  std::vector<std::string> candidates;
  if (auto reported = json_text::string_member(*record, "ipAddress"))
    if (auto ip = parse_ip(*reported)) append_unique(candidates, *ip);

  auto home_dir = home();
  if (!home_dir) return fail(home_dir.error());
  auto config_text = files::read_file(lume_dir(*home_dir) / std::string(name) / "config.json");
  if (!config_text) return candidates;
  auto config = json_text::parse(*config_text);
  if (!config) return candidates;
  const auto mac = json_text::string_member(*config, "macAddress");
  if (!mac) return candidates;
  if (auto arp = process::run({std::string(tools::kArp), "-an"}); arp && arp->success())
    for (const auto& ip : arp_ips_for_mac(text::utf8_lossy(arp->out), *mac)) append_unique(candidates, ip);
  // The lease file is skipped as a whole when it is not UTF-8, while the arp output above is
  // converted with replacements. Leases come last because they can outlive the guest that held
  // them.
  if (auto leases = files::read_file(env::system_path("/var/db/dhcpd_leases"), files::Links::Follow);
      leases && text::is_utf8(*leases))
    if (auto bytes = normalize_mac_address(*mac))
      for (const auto& ip : dhcp_lease_ips_for_mac(*leases, *bytes)) append_unique(candidates, ip);
  return candidates;
}

// Finds the guest and logs in to generalise it, until success or the deadline.
Status discover_and_generalise(const fs::path& lume, std::string_view name, const fs::path& private_key,
                               const fs::path& known_hosts) {
  auto& clock = clocks::current();
  const auto deadline = clock.steady_now() + kDiscoveryDeadline;
  std::string note = "waiting for VM network";
  while (true) {
    // Checked once per round, so a login already under way can run past the deadline. The message
    // carries the latest note, which tells why the last attempts failed.
    if (clock.steady_now() >= deadline)
      return fail(fmt::format("Linux VM did not complete host-specific initialization: {}", note));
    auto candidates = candidates_for(lume, name);
    if (!candidates) return fail(candidates.error());
    for (const auto& candidate : *candidates) {
      if (port_open(candidate, ssh_port().get())) {
        std::vector<std::string> argv = {std::string(tools::kSsh), "-i", private_key.string()};
        for (auto& option : ssh_options(known_hosts)) argv.push_back(std::move(option));
        argv.push_back("lume@" + candidate);
        argv.emplace_back(kGuestGeneralisationScript);
        auto login = process::run(argv);
        // Being unable to run ssh at all is final. A login or script that exits non-zero only
        // updates the note, since the guest may still be booting.
        if (!login) return fail(fmt::format("initialize Linux VM access: {}", login.error()));
        if (login->success()) return {};
        note = text::truncate_chars(trimmed_lossy(login->err), kNoteChars);
      } else if (local_network::probe() == local_network::LocalNetworkAccess::Blocked) {
        note = std::string(kLocalNetworkNote);
      }
    }
    clock.sleep_for(kDiscoveryPause);
  }
}

}  // namespace

ScopedSshPort::ScopedSshPort(std::uint16_t port) : Scoped(ssh_port(), port) {}

Result<fs::path> linux_ssh_dir() {
  auto home_dir = home();
  if (!home_dir) return fail(home_dir.error());
  return env::data_dir_in(*home_dir) / "lume-linux";
}

// Surrounding white space is ignored, so the file's final newline does no harm, but a line break
// inside is refused: the result has to be one key on one line. The prefix is 12 bytes long, and
// after trimming something must follow its space. The key data itself is not decoded.
bool valid_public_key(std::string_view line) {
  if (!text::is_utf8(line)) return false;
  const std::string_view key = text::trim(line);
  if (key.size() < 12 || key.size() > 1024 || !key.starts_with("ssh-ed25519 ")) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && c != '\r' && c != '\n';
  });
}

// The folder must already exist, so ensure_host_ssh_identity creates it first. The atomic write
// keeps a half-written key from being read later.
Status write_public_key(const fs::path& ssh_dir, std::string_view derived) {
  files::AtomicOptions options;
  options.mode = 0644;
  options.parent = files::AtomicOptions::Parent::MustExist;
  if (auto written = files::write_atomic(ssh_dir / "id_ed25519.pub", derived, options); !written)
    return fail(fmt::format("write Linux VM public key: {}", files::error_text(written.error().error)));
  return {};
}

// Returns the public key line of a key pair that is made once and then reused. Each part is
// repaired on its own: a missing private key is generated, a missing public key is derived from
// the private one, and the permissions are set again on every call.
Result<std::string> ensure_host_ssh_identity(const fs::path& ssh_dir) {
  std::error_code ec;
  // `ec` is not looked at; if the parent could not be created, the mkdir below fails and reports
  // it.
  files::create_private_directories(ssh_dir.parent_path(), ec);
  // Private from the moment it exists: the login key goes in here.
  if (::mkdir(ssh_dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("create Linux VM identity directory: {}", files::error_text(errno)));
  // An existing folder passes the mkdir with whatever mode it had, so the mode is set separately.
  if (::chmod(ssh_dir.c_str(), 0700) != 0)
    return fail(fmt::format("protect Linux VM identity directory: {}", files::error_text(errno)));

  const fs::path key = ssh_dir / "id_ed25519";
  const fs::path public_key = ssh_dir / "id_ed25519.pub";
  // An existing key is kept, because guests set up earlier hold its public half and would refuse a
  // new one.
  if (!is_regular_following_links(key)) {
    process::Options options;
    options.capture_output = false;
    auto made = process::run({std::string(tools::kSshKeygen), "-q", "-t", "ed25519", "-N", "", "-C",
                              "vantor-host-linux", "-f", key.string()},
                             options);
    if (!made) return fail(fmt::format("create Linux VM SSH identity: {}", made.error()));
    if (!made->success()) return fail("could not create the Linux VM SSH identity");
  }
  // ssh ignores a private key that other users can read.
  if (::chmod(key.c_str(), 0600) != 0)
    return fail(fmt::format("protect Linux VM SSH identity: {}", files::error_text(errno)));

  if (!is_regular_following_links(public_key)) {
    auto derived = process::run({std::string(tools::kSshKeygen), "-y", "-f", key.string()});
    if (!derived) return fail(fmt::format("derive Linux VM public key: {}", derived.error()));
    if (!derived->success()) return fail("could not derive the Linux VM public key");
    if (auto written = write_public_key(ssh_dir, derived->out); !written) return fail(written.error());
  }
  // Read back from disk whichever way the file came about, so a key from ssh-keygen, a derived one
  // and one from an earlier run all pass the same check.
  auto line = files::read_file(public_key);
  if (!line) return fail(fmt::format("read Linux VM public key: {}", line.error()));
  if (!valid_public_key(*line)) return fail("Linux VM public key is invalid");
  return std::string(text::trim(*line));
}

// The account must match what the later login uses: ssh connects as `lume`, and the generalisation
// script looks in /home/lume and calls `sudo -n`, which works only without a password. Password
// login is off, leaving the key as the way in over SSH. ssh.socket is disabled because the script
// stops if it is still enabled; `|| true` covers an image that does not have it.
std::string user_data(std::string_view public_key) {
  // A double-quoted scalar, so that a key comment holding ": " or "#" stays one text.
  std::string quoted = "\"";
  for (char c : public_key) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (b < 0x20 || b == 0x7f) {
      quoted += fmt::format("\\x{:02x}", b);
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return fmt::format(
      "#cloud-config\n"
      "users:\n"
      "  - default\n"
      "  - name: lume\n"
      "    gecos: Vantor Host automation\n"
      "    groups: [adm, sudo]\n"
      "    shell: /bin/bash\n"
      "    lock_passwd: true\n"
      "    sudo: [\"ALL=(ALL) NOPASSWD:ALL\"]\n"
      "    ssh_authorized_keys:\n"
      "      - {}\n"
      "ssh_pwauth: false\n"
      "disable_root: true\n"
      "runcmd:\n"
      "  - [bash, -lc, \"systemctl disable --now ssh.socket || true\"]\n"
      "  - [systemctl, enable, --now, ssh.service]\n",
      quoted);
}

// cloud-init treats a new instance ID as a new machine and applies its per-instance settings
// again, so a value that differs for each seed lets a retry take effect on a disk that was booted
// before.
std::string meta_data(std::string_view nanos) {
  return fmt::format("instance-id: vantor-host-{}\nlocal-hostname: vantor-template\n", nanos);
}

// The pattern avoids depending on the exact interface name. With `dhcp-identifier: mac` the guest
// identifies itself by its MAC address, which is what dhcp_lease_ips_for_mac looks for in the
// leases.
std::string network_config() {
  return "version: 2\n"
         "ethernets:\n"
         "  vantor:\n"
         "    match:\n"
         "      name: \"en*\"\n"
         "    dhcp4: true\n"
         "    dhcp-identifier: mac\n";
}

// Writes the three cloud-init files into a new private folder and packs them into an ISO beside
// it. The returned seed owns the guards of both paths, so the caller has to keep it for as long as
// the guest uses the image.
Result<CloudInitSeed> write_cloud_init_seed_at(const fs::path& ssh_dir, std::string_view public_key) {
  const auto since = clocks::current().now().time_since_epoch();
  // A clock set before 1970 gives "0" instead of a negative number in the file names and the
  // instance ID.
  const std::string nanos = since.count() < 0
                                ? std::string("0")
                                : std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  const std::string stem = fmt::format(".seed-{}-{}", ::getpid(), nanos);
  CloudInitSeed seed;
  seed.folder = ssh_dir / stem;
  seed.image = ssh_dir / (stem + ".iso");
  seed.nanos = nanos;
  if (::mkdir(seed.folder.c_str(), 0700) != 0)
    return fail(fmt::format("create Linux VM cloud-init seed: {}", files::error_text(errno)));
  // The guards are set only once mkdir has succeeded, so a folder that was already there is not
  // taken over. They are set before the first write so that later failures are covered too,
  // including a partly written ISO.
  seed.folder_guard = install_cleanup::TemporaryPath(seed.folder);
  seed.image_guard = install_cleanup::TemporaryPath(seed.image);

  if (auto ok = write_new_file(seed.folder / "user-data", user_data(public_key)); !ok)
    return fail(fmt::format("write Linux VM cloud-init user data: {}", ok.error()));
  if (auto ok = write_new_file(seed.folder / "meta-data", meta_data(nanos)); !ok)
    return fail(fmt::format("write Linux VM cloud-init metadata: {}", ok.error()));
  if (auto ok = write_new_file(seed.folder / "network-config", network_config()); !ok)
    return fail(fmt::format("write Linux VM cloud-init network config: {}", ok.error()));

  // cloud-init's NoCloud source finds the disk by the volume name `cidata` and reads the three
  // files by their fixed names.
  auto made = process::run({std::string(tools::kHdiutil), "makehybrid", "-iso", "-joliet", "-default-volume-name",
                            "cidata", "-o", seed.image.string(), seed.folder.string()});
  if (!made) return fail(fmt::format("create Linux VM cloud-init ISO: {}", made.error()));
  if (!made->success()) return fail(fmt::format("create Linux VM cloud-init ISO: {}", trimmed_lossy(made->err)));
  return seed;
}

// Compares by value and not by spelling: arp drops leading zeros, so "0:1c:42:a:b:c" and
// "00:1C:42:0A:0B:0C" give the same bytes. Too few or too many parts, an empty part or a part
// above 0xFF gives none.
std::optional<MacAddress> normalize_mac_address(std::string_view input) {
  const std::string lossy = text::utf8_lossy(input);
  std::string_view rest = text::trim(lossy);
  MacAddress mac{};
  std::size_t count = 0;
  while (true) {
    const auto colon = rest.find(':');
    const auto part = parse_unsigned(rest.substr(0, colon), 16, 0xFF);
    // The count is tested before the store below, so an extra part cannot write past the array.
    if (!part || count == mac.size()) return std::nullopt;
    mac[count++] = static_cast<std::uint8_t>(*part);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (count != mac.size()) return std::nullopt;
  return mac;
}

// Returns the address as inet_ntop spells it, so "FE80::1" and "fe80::1" become the same text and
// append_unique can recognise the duplicate.
std::optional<std::string> parse_ip(std::string_view text) {
  const std::string copy(text);
  char buffer[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, copy.c_str(), &v4) == 1 && ::inet_ntop(AF_INET, &v4, buffer, sizeof buffer))
    return std::string(buffer);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, copy.c_str(), &v6) == 1 && ::inet_ntop(AF_INET6, &v6, buffer, sizeof buffer))
    return std::string(buffer);
  return std::nullopt;
}

std::vector<std::string> arp_ips_for_mac(std::string_view arp_output, std::string_view mac) {
  std::vector<std::string> found;
  const auto wanted = normalize_mac_address(mac);
  if (!wanted) return found;
  const std::string decoded = text::utf8_lossy(arp_output);
  for_each_line(decoded, [&](std::string_view line) {
    const auto words = text::split_whitespace(line);
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] != "at" || normalize_mac_address(words[i + 1]) != wanted) continue;
      const auto open = line.find('(');
      if (open == std::string_view::npos) return;
      const auto close = line.find(')', open + 1);
      if (close == std::string_view::npos) return;
      if (auto ip = parse_ip(line.substr(open + 1, close - open - 1))) append_unique(found, *ip);
    }
  });
  return found;
}

// Collects the fields of one entry until its closing brace, whatever their order, then returns the
// matching addresses with the highest lease value first. Repeated addresses are kept;
// candidates_for drops them.
std::vector<std::string> dhcp_lease_ips_for_mac(std::string_view leases, const MacAddress& mac) {
  struct Lease {
    std::uint64_t time;
    std::string address;
  };
  std::vector<Lease> recorded;
  std::optional<std::string> address;
  bool matches = false;
  std::uint64_t time = 0;
  const std::string decoded = text::utf8_lossy(leases);
  for_each_line(decoded, [&](std::string_view raw) {
    const std::string_view line = text::trim(raw);
    if (line.starts_with("ip_address=")) {
      address = parse_ip(text::trim(line.substr(11)));
    } else if (line.starts_with("hw_address=")) {
      std::string_view rest = text::trim(line.substr(11));
      // The address may follow a type number, as in "1,0:1c:42:a:b:c"; everything up to the first
      // comma is cut off.
      if (const auto comma = rest.find(','); comma != std::string_view::npos) rest.remove_prefix(comma + 1);
      matches = normalize_mac_address(rest) == mac;
    } else if (line.starts_with("lease=")) {
      std::string_view rest = text::trim(line.substr(6));
      const auto parsed = rest.starts_with("0x") ? parse_unsigned(rest.substr(2), 16, UINT64_MAX)
                                                 : parse_unsigned(rest, 10, UINT64_MAX);
      // A value that cannot be read counts as 0, so the entry is kept but sorts behind those with
      // a readable one.
      time = parsed.value_or(0);
    } else if (line.starts_with("}")) {
      if (matches && address) recorded.push_back({time, *address});
      // Cleared for each entry, so that one lacking a field does not inherit it from the entry
      // before.
      address.reset();
      matches = false;
      time = 0;
    }
  });
  // Of lease=0x65 and lease=0x66, the second comes first; equal values keep their order in the
  // file.
  std::stable_sort(recorded.begin(), recorded.end(), [](const Lease& a, const Lease& b) { return a.time > b.time; });
  std::vector<std::string> out;
  out.reserve(recorded.size());
  for (auto& lease : recorded) out.push_back(std::move(lease.address));
  return out;
}

// True needs both signs: no `lume run` process for this name and a "stopped" status from Lume. A
// failed inspection is an error and not false, so callers do not act on a guess.
Result<bool> template_stopped(const fs::path& lume, std::string_view name) {
  auto record = lume_record(lume, name);
  if (!record) return fail(record.error());
  // The pattern accepts a full path before `lume` and requires a space or the end after the name,
  // so a template whose name merely begins with this one does not match.
  auto found = process::run({std::string(tools::kPgrep), "-f", fmt::format("(^|/)lume run {}( |$)", name)});
  if (!found) return fail(fmt::format("inspect Ubuntu temporary VM process: {}", found.error()));
  // pgrep exits with 0 for a match and 1 for none. Other codes, a timeout or a failed wait prove
  // nothing and fall through to the error.
  if (!found->wait_error && !found->timed_out) {
    if (found->exit_code == 0) return false;
    if (found->exit_code == 1) return json_text::string_member(*record, "status") == "stopped";
  }
  return fail("Could not verify Ubuntu's temporary VM process has exited; its files were kept safe");
}

// Can be called again at any time: a VM that is already stopped returns success without running
// `lume stop`.
Status stop_template(const fs::path& lume, std::string_view name) {
  auto stopped = template_stopped(lume, name);
  if (!stopped) return fail(stopped.error());
  if (*stopped) return {};
  auto stop = process::run({lume.string(), "stop", std::string(name)});
  if (!stop) return fail(fmt::format("stop Linux VM initialization: {}", stop.error()));
  if (!stop->success())
    return fail("Ubuntu setup could not stop its temporary VM. Its files were kept safe; retry setup to finish.");
  auto& clock = clocks::current();
  // A successful `lume stop` is not taken as proof. The state is polled until both signs agree,
  // and an inspection that fails ends the wait at once.
  const auto deadline = clock.steady_now() + kStopDeadline;
  while (true) {
    if (clock.steady_now() >= deadline)
      return fail("Ubuntu setup did not reach a stopped state. Its files were kept safe; retry setup to finish.");
    auto now_stopped = template_stopped(lume, name);
    if (!now_stopped) return fail(now_stopped.error());
    if (*now_stopped) return {};
    clock.sleep_for(kStopPause);
  }
}

// Boots the template once with the seed disk, generalises it, records that, and stops it again.
// Returns before the boot leave no VM to stop; from the boot on, every path goes through
// stop_template. `record` changes only after the new state has been written to disk.
Status initialize_template(std::string_view name, const fs::path& folder, InstallRecord& record) {
  const auto lume = lume::lume_path();
  if (!lume) return fail(std::string(kLumeMissing));
  auto ssh_dir = linux_ssh_dir();
  if (!ssh_dir) return fail(ssh_dir.error());
  auto public_key = ensure_host_ssh_identity(*ssh_dir);
  if (!public_key) return fail(public_key.error());
  // Stays alive until the function returns, after the VM has been stopped, because the guest has
  // the image mounted and the known-hosts file belongs to the seed.
  auto seed = write_cloud_init_seed_at(*ssh_dir, *public_key);
  if (!seed) return fail(seed.error());

  Status outcome;
  auto boot = process::run(
      {lume->string(), "run", std::string(name), "--no-display", "--detach", "--mount", seed->image.string()});
  if (!boot) {
    outcome = fail(fmt::format("start Linux VM initialization: {}", boot.error()));
  } else if (!boot->success()) {
    outcome = fail(fmt::format("start Linux VM initialization: {}", trimmed_lossy(boot->err)));
  } else {
    outcome = discover_and_generalise(*lume, name, *ssh_dir / "id_ed25519", seed->known_hosts());
  }
  if (outcome) {
    // Changes a copy, so a failed write leaves the caller's record saying what the disk says.
    InstallRecord initialised = record;
    initialised.initialized = true;
    outcome = write_install_record(folder, initialised);
    if (outcome) record = std::move(initialised);
  }
  // Runs even when the boot command failed, since that command may still have left a VM process
  // behind.
  const Status stopped = stop_template(*lume, name);
  // The stop result matters even after a successful initialisation: the caller then gets the stop
  // error although the record already says initialised. When both fail, the two messages are
  // joined with the initialisation error first.
  if (stopped) return outcome;
  if (outcome) return stopped;
  return fail(fmt::format("{}; {}", outcome.error(), stopped.error()));
}

}  // namespace lume_linux_image
