/*
 * Builds a minimal ELF image in a string: header, version note, section names, payload, then a
 * table of three sections. Space for the header is reserved first and filled last, because the
 * header needs the offset of the section table, known only once everything before it is laid out.
 */
#include "tests/fakes/versioned_program.h"

#include <elf.h>

#include <cstring>
#include <fstream>

#include "common/build_constants.h"

namespace fakes {
namespace {

// Copies the value's bytes as they lie in memory, so T must be a plain struct without pointers to
// follow.
template <class T>
void append(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Rounds the length up to a multiple of 4 with zero bytes: 5 becomes 8, and 8 stays 8.
void pad4(std::string& out) { out.resize((out.size() + 3) / 4 * 4, '\0'); }

// The processor the running program is built for, as its own header says.
std::uint16_t running_machine() {
  std::ifstream self("/proc/self/exe", std::ios::binary);
  // Starts zeroed, so the machine reads as 0 if the file cannot be opened.
  Elf64_Ehdr header{};
  self.read(reinterpret_cast<char*>(&header), sizeof header);
  return header.e_machine;
}

}  // namespace

std::string versioned_program(std::string_view version, std::string_view payload, std::optional<std::uint16_t> machine,
                              unsigned char elf_class) {
  // The note, then the section names, then the payload, then the section table.
  std::string note;
  // The sizes leave out the padding: version "1.2.3" counts as 6 bytes with its final zero but
  // takes up 8.
  append(note, Elf64_Nhdr{sizeof build_constants::kVersionNoteName, static_cast<Elf64_Word>(version.size() + 1),
                          build_constants::kVersionNoteType});
  note.append(build_constants::kVersionNoteName, sizeof build_constants::kVersionNoteName);
  pad4(note);
  note.append(version);
  note += '\0';
  pad4(note);
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once. The two names begin at offsets 1 and 22, the sh_name values below.
  const std::string names("\0.note.vantor.version\0.shstrtab\0", 32);

  std::string file(sizeof(Elf64_Ehdr), '\0');
  const std::size_t note_at = file.size();
  file += note;
  const std::size_t names_at = file.size();
  file += names;
  // No section covers the payload, so it can vary without altering the note.
  file.append(payload);
  pad4(file);
  const std::size_t sections_at = (file.size() + 7) / 8 * 8;
  file.resize(sections_at, '\0');
  // ELF reserves section 0 as an empty entry, so the note is section 1 and the names are section
  // 2, matching e_shstrndx.
  append(file, Elf64_Shdr{});
  Elf64_Shdr note_section{};
  note_section.sh_name = 1;
  note_section.sh_type = SHT_NOTE;
  note_section.sh_flags = SHF_ALLOC;
  note_section.sh_offset = note_at;
  note_section.sh_size = note.size();
  note_section.sh_addralign = 4;
  append(file, note_section);
  Elf64_Shdr names_section{};
  names_section.sh_name = 22;
  names_section.sh_type = SHT_STRTAB;
  names_section.sh_offset = names_at;
  names_section.sh_size = names.size();
  names_section.sh_addralign = 1;
  append(file, names_section);

  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  // Only this byte follows elf_class; the structures keep their 64-bit layout whatever it says.
  header.e_ident[EI_CLASS] = elf_class;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_EXEC;
  header.e_machine = machine ? *machine : running_machine();
  header.e_version = EV_CURRENT;
  header.e_shoff = sections_at;
  header.e_ehsize = sizeof header;
  header.e_shentsize = sizeof(Elf64_Shdr);
  header.e_shnum = 3;
  header.e_shstrndx = 2;
  std::memcpy(file.data(), &header, sizeof header);
  return file;
}

}  // namespace fakes
