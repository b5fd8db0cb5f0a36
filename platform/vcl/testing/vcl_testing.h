// What tests of the toolkit and of the program, and the tools that look at the window,
// do with the toolkit that a program does not: start it on a display nobody sees, press
// the buttons of message boxes, which they cannot click, resize a window as its user
// would, see the keyboard focus order, and save what a window shows as an image. Not for
// the program. Main thread only, like the windows and boxes themselves.
#pragma once

#include <string>
#include <vector>

#include "vcl.h"

namespace vcl_testing {

// ---- The display -----------------------------------------------------------------------

// Before App's Initialize: the toolkit starts on Qt's offscreen display, whatever DISPLAY,
// WAYLAND_DISPLAY and QT_QPA_PLATFORM say, without looking for any other display and
// without a line about one. Its windows are real, laid out and drawn, they take the
// keyboard focus, but nobody sees them, on this screen or any other. This is not
// headless: App is headless exactly when SetHeadless says so (the environment is not
// read), and Headless() answers so already before Initialize.
void UseOffscreenDisplay(vcl::TApplication& App = *vcl::Application);

// ---- Message boxes ---------------------------------------------------------------------

// True: MessageDlg opens its box as with a display also when headless (the box is a
// window of the offscreen display then), instead of writing the line on standard error.
// The start: false.
void SetShowBoxesHeadless(bool Value);

// The texts of the boxes open now, the first opened first (the last one is on top).
std::vector<std::string> OpenBoxes();

// Presses Button of the box last opened with Text, as the user would. The box's
// MessageDlg returns once the boxes opened above it have returned too. False when no box
// with Text is open or it has no such button.
bool CloseBox(const std::string& Text, vcl::TMsgDlgBtn Button = vcl::mbOK);

// ---- Windows ---------------------------------------------------------------------------

// The controls of Form that the Tab key visits, by name, in the order it visits them:
// one round, from the control that has the form's focus (a form starts with it on the
// first of its order) until that one would come again. Only controls that take the
// focus now count (enabled, not hidden within the form). A stop that is no control of
// the form is listed as "(CLASS)", the Qt class of the widget that would take the focus.
std::vector<std::string> FocusOrder(const vcl::TForm& Form);

// Resizes the shown Form as its user would, by dragging the window's frame to the outer
// size Width x Height, and handles the messages that follow: on return the form has
// taken the size and realigned its controls.
void ResizeAsUser(vcl::TForm& Form, int Width, int Height);

// What Control shows now (a form: its client area), drawn as on the screen, written to
// Path as a PNG image of the size it takes there. False when the file cannot be written.
bool SaveImage(const vcl::TControl& Control, const std::string& Path);

// Form as a window manager shows it, written to Path as a PNG image of the form's outer
// size (Width x Height): its client area inside drawn borders and a caption bar, which
// holds the application's icon at 16 pixels (where it has one) and the form's caption.
// False when the file cannot be written.
bool SaveWindowImage(const vcl::TForm& Form, const std::string& Path);

}  // namespace vcl_testing
