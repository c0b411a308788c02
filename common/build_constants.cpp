/*
 * Answers for the values built into the program. The four in Values are read from a slot whose
 * contents an Override replaces while it lives; the other accessors return their build macros
 * directly, so an Override does not reach them. The version is also placed in the program file as
 * an ELF note.
 */
#include "common/build_constants.h"

#include <elf.h>

#include "common/build_constants_values.h"

namespace build_constants {
namespace {

// ELF notes pad the name and the text to four bytes, while the header holds the lengths before
// padding, NUL included. "Vantor" takes 7 bytes with its NUL and is stored in 8.
struct VersionNote {
  Elf64_Nhdr header;
  char name[(sizeof kVersionNoteName + 3) / 4 * 4];
  char text[(sizeof VH_BUILD_VERSION + 3) / 4 * 4];
};
// Kept by the linker although nothing refers to it.
[[gnu::used, gnu::section(".note.vantor.version")]] alignas(4) const VersionNote kVersionNote = {
    {sizeof kVersionNoteName, sizeof VH_BUILD_VERSION, kVersionNoteType}, "Vantor", VH_BUILD_VERSION};

// Allocated once and not freed, so the accessors still work while the process exits.
seam::Slot<Values>& in_force() {
  static auto& slot = *new seam::Slot<Values>(
      Values{VH_BUILD_COORDINATOR_BASE, VH_BUILD_HOST_KEY_PREFIX, VH_BUILD_RUNTIME_PACK_PUBLIC_KEY, VH_BUILD_TEAM_ID});
  return slot;
}

// Starts from the values in force, so an Override made inside another keeps the outer one's
// changes unless it replaces them.
Values changed(Override::Changes changes) {
  auto values = in_force().get();
  if (changes.coordinator_base) values.coordinator_base = std::move(*changes.coordinator_base);
  if (changes.host_key_prefix) values.host_key_prefix = std::move(*changes.host_key_prefix);
  if (changes.runtime_pack_public_key) values.runtime_pack_public_key = std::move(*changes.runtime_pack_public_key);
  if (changes.team_id) values.team_id = std::move(*changes.team_id);
  return values;
}

}  // namespace

std::string coordinator_base() { return in_force().get().coordinator_base; }
std::string previous_coordinator_base() { return VH_BUILD_PREVIOUS_COORDINATOR_BASE; }
std::string host_key_prefix() { return in_force().get().host_key_prefix; }
std::string host_id_prefix() { return VH_BUILD_HOST_ID_PREFIX; }
std::string session_prefix() { return VH_BUILD_SESSION_PREFIX; }
std::string runtime_pack_public_key() { return in_force().get().runtime_pack_public_key; }
std::string team_id() { return in_force().get().team_id; }
std::string website() { return VH_BUILD_WEBSITE; }
std::string source_commit() { return VH_BUILD_SOURCE_COMMIT; }
std::string revision() { return VH_BUILD_VERSION "+g" VH_BUILD_SOURCE_COMMIT; }
std::string version() { return VH_BUILD_VERSION; }

Override::Override(Changes changes) : Scoped(in_force(), changed(std::move(changes))) {}

}  // namespace build_constants
