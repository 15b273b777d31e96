// The terminal the live display is drawn on: its capabilities from terminfo, keys without Enter,
// and the display redrawn in place.
#pragma once

#include <string>
#include <vector>

#include "display.h"

struct TerminalInfo {
  bool inPlace = false;  // can move the cursor up and clear lines; else only "\r"
  bool colour = false;   // has colours, and NO_COLOR does not ask to go without
};

// Looks up the terminal on standard output in terminfo.
TerminalInfo SetUpTerminal();
// Columns of the terminal on standard output.
int TerminalWidth();

// Whether keys come from a terminal: standard input is one, and the program is in its foreground.
bool KeysFromTerminal();
// Keys come without Enter and are not echoed, and the cursor is hidden. Standard input that is
// no terminal (or not this program's, in the background) is left as it is.
void EnterKeyMode();
// Restores the terminal as it was found: settings, cursor, colours. Safe to call again.
void LeaveKeyMode();

// Draws the lines over those drawn last, and clears those drawn last below them. After StartOver
// they start afresh below the cursor, or at the top of a cleared screen (a resize leaves the old
// lines wrapped anywhere).
void DrawLines(const std::vector<DisplayLine>& rows);
// For a terminal without cursor movement: the header once, then the line rewritten in place.
void DrawStatus(const std::string& header, const std::string& line);
void StartOver(bool clearScreen);
// Leaves the cursor on a line of its own below the display.
void EndDisplay();

enum class Key { kNone, kQuit };
// What was typed since the last call, without waiting. The end of input is a quit. A terminal
// is read only in key mode.
Key ReadKeys();
