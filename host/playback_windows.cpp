// Windows host: tones through Kernel32's Beep, screen clearing through the console API.
#include <windows.h>

#include <cstdio>
#include <iostream>

#include "host.h"

// Beep needs nothing started or stopped.
void StartSound() {}

int StopSound(int status) { return status; }

void PlayTone(uint32_t frequencyHz, uint32_t durationMs) {
  // Beep returns when the tone has ended; whether it could sound is of no consequence here.
  Beep(frequencyHz, durationMs);
}

void ClearScreen() {
  // Cleared through the console itself: no command interpreter is started for it.
  HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(console, &info)) return;  // output is not a console
  std::cout.flush();
  std::fflush(stdout);
  DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
  COORD home = {0, 0};
  DWORD written = 0;
  FillConsoleOutputCharacterA(console, ' ', cells, home, &written);
  FillConsoleOutputAttribute(console, info.wAttributes, cells, home, &written);
  SetConsoleCursorPosition(console, home);
}
