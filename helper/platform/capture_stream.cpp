/*
 * Picks the capture streams in force: those a process-wide slot points to, or the system's while
 * it holds null.
 */
#include "helper/platform/capture_stream.h"

namespace helper::platform {
namespace {

seam::Slot<CaptureStreams*>& streams_slot() {
  // Never deleted, so it stays usable during static destruction.
  static auto& slot = *new seam::Slot<CaptureStreams*>(nullptr);
  return slot;
}

}  // namespace

CaptureStreams& capture_streams() {
  if (CaptureStreams* installed = streams_slot().get()) return *installed;
  return system_capture_streams();
}

ScopedCaptureStreams::ScopedCaptureStreams(CaptureStreams& streams)
    : seam::Scoped<CaptureStreams*>(streams_slot(), &streams) {}

}  // namespace helper::platform
