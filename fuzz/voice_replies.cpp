// What the local speech services answer: the two health probes and the transcription of a
// narration clip, each from a loopback peer. The first byte picks one (its value modulo 3); the
// rest is the reply as fuzz_support::reply_from makes it, padded to the reader's 64,000-byte
// limit when the rest asks for it (the whole reply for a probe, the body for a transcript).
// Reader: app/voice/voice_runtime_supervise.cpp app/voice/apprentice.cpp

#include <cstdlib>
#include <optional>

#include "app/cell/cell_supervisor.h"
#include "app/cell/cell_supervisor_internal.h"
#include "app/voice/apprentice.h"
#include "app/voice/voice_runtime.h"
#include "common/json.h"
#include "common/text.h"
#include "fuzz/support.h"

namespace {

namespace vr = voice_runtime;

// What both readers hold a reply to.
constexpr std::size_t kReplyLimit = 64000;

struct Peers {
  fuzz_support::CannedPeer asr;
  fuzz_support::CannedPeer speech;
  std::uint16_t asr_port;
  std::uint16_t speech_port;
  // Held here, where the run keeps it reachable, rather than lost behind a bare `new`.
  std::optional<vr::ScopedPorts> ports;
};

std::uint16_t port_of(const std::string& base) {
  return static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
}

Peers& peers() {
  static Peers* p = [] {
    auto [asr_fd, asr_base] = fuzz_support::loopback_listener();
    auto [speech_fd, speech_base] = fuzz_support::loopback_listener();
    // Never destroyed: the peers serve from detached threads for the whole run.
    auto* made = new Peers{fuzz_support::CannedPeer(std::move(asr_fd)), fuzz_support::CannedPeer(std::move(speech_fd)),
                           port_of(asr_base), port_of(speech_base), std::nullopt};
    made->ports.emplace(vr::Ports{made->asr_port, made->speech_port});
    // A hosted cell with voice installed, so that a clip reaches the recognition service.
    const auto cells = fuzz_support::home() / ".quorl" / "cells";
    const auto data = cells / "instances" / "cell_fuzz" / "data";
    // A whole configuration, as the Cell writes and reads it.
    supervisor_port::SupervisorConfig config{.cellId = "cell_fuzz",
                                             .customerId = 7,
                                             .generation = 1,
                                             .runtimeRelease = "cell-fuzz",
                                             .coordinatorRevision = std::string(40, 'a'),
                                             .coordinatorSchemaVersion = "1",
                                             .supervisorConfigDigest = "sha256:" + std::string(64, 'a'),
                                             .dataHome = data,
                                             .bindHost = "127.0.0.1",
                                             .bindPort = 8787,
                                             .publicUrl = "https://cell.example",
                                             .globalUrl = "https://global.example",
                                             .globalSigningKeysJson = R"({"k1":"key"})",
                                             .acceptNewSessions = true,
                                             .migrationMode = "off"};
    const auto text = cell_supervisor::config_to_json(config);
    const auto path = cell_supervisor::config_path();
    if (!text || !path || !cell_supervisor::atomic_private_write(*path, *text)) std::abort();
    if (!supervisor_port::current()->load_config()) std::abort();
    const vr::Installation record{.owner = std::string(vr::kOwner),
                                  .cell_id = "cell_fuzz",
                                  .customer_id = 7,
                                  .generation = 1,
                                  .runtime = std::string(64, 'a'),
                                  .release = "r",
                                  .enabled = true,
                                  .update_automatically = false,
                                  .revision = "rev"};
    if (!vr::save_installation(record) || !vr::write_configuration(config, record)) std::abort();
    return made;
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Peers& p = peers();
  const std::string_view rest = fuzz_support::as_text(data + 1, size - 1);
  const std::string probe_reply = fuzz_support::reply_from(rest, {.bytes = kReplyLimit, .whole_reply = true});
  switch (data[0] % 3) {
    case 0:
      p.asr.answer_with(probe_reply);
      (void)vr::probe(p.asr_port, "/v1/models", "token", "customer-asr");
      break;
    case 1:
      p.speech.answer_with(probe_reply);
      (void)vr::probe(p.speech_port, "/health", "token", "m");
      break;
    default: {
      p.asr.answer_with(fuzz_support::reply_from(rest, {.bytes = kReplyLimit}));
      auto transcript = vr::apprentice_transcribe("UklGRgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==");
      if (transcript) {
        fuzz_support::require_utf8(*transcript);
        if (text::char_count(*transcript) > 2000) std::abort();
      }
      break;
    }
  }
  return 0;
}
