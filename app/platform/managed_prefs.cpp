#include "app/platform/managed_prefs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "common/env.h"
#include "common/json.h"
#include "common/text.h"

namespace platform::managed_prefs {
namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

seam::Slot<std::shared_ptr<Source>>& active_source() {
  static seam::Slot<std::shared_ptr<Source>> slot(std::make_shared<SystemSource>());
  return slot;
}
std::shared_ptr<Source> current_source() { return active_source().get(); }

Value from_json(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return {j.get<bool>()};
    case nlohmann::json::value_t::number_integer: return {Integer{j.get<std::int64_t>()}};
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return {Integer{static_cast<std::int64_t>(u)}};
      }
      return {BigInteger{u}};
    }
    case nlohmann::json::value_t::number_float: return {Float{j.get<double>()}};
    case nlohmann::json::value_t::string: return {String{j.get<std::string>()}};
    case nlohmann::json::value_t::array: {
      Array items;
      for (const auto& e : j) items.push_back(from_json(e));
      return {std::move(items)};
    }
    default: {
      Dictionary members;
      if (j.is_object()) {
        for (const auto& [k, v] : j.items()) members.emplace_back(k, from_json(v));
      }
      return {std::move(members)};
    }
  }
}

// The domain's forced values, or none when the file is missing, unsafe or not a JSON object.
std::optional<nlohmann::json> read_domain(std::string_view domain) {
  const auto path = SystemSource::domain_file(domain);
  // Not following a link, and not waiting on a named pipe someone left in its place: the type and
  // owner checks below only run once the open has returned.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string bytes;
  bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
  if (trusted) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        trusted = false;
        break;
      }
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!trusted) return std::nullopt;
  auto parsed = json_text::parse(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::size_t max_utf8_size(const String& s) {
  std::size_t units = 0;
  const std::string decoded = text::utf8_lossy(s.bytes);
  for (const unsigned char c : decoded) {
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;  // four-byte sequences are surrogate pairs
  }
  return units * 3;
}

std::optional<Value> copy_app_value(std::string_view key, std::string_view domain) {
  if (has_nul(key) || has_nul(domain)) return std::nullopt;
  return current_source()->copy_app_value(key, domain);
}

bool app_value_is_forced(std::string_view key, std::string_view domain) {
  if (has_nul(key) || has_nul(domain)) return false;
  return current_source()->app_value_is_forced(key, domain);
}

std::filesystem::path SystemSource::domain_file(std::string_view domain) {
  return env::system_path("/etc/vantor-host/managed") / (std::string(domain) + ".json");
}

std::optional<Value> SystemSource::copy_app_value(std::string_view key, std::string_view domain) {
  // A domain name with a path separator would leave the managed folder.
  if (domain.empty() || domain.find('/') != std::string_view::npos || domain.starts_with(".")) return std::nullopt;
  const auto values = read_domain(domain);
  if (!values) return std::nullopt;
  const auto it = values->find(std::string(key));
  if (it == values->end() || it->is_null()) return std::nullopt;
  return from_json(*it);
}

bool SystemSource::app_value_is_forced(std::string_view key, std::string_view domain) {
  return copy_app_value(key, domain).has_value();
}

void MemorySource::set(std::string domain, std::string key, Value value, bool forced) {
  std::lock_guard lock(mutex_);
  values_.insert_or_assign({std::move(domain), std::move(key)}, std::pair{std::move(value), forced});
}

void MemorySource::remove(const std::string& domain, const std::string& key) {
  std::lock_guard lock(mutex_);
  values_.erase({domain, key});
}

std::optional<Value> MemorySource::copy_app_value(std::string_view key, std::string_view domain) {
  std::lock_guard lock(mutex_);
  const auto it = values_.find({std::string(domain), std::string(key)});
  if (it == values_.end()) return std::nullopt;
  return it->second.first;
}

bool MemorySource::app_value_is_forced(std::string_view key, std::string_view domain) {
  std::lock_guard lock(mutex_);
  const auto it = values_.find({std::string(domain), std::string(key)});
  return it != values_.end() && it->second.second;
}

ScopedSource::ScopedSource(std::shared_ptr<Source> source) : Scoped(active_source(), std::move(source)) {}

}  // namespace platform::managed_prefs
