// What tests of the toolkit and of the program do with message boxes, which they cannot
// click: show them as windows where the toolkit runs headless (Qt's offscreen platform
// has windows too, only nobody sees them), see which are open and press their buttons.
// Not for the program. Main thread only, like the boxes themselves.
#pragma once

#include <string>
#include <vector>

#include "vcl.h"

namespace vcl::Testing {

// True: MessageDlg opens its box as with a display also when headless, instead of writing
// the line on standard error. The start: false.
void SetShowBoxesHeadless(bool Value);

// The texts of the boxes open now, the first opened first (the last one is on top).
std::vector<std::string> OpenBoxes();

// Presses Button of the box last opened with Text, as the user would. The box's
// MessageDlg returns once the boxes opened above it have returned too. False when no box
// with Text is open or it has no such button.
bool CloseBox(const std::string& Text, TMsgDlgBtn Button = mbOK);

}  // namespace vcl::Testing
