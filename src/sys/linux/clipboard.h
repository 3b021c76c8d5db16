// The X clipboard (the CLIPBOARD selection) as the typer's paste uses it.
//
// X keeps no clipboard data: the program that owns the selection hands it
// to every program that asks, and the clipboard is empty once the owner's
// connection closes. So that the clipboard can be given back after a paste,
// one connection of the process, served by a thread of its own, owns it
// while a scan's text is on offer and afterwards for as long as it holds
// the text that was there before (until another program takes it).
//
// Thread safety: the functions may be called from any thread, one paste at
// a time (the typer types one plan at a time).
#pragma once

#include <chrono>
#include <string>

#include "base/status.h"

namespace quillora::sys {

// Puts `text` (UTF-8) on the clipboard of the display named by $DISPLAY.
// The text the clipboard held is kept first, unless an offer is already
// open; another program's text is asked for, with a bounded wait. Text on
// offer carries the hint that clipboard managers read as "do not record".
// Errors: ClipboardBusyError when the clipboard's owner does not answer or
// the selection cannot be taken; others in the typer's words.
Status OfferClipboardText(const std::string& text);

// Waits up to `limit` for a window to ask for the text on offer, in answer
// to an event that came after the offer began, and to be given it.
bool WaitClipboardTaken(std::chrono::milliseconds limit);

// Ends the offer, also one that failed: the clipboard holds again the text
// it held before, or nothing when it held no text. If another program has
// taken the clipboard since, what it put there stays. Does nothing when no
// offer is open.
void RestoreClipboard();

}  // namespace quillora::sys
