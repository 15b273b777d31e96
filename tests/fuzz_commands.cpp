// libFuzzer target: the command interpreter on arbitrary bytes, with the recording host.
// Every input must come to an end without a crash or undefined behaviour, the help screen must
// come first, and every tone must be one the program can ask for.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "recording_host.h"
#include "tuner.h"
#include "tuner_text.h"

namespace {

bool PlayableTone(const HostCall& call) {
  for (const Note& note : NoteTable) {
    if (call.frequencyHz == note.frequencyHz) return true;
  }
  return call.frequencyHz >= RANDOM_TONE_BASE_HZ &&
         call.frequencyHz <= RANDOM_TONE_BASE_HZ + RANDOM_TONE_SPAN_HZ;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string output = RunTunerOn(std::string(reinterpret_cast<const char*>(data), size));
  if (output.rfind(kHelpText, 0) != 0) std::abort();
  for (const HostCall& call : HostCalls) {
    if (call.kind == HostCall::kTone && !PlayableTone(call)) std::abort();
  }
  return 0;
}
