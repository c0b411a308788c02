// Compiled by a test, never linked: a table that writes an enumeration without a writer of its
// names must stop the build, since a reading table would refuse the number it wrote.
#include "common/json_fields.h"

namespace refused_build {

enum class Shade { light, dark };
Result<Shade> json_read(const nlohmann::json& value, const Shade*) {
  if (value == "light") return Shade::light;
  if (value == "dark") return Shade::dark;
  return fail("unknown shade");
}
#ifdef WITH_WRITER
void to_json(nlohmann::ordered_json& json, Shade shade) { json = shade == Shade::dark ? "dark" : "light"; }
#endif

struct Theme {
  Shade shade = Shade::light;
};
constexpr auto kTheme = json_fields::record(json_fields::Field{"shade", &Theme::shade});

nlohmann::ordered_json written() { return json_fields::write(Theme{Shade::dark}, kTheme); }

}  // namespace refused_build
