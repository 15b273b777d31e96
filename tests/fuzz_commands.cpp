// libFuzzer target: the command interpreter on arbitrary bytes, with the recording host.
// Every input must come to an end without a crash or undefined behaviour, the help screen must
// come first, and every tone must be one the program can ask for.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "help_text.h"
#include "recording_host.h"
#include "tuner.h"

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
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::ostringstream out;
  std::streambuf* savedIn = std::cin.rdbuf(in.rdbuf());
  std::streambuf* savedOut = std::cout.rdbuf(out.rdbuf());
  std::cin.clear();
  HostCalls.clear();

  ToneInterval = DEFAULT_TONE_INTERVAL_MS;
  ShowHelpScreen();
  RunCommandLoop();

  std::cin.rdbuf(savedIn);
  std::cout.rdbuf(savedOut);
  if (out.str().rfind(kHelpText, 0) != 0) std::abort();
  for (const HostCall& call : HostCalls) {
    if (call.kind == HostCall::kTone && !PlayableTone(call)) std::abort();
  }
  return 0;
}
