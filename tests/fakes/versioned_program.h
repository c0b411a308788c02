#pragma once
// A program file as an update unpacks it: an ELF file whose only sections are the note that
// carries the version (build_constants::kVersionNoteName) and the table of section names, then
// `payload`, so that two programs of one version may still differ. It never runs. Its header says
// it is built for `machine` (the running program's when none is given) and of class `elf_class`.
#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fakes {

std::string versioned_program(std::string_view version, std::string_view payload = "program",
                              std::optional<std::uint16_t> machine = std::nullopt,
                              unsigned char elf_class = ELFCLASS64);

}  // namespace fakes
