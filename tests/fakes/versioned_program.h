#pragma once
// A program file as an update unpacks it: an ELF file whose only sections are the note that
// carries the version (build_constants::kVersionNoteName) and the table of section names, then
// `payload`, so that two programs of one version may still differ. It never runs.
#include <string>
#include <string_view>

namespace fakes {

std::string versioned_program(std::string_view version, std::string_view payload = "program");

}  // namespace fakes
