#include "app/platform/linux/linux_managed_prefs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "common/env.h"
#include "common/json.h"

namespace platform::managed_prefs {
namespace {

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

std::shared_ptr<Source> system_source() {
  static const auto source = std::make_shared<SystemSource>();
  return source;
}

}  // namespace platform::managed_prefs
