#pragma once
// The procedure-learning commands: checked forwarders to the host service's apprentice paths, and
// narration clips transcribed by the local speech-recognition service before only their text goes
// to the host service. Every exchange has a time limit, so that a hung host service cannot pile up
// blocked polls, and each command answers within one deadline from its start.
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

namespace platform::shell {
class Shell;
}

namespace apprentice {

inline constexpr std::chrono::milliseconds kExchangeLimit{30000};
// A narration clip in all, from its start: the post that opens the transcript, the local
// transcription (itself limited to 30 s) and the post of its text.
inline constexpr std::chrono::milliseconds kClipLimit{60000};

Status apprentice_narration(const std::string& lesson, const std::string& action);
Result<nlohmann::json> apprentice_run_status();
Result<nlohmann::json> apprentice_run_action(const std::string& run, const std::string& revision,
                                             const std::string& action);
Result<nlohmann::json> apprentice_lessons();
Result<nlohmann::json> apprentice_discard_lesson(const std::string& lesson_id);
Result<nlohmann::json> apprentice_forget();
Status apprentice_narration_clip(const std::string& lesson, const std::string& wav_base64);
// Opens the procedure copilot's own window, or brings it forward when it is open.
Status apprentice_open_overlay(platform::shell::Shell& app);

bool valid_lesson_id(std::string_view id);
// The multipart body of the transcription request.
std::string transcription_body(std::string_view model, std::string_view clip);

}  // namespace apprentice

namespace voice_runtime {
// The transcript of one narration clip by the local speech-recognition service.
Result<std::string> apprentice_transcribe(const std::string& wav_base64);
}  // namespace voice_runtime
