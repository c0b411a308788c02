// The voice runtime's files as another writer, a crash or a hand edit may leave them: the
// installation record (read from its file, then read back whole and written back the same), the
// runtime manifest with its model names, and the service configuration with its ownership test.
// The first byte picks one.
// Readers: app/voice/voice_runtime_files.cpp, app/voice/voice_runtime_manifest.cpp
#include <sys/stat.h>

#include <cstdlib>

#include "app/voice/voice_runtime.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace vr = voice_runtime;
  if (size == 0) return 0;
  const auto text = fuzz_support::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto record = vr::parse_installation(text);
      // Read from its file, it is a record exactly when it parses within the cap, and a refusal
      // (never "no record") otherwise.
      const auto path = fuzz_support::home() / ".quorl/cells/voice/installation.json";
      fuzz_support::put_file(path, text);
      ::chmod(path.c_str(), 0600);
      auto loaded = vr::load_installation();
      if (loaded.has_value() != (record.has_value() && text.size() <= 65536)) std::abort();
      if (loaded && (!*loaded || **loaded != *record)) std::abort();
      if (!record) return 0;
      auto again = vr::parse_installation(vr::to_text(*record));
      if (!again || *again != *record) std::abort();
      break;
    }
    case 1: {
      auto manifest = vr::parse_manifest(text);
      if (!manifest) return 0;
      if (auto aliases = manifest->aliases();
          aliases && (!vr::valid_alias(aliases->asr) || !vr::valid_alias(aliases->speech)))
        std::abort();
      break;
    }
    default: {
      vr::SupervisorConfig config{.cellId = "cell_fuzz",
                                  .customerId = 7,
                                  .generation = 1,
                                  .dataHome = fuzz_support::home() / ".quorl/cells/instances/cell_fuzz/data"};
      fuzz_support::put_file(vr::config_path(config), text);
      ::chmod(vr::config_path(config).c_str(), 0600);
      auto owned = vr::owned_config(config);
      if (owned && *owned && (size - 1 > 65536 || !(**owned).is_object())) std::abort();
      break;
    }
  }
  return 0;
}
