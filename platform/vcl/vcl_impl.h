// The Qt side of the window toolkit, shared by its source files and by nothing else.
// TWinControlImpl is what each control keeps of Qt: its widget, guarded so that it is
// deleted exactly once, the geometry the model has given it, and hooks that each kind of
// control fills in (caption, inner layout, focus). The widget classes here draw what
// plain Qt widgets do not (panel and bevel frames) or report back to the model (the
// form's window). None of this is seen above vcl.h; the main-thread queue and threads
// live in vcl_app.cpp.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vcl.h"

namespace vcl {

class TWinControlImpl {
 public:
  explicit TWinControlImpl(QWidget* widget);
  virtual ~TWinControlImpl();  // deletes the widget unless Qt has already
  TWinControlImpl(const TWinControlImpl&) = delete;
  TWinControlImpl& operator=(const TWinControlImpl&) = delete;

  QWidget* Widget() const { return widget_.data(); }

  // Model to widget: geometry, visibility, caption.
  virtual void ApplyGeometry();
  virtual void ApplyVisible();
  virtual void ApplyCaption(const QString&) {}
  // Places the widget's own inner widgets after a change of size.
  virtual void Layout() {}
  // Takes part in the keyboard focus chain.
  virtual bool Focusable() const { return false; }

  int left = 0, top = 0, width = 0, height = 0;
  bool visible = true;
  bool own_font = false;    // the control has a font of its own
  std::string font_name;    // its name, kept for TFontDesign::Name to point at
  bool destroying = false;  // the control is being deleted: no more realigning
  std::uint64_t sequence;   // order of creation, for ties in alignment

 private:
  QPointer<QWidget> widget_;
};

// The toolkit's own way to the Qt side of its objects (vcl.h names it a friend), for its
// sources and its own tests.
class TImplAccess {
 public:
  static TWinControlImpl& Impl(const TControl& control) { return *control.Impl_; }
  static void UseOffscreenDisplay(TApplication& app);  // vcl_app.cpp
};

// The Qt widget behind a control; nullptr once Qt has deleted it.
inline QWidget* WidgetOf(const TControl& control) { return TImplAccess::Impl(control).Widget(); }

// The form's top-level window. Resizes, moves and close requests of the window manager
// go back to the form; the form clears the pointer before it goes.
class TFormWidget : public QWidget {
 public:
  explicit TFormWidget(TForm* form);
  void Detach() { form_ = nullptr; }
  void MakeWindow() { create(); }  // the platform window, before the first show

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  TForm* form_;
};

// Runs an event handler: one called from Qt's event loop, or a form's OnCreate. An
// exception must not unwind through Qt, nor end the program from OnCreate: it is
// reported as the designed toolkit reports an unhandled exception, in an error box with
// its message (on standard error when headless), and the program goes on.
void CallHandler(const std::function<void()>& handler);

// How the application finds its display (vcl_display.cpp). platforms: the Qt platforms
// to try, in order, of those that QT_QPA_PLATFORM names or Qt would choose by itself,
// left out the X11 and Wayland ones whose display cannot be opened; empty: no display.
// described: what the environment named, e.g. "DISPLAY=:99, WAYLAND_DISPLAY=wayland-0".
// With look false the environment alone decides and nothing is connected to.
struct DisplayChoice {
  std::vector<std::string> platforms;
  std::string described;
};
DisplayChoice ChooseDisplay(bool look);
// QT_QPA_PLATFORM asks for the offscreen platform: a start without a display, as asked.
bool OffscreenAsked();

// Conversions.
inline QString ToQt(const std::string& text) { return QString::fromStdString(text); }
inline std::string FromQt(const QString& text) { return text.toStdString(); }

// The main thread runs the routines that other threads have queued (vcl_app.cpp).
void RunQueuedCalls();

}  // namespace vcl
